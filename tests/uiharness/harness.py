"""Starts ui-harness and talks to it: the bridge over HTTP, the test controls, the event stream.
Shared by the bridge test and the page tests."""
import base64
import json
import os
import subprocess
import threading
import urllib.parse
import urllib.request


class Harness:
    def __init__(self, program, *args):
        self.proc = subprocess.Popen([program, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening on "):
            raise RuntimeError("ui-harness did not start: " + line + self.proc.stderr.read())
        self.base = line.split()[-1].rstrip("/")

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.terminate()
                self.proc.wait(timeout=20)

    def request(self, method, path, body=b"", headers=None):
        req = urllib.request.Request(self.base + path, data=body if method == "POST" else None, method=method,
                                     headers=headers or {})
        with urllib.request.urlopen(req, timeout=60) as res:
            return res.status, dict(res.headers), res.read()

    def invoke_raw(self, name, args):
        """args: the argument text (str or bytes) exactly as the page would send it."""
        if isinstance(args, str):
            args = args.encode("utf-8")
        _, _, body = self.request("POST", "/__elvarin/invoke/" + urllib.parse.quote(name, safe=""), args,
                                  {"Content-Type": "application/json", "Content-Length": str(len(args))})
        return json.loads(body)

    def invoke(self, name, args=None):
        """The result, or raises BridgeError with the page's text."""
        answer = self.invoke_raw(name, "{}" if args is None else json.dumps(args))
        if not answer["ok"]:
            raise BridgeError(answer["error"])
        return answer["result"]

    def error(self, name, args=None, raw=None):
        """The error text of a call that must fail."""
        answer = self.invoke_raw(name, raw if raw is not None else json.dumps({} if args is None else args))
        if answer["ok"]:
            raise AssertionError(f"{name} succeeded: {answer['result']!r}")
        return answer["error"]

    def control(self, method, path, body=b""):
        if isinstance(body, str):
            body = body.encode("utf-8")
        _, _, out = self.request(method, "/__test/" + path, body, {"Content-Length": str(len(body))})
        return json.loads(out) if out else None

    def events(self):
        """A reader of the event stream: returns a function that waits for the next event."""
        res = urllib.request.urlopen(self.base + "/__elvarin/events", timeout=30)
        got = []
        cond = threading.Condition()

        def pump():
            try:
                for raw in res:
                    line = raw.decode("utf-8").rstrip("\n")
                    if line.startswith("data: "):
                        with cond:
                            got.append(json.loads(line[6:]))
                            cond.notify_all()
            except Exception:
                pass

        threading.Thread(target=pump, daemon=True).start()

        def next_event(timeout=10):
            with cond:
                cond.wait_for(lambda: got, timeout)
                return got.pop(0) if got else None

        return next_event


class BridgeError(Exception):
    pass


def qr_frame(text, scale=4):
    """A grey camera frame (width, height, base64 of the pixels) showing a QR code of text, made by
    the qrencode program."""
    art = subprocess.run(["qrencode", "-t", "ASCII", "-m", "4", text], check=True, capture_output=True,
                         text=True).stdout.splitlines()
    rows = [[line[i] == "#" for i in range(0, len(line), 2)] for line in art if line]
    size = len(rows)
    pixels = bytearray()
    for row in rows:
        line = bytearray()
        for dark in row:
            line += bytes([0 if dark else 255]) * scale
        pixels += bytes(line) * scale
    return size * scale, size * scale, base64.b64encode(bytes(pixels)).decode("ascii")
