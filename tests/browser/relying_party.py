"""A web site's passkey checks for the test scripts: @simplewebauthn/server under Node, behind
relying_party.mjs, one JSON request and reply per line."""
import json
import os
import subprocess
import threading

HERE = os.path.dirname(os.path.abspath(__file__))


class RelyingParty:
    def __init__(self, node):
        self.proc = subprocess.Popen([node, os.path.join(HERE, "relying_party.mjs")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, cwd=HERE)
        self.lock = threading.Lock()

    def __call__(self, **req):
        with self.lock:
            self.proc.stdin.write((json.dumps(req) + "\n").encode())
            self.proc.stdin.flush()
            line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the relying party ended")
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
