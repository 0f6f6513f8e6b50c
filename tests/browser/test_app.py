"""Shared pieces of the scripts that drive elvarin-test-app (the real Core with the real socket
server) and the real elvarin-native-host: a temporary installation and home, the test app's
command line, and the host run the way a browser runs it."""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from native_messaging import browser_json, canonical, frame, unframe  # noqa: E402,F401

PASSWORD = "correct horse battery staple"
CHROME = "chrome-extension://kcdjahkmimbgpfncdmgofeljopjaeiaj/"
TEST_EXTENSION = "chrome-extension://nbemikfonhhdjehkelabooooegionogn/"


def fnv1a(data):
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


class Install:
    """A folder with the test app and the host side by side, and a home of its own."""

    def __init__(self, app, host):
        self.work = tempfile.mkdtemp(prefix="elvarin-browser-")
        self.runtime = os.path.join(self.work, "run")
        self.data = os.path.join(self.work, "data")
        self.home = os.path.join(self.work, "home")
        self.install = os.path.join(self.work, "install")
        for d in (self.runtime, self.data, self.home, self.install):
            os.mkdir(d, 0o700)
        self.app = os.path.join(self.install, "elvarin-test-app")
        self.host = os.path.join(self.install, "elvarin-native-host")
        shutil.copy2(app, self.app)
        shutil.copy2(host, self.host)
        self.env = dict(os.environ, HOME=self.home, XDG_RUNTIME_DIR=self.runtime, ELVARIN_DATA_DIR=self.data,
                        USERNAME="Ann.Lee", XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                        XDG_DATA_HOME=os.path.join(self.home, ".local", "share"))
        for k in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(k, None)
        self.socket = os.path.join(self.runtime, "elvarin-v1-ann_lee-%08x" % fnv1a(self.data.encode()))

    def remove(self):
        shutil.rmtree(self.work, ignore_errors=True)


class App:
    """elvarin-test-app, one JSON command per line."""

    def __init__(self, install):
        self.proc = subprocess.Popen([install.app], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=install.env, cwd=install.work)
        self.lock = threading.Lock()

    def __call__(self, cmd, **args):
        with self.lock:
            self.proc.stdin.write((json.dumps(dict(args, cmd=cmd)) + "\n").encode())
            self.proc.stdin.flush()
            line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"the test app ended during {cmd!r}")
        return json.loads(line)

    def must(self, cmd, **args):
        out = self(cmd, **args)
        if not out.get("ok"):
            raise RuntimeError(f"{cmd}: {out.get('error')}")
        return out

    def pid(self):
        return self.proc.pid

    def close(self):
        try:
            self.proc.stdin.write(b'{"cmd":"quit"}\n')
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def replies_owed(data):
    n, pos = 0, 0
    while len(data) - pos >= 4:
        (length,) = struct.unpack("<I", data[pos:pos + 4])
        if length > 8192:
            return n + 1
        if len(data) - pos - 4 < length:
            break
        n, pos = n + 1, pos + 4 + length
    return n


def run_host(install, requests, *args, host=None, timeout=60, failures=None):
    """The host as a browser runs it: requests written, the connection held open until the replies
    have come, then closed. Returns the reply payloads."""
    data = b"".join(frame(r if isinstance(r, bytes) else browser_json(r)) for r in requests)
    p = subprocess.Popen([host or install.host, *(args or (CHROME,))], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=install.env)
    timer = threading.Timer(timeout, p.kill)
    timer.start()
    try:
        p.stdin.write(data)
        p.stdin.flush()
        out = b""
        for _ in range(replies_owed(data)):
            head = p.stdout.read(4)
            out += head
            if len(head) < 4:
                break
            out += p.stdout.read(struct.unpack("<I", head)[0])
        p.stdin.close()
        out += p.stdout.read()
        err = p.stderr.read()
        rc = p.wait()
    finally:
        timer.cancel()
    sink = failures if failures is not None else []
    if rc != 0 or err:
        sink.append(f"host ended with {rc}: {err!r}")
    return unframe(out, sink)


def fds_and_threads(pid):
    return len(os.listdir(f"/proc/{pid}/fd")), len(os.listdir(f"/proc/{pid}/task"))
