#!/usr/bin/env python3
"""Runs elvarin-native-host the way a browser does: a copy of the program in a folder of its own
(with a stand-in desktop program beside it), requests framed on its standard input, replies read
from its standard output. A stand-in desktop program listens on the socket that the host dials
and answers each connection as the request's id tells it to.

usage: host_end_to_end.py HOST_PROGRAM VERSION_FILE
"""
import json
import os
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from native_messaging import browser_json, canonical, frame, unframe  # noqa: E402

HOST, VERSION_FILE = sys.argv[1], sys.argv[2]
VERSION = open(VERSION_FILE, encoding="utf-8").read().strip()
CHROME = "chrome-extension://kcdjahkmimbgpfncdmgofeljopjaeiaj/"
FIREFOX = "extension@elvarin.app"
failures = []


def fnv1a(data):
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


def error(id_, code, message):
    return {"v": 1, "id": id_, "ok": False, "error": {"code": code, "message": message}}


def ok(id_, result):
    return {"v": 1, "id": id_, "ok": True, "result": result}


def local_status(id_):
    return ok(id_, {"app": "not_running", "state": "unknown", "mode": "none", "app_version": VERSION})


NOT_RUNNING = "The Elvarin app isn't open."
INTERNAL = "Something went wrong in Elvarin."
TOO_LONG = "Elvarin's answer was too long to send to the browser."
NOT_ALLOWED = "This extension isn't allowed to use Elvarin."
BAD = "The request was not valid."
EXACT_NULL_ID = b'{"error":{"code":"bad_request","message":"The request was not valid."},"id":null,"ok":false,"v":1}'
LAUNCH_FAILED = "Couldn't open the Elvarin app. Open it from your Applications or Start menu."

work = tempfile.mkdtemp(prefix="elvarin-host-e2e-")
runtime = os.path.join(work, "run")
data = os.path.join(work, "data")
home = os.path.join(work, "home")
install = os.path.join(work, "install")
for d in (runtime, data, home, install):
    os.mkdir(d, 0o700)
host = os.path.join(install, "elvarin-native-host")
shutil.copy2(HOST, host)
env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, ELVARIN_DATA_DIR=data, USERNAME="Ann.Lee",
           XDG_DATA_HOME=os.path.join(home, "share"))
# The socket's name as the desktop program makes it: user name normalised, the data folder hashed.
sock_path = os.path.join(runtime, "elvarin-v1-ann_lee-%08x" % fnv1a(data.encode()))


def answered_at_once(data):
    """How many replies the host owes for data before its input ends: one per whole frame, and one
    for a length over the limit (after which it ends)."""
    n, pos = 0, 0
    while len(data) - pos >= 4:
        (length,) = struct.unpack("<I", data[pos:pos + 4])
        if length > 8192:
            return n + 1
        if len(data) - pos - 4 < length:
            break
        n, pos = n + 1, pos + 4 + length
    return n


def read_frames(stream, count):
    out = b""
    for _ in range(count):
        head = stream.read(4)
        out += head
        if len(head) < 4:
            break
        body = stream.read(struct.unpack("<I", head)[0])
        out += body
    return out


def run(data_in, *args, timeout=60, env=env):
    """The host as a browser runs it: the requests written, the connection kept open until the
    replies owed have come, then closed (a browser that closes it wants no more replies)."""
    p = subprocess.Popen([host, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=env)
    timer = threading.Timer(timeout, p.kill)
    timer.start()
    try:
        try:
            p.stdin.write(data_in)
            p.stdin.flush()
        except BrokenPipeError:
            pass
        out = read_frames(p.stdout, answered_at_once(data_in))
        try:
            p.stdin.close()
        except BrokenPipeError:
            pass
        out += p.stdout.read()
        err = p.stderr.read()
        rc = p.wait()
    finally:
        timer.cancel()
    if rc != 0:
        failures.append(f"host exited with {rc}: {err!r}")
    if err:
        failures.append(f"host wrote to its error stream: {err!r}")
    return unframe(out, failures)


def check(what, got, want):
    want = [w if isinstance(w, bytes) else canonical(w) for w in want]
    if got != want:
        failures.append(f"{what}:\n  got  {got!r}\n  want {want!r}")


class Server:
    """The stand-in desktop program: one envelope and one reply per connection."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        os.chmod(path, 0o600)
        self.sock.listen(8)
        self.envelopes, self.peers = [], []
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def read_exact(self, conn, n):
        buf = b""
        while len(buf) < n:
            chunk = conn.recv(n - len(buf))
            if not chunk:
                raise EOFError
            buf += chunk
        return buf

    def loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                try:
                    self.serve(conn)
                except (EOFError, OSError) as e:
                    failures.append(f"server: {e!r}")

    def serve(self, conn):
        creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
        pid, uid, _ = struct.unpack("3i", creds)
        self.peers.append((uid, os.readlink(f"/proc/{pid}/exe")))
        (n,) = struct.unpack("<I", self.read_exact(conn, 4))
        raw = self.read_exact(conn, n)
        self.envelopes.append(raw)
        env_ = json.loads(raw)
        rid = env_["request"]["id"]
        if rid.startswith("echo"):
            reply = frame(canonical(ok(rid, {"envelope": env_})))
        elif rid == "otherid":
            reply = frame(canonical(ok("someone-else", {})))
        elif rid == "textv":
            reply = frame(b'{"v":"1","id":"textv","ok":true,"result":{}}')
        elif rid == "garbage":
            reply = frame(b"<html>502</html>")
        elif rid == "closes":
            reply = b""
        elif rid == "halfframe":
            reply = frame(canonical(ok(rid, {})))[:12]
        elif rid == "exact":
            pad = 65536 - len(canonical(ok(rid, {"pad": ""})))
            reply = frame(canonical(ok(rid, {"pad": "x" * pad})))
        elif rid == "toobig":
            pad = 65537 - len(canonical(ok(rid, {"pad": ""})))
            reply = frame(canonical(ok(rid, {"pad": "x" * pad})))
        elif rid == "spaced":
            reply = frame(b'{ "result" : { "b" : 2, "a" : "\\u00e9\\/" }, "ok" : true, "id" : "spaced", "v" : 1 }\n')
        else:
            reply = frame(canonical(error(rid, "locked", "Elvarin is locked. Unlock it in the Elvarin app.")))
        try:
            conn.sendall(reply)
        except (BrokenPipeError, ConnectionResetError):
            # The host may stop reading and close once it sees a reply it refuses (one over
            # the size limit); what it answers the browser is checked on its own output.
            pass

    def close(self):
        self.sock.close()
        os.unlink(sock_path)


try:
    # 1. No desktop program: the host answers status itself, everything else "app_not_running".
    reqs = [
        {"v": 1, "id": "s1", "type": "status"},
        {"v": 1, "id": "m1", "type": "list_matches", "origin": "https://example.com"},
        {"v": 1, "id": "c1", "type": "copy", "entry_id": "e", "field": "password", "origin": "https://example.com"},
    ]
    got = run(b"".join(frame(browser_json(r)) for r in reqs), CHROME, "--parent-window=0")
    check("no desktop program", got,
          [local_status("s1"), error("m1", "app_not_running", NOT_RUNNING), error("c1", "app_not_running", NOT_RUNNING)])

    # 2. A desktop program on the socket.
    server = Server(sock_path)
    tricky = 'p"\\/\b\f\n\r\t\x01\x1f\x7f<script>&amp;é€😀\u2028\u2029'
    save = {"type": "save_login", "v": 1, "id": "echo-save", "origin": "https://example.com",
            "username": "  ann  ", "password": tricky, "update": True}
    passkey = b'{"v":1,"id":"echo-pk","type":"create_passkey","origin":"https://example.com","user_id":"dQ",' \
              b'"challenge":"Yw","pub_key_algs":[-7,-257],"rp_name":5,"rp_id":"x","rp_id":"example.com"}'
    cases = [
        (browser_json(save), ok("echo-save", {"envelope": {"v": 1, "caller": {"browser": "chrome", "extension": CHROME},
                                                           "request": save}})),
        (passkey, ok("echo-pk", {"envelope": {"v": 1, "caller": {"browser": "chrome", "extension": CHROME},
                                              "request": {"v": 1, "id": "echo-pk", "type": "create_passkey",
                                                          "origin": "https://example.com", "user_id": "dQ",
                                                          "challenge": "Yw", "pub_key_algs": [-7, -257],
                                                          "rp_name": 5, "rp_id": "example.com"}}})),
        (browser_json({"v": 1, "id": "locked", "type": "status"}),
         error("locked", "locked", "Elvarin is locked. Unlock it in the Elvarin app.")),
        (browser_json({"v": 1, "id": "otherid", "type": "status"}), error("otherid", "internal", INTERNAL)),
        (browser_json({"v": 1, "id": "textv", "type": "list_matches", "origin": "https://example.com"}),
         error("textv", "internal", INTERNAL)),
        (browser_json({"v": 1, "id": "garbage", "type": "list_matches", "origin": "https://example.com"}),
         error("garbage", "app_not_running", NOT_RUNNING)),
        (browser_json({"v": 1, "id": "garbage", "type": "status"}), local_status("garbage")),
        (browser_json({"v": 1, "id": "closes", "type": "list_passkeys", "origin": "https://example.com"}),
         error("closes", "app_not_running", NOT_RUNNING)),
        (browser_json({"v": 1, "id": "halfframe", "type": "status"}), local_status("halfframe")),
        # The program runs and answered, only too long: never told as "not open".
        (browser_json({"v": 1, "id": "toobig", "type": "list_matches", "origin": "https://example.com"}),
         error("toobig", "internal", TOO_LONG)),
        (browser_json({"v": 1, "id": "spaced", "type": "status"}), ok("spaced", {"a": "é/", "b": 2})),
    ]
    got = run(b"".join(frame(c[0]) for c in cases), CHROME)
    check("relayed requests", got, [c[1] for c in cases])
    if len(server.envelopes) != len(cases):
        failures.append(f"{len(server.envelopes)} connections for {len(cases)} requests")
    # The envelope's bytes: compact, sorted, numbers as written.
    want_pk = (b'{"caller":{"browser":"chrome","extension":"' + CHROME.encode() + b'"},"request":{"challenge":"Yw",'
               b'"id":"echo-pk","origin":"https://example.com","pub_key_algs":[-7,-257],"rp_id":"example.com",'
               b'"rp_name":5,"type":"create_passkey","user_id":"dQ","v":1},"v":1}')
    if len(server.envelopes) > 1 and server.envelopes[1] != want_pk:
        failures.append(f"envelope bytes:\n  got  {server.envelopes[1]!r}\n  want {want_pk!r}")
    # The desktop program can tell the host by its program file.
    for uid, image in server.peers:
        if uid != os.geteuid() or image != host:
            failures.append(f"peer {uid} {image!r}, want {os.geteuid()} {host!r}")
            break

    # A reply of exactly 65536 bytes passes; Firefox callers are named by the add-on id.
    exact = run(frame(browser_json({"v": 1, "id": "exact", "type": "status"})), "/home/ann/x/ELVARIN.JSON", FIREFOX)
    if len(exact) != 1 or len(exact[0]) != 65536 or json.loads(exact[0])["id"] != "exact":
        failures.append(f"65536-byte reply: {[len(r) for r in exact]}")
    run(frame(browser_json({"v": 1, "id": "echo-ff", "type": "status"})), "/home/ann/x/ELVARIN.JSON", FIREFOX)
    if json.loads(server.envelopes[-1])["caller"] != {"browser": "firefox", "extension": FIREFOX}:
        failures.append(f"firefox caller: {server.envelopes[-1]!r}")

    # 3. Callers that are not allowed never reach the desktop program.
    before = len(server.envelopes)
    m = {"v": 1, "id": "m", "type": "list_matches", "origin": "https://example.com"}
    for args in ([], ["chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"], ["manifest.json", "other@example.com"]):
        check(f"caller {args}", run(frame(browser_json(m)), *args), [error("m", "not_allowed", NOT_ALLOWED)])
    check("no caller, bad request", run(frame(b'{"v":2,"id":"a","type":"status"}')),
          [error("a", "unsupported_version", "The Elvarin app and extension versions don't match. Please update both.")])
    if len(server.envelopes) != before:
        failures.append("a refused caller reached the desktop program")

    # 4. Framing on standard input.
    status = frame(browser_json({"v": 1, "id": "locked", "type": "status"}))
    locked = error("locked", "locked", "Elvarin is locked. Unlock it in the Elvarin app.")
    padded = browser_json({"v": 1, "id": "locked", "type": "status"})
    padded = padded[:-1] + b" " * (8192 - len(padded)) + b"}"
    check("8192 bytes", run(frame(padded), CHROME), [locked])
    check("8193 bytes", run(struct.pack("<I", 8193) + b" " * 8193 + status, CHROME), [EXACT_NULL_ID])
    check("end inside the length", run(status + b"\x01\x00\x00", CHROME), [locked])
    check("end inside the payload", run(status + struct.pack("<I", 50) + b"{}", CHROME), [locked, EXACT_NULL_ID])
    check("not JSON", run(frame(b"\xff{") + status, CHROME), [EXACT_NULL_ID, locked])

    # Requests are answered one by one as they come, not only when the input ends.
    p = subprocess.Popen([host, CHROME], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    for i in range(3):
        p.stdin.write(frame(browser_json({"v": 1, "id": f"echo{i}", "type": "status"})))
        p.stdin.flush()
        (n,) = struct.unpack("<I", p.stdout.read(4))
        if json.loads(p.stdout.read(n))["id"] != f"echo{i}":
            failures.append(f"interactive reply {i}")
    p.stdin.close()
    if p.wait(timeout=60) != 0 or p.stdout.read() != b"":
        failures.append("host did not end cleanly when its input ended")

    # A browser that sends requests and closes the connection at once (a login saved as the page
    # goes away): the host starts on input that has already ended, and every request is still
    # relayed, and answered as long as the browser reads.
    def closed_at_once(data_in, reads):
        r, w = os.pipe()
        os.write(w, data_in)  # well within a pipe's buffer
        os.close(w)
        out_r, out_w = os.pipe()
        if not reads:
            os.close(out_r)
        p = subprocess.Popen([host, CHROME], stdin=r, stdout=out_w, stderr=subprocess.PIPE, env=env)
        os.close(r)
        os.close(out_w)
        out = b""
        if reads:
            with os.fdopen(out_r, "rb") as f:
                out = f.read()
        err = p.stderr.read()
        rc = p.wait(timeout=60)
        if rc != 0 or err:
            failures.append(f"host on closed input exited with {rc}: {err!r}")
        return unframe(out, failures)

    def save(id_):
        return {"v": 1, "id": id_, "type": "save_login", "origin": "https://example.com", "username": "ann",
                "password": "pw"}

    def relayed(since):
        return [json.loads(e)["request"]["id"] for e in server.envelopes[since:]]

    before = len(server.envelopes)
    got = closed_at_once(frame(browser_json(save("echo-closed"))), True)
    check("input closed at once", got,
          [ok("echo-closed", {"envelope": {"v": 1, "caller": {"browser": "chrome", "extension": CHROME},
                                           "request": save("echo-closed")}})])
    if relayed(before) != ["echo-closed"]:
        failures.append(f"input closed at once: relayed {relayed(before)}")
    before = len(server.envelopes)
    check("input and output closed at once",
          closed_at_once(frame(browser_json(save("echo-a"))) + frame(browser_json(save("echo-b"))), False), [])
    if relayed(before) != ["echo-a", "echo-b"]:
        failures.append(f"input and output closed at once: relayed {relayed(before)}")
    server.close()

    # 5. "open_app" starts the desktop program beside the host, without arguments and detached.
    check("open_app without a program", run(frame(browser_json({"v": 1, "id": "o", "type": "open_app"})), CHROME),
          [error("o", "internal", LAUNCH_FAILED)])
    marker = os.path.join(work, "started")
    app = os.path.join(install, "elvarin")
    with open(app, "w") as f:
        f.write("#!/bin/sh\necho \"$# $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1)\" > %s.tmp\n"
                "mv %s.tmp %s\n" % (marker, marker, marker))
    os.chmod(app, stat.S_IRWXU)
    check("open_app", run(frame(browser_json({"v": 1, "id": "o", "type": "open_app"})), CHROME),
          [ok("o", {"launched": True})])
    for _ in range(1000):
        if os.path.exists(marker):
            break
        time.sleep(0.01)
    started = open(marker).read() if os.path.exists(marker) else ""
    if started != "0 /dev/null /dev/null\n":
        failures.append(f"desktop program started as {started!r}")

    # 6. A desktop program that takes the connection and never answers: the host gives up a little
    # after the program's own 10 seconds and answers as if it were not running; a browser that
    # closes the connection meanwhile ends the host no later, the request delivered all the same.
    class Silent:
        def __init__(self, path):
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.bind(path)
            os.chmod(path, 0o600)
            self.sock.listen(8)
            self.conns = []
            threading.Thread(target=self.loop, daemon=True).start()

        def loop(self):
            while True:
                try:
                    self.conns.append(self.sock.accept()[0])
                except OSError:
                    return

        def close(self):
            self.sock.close()
            for c in self.conns:
                c.close()
            os.unlink(sock_path)

    silent = Silent(sock_path)
    start = time.monotonic()
    check("silent program, status", run(frame(browser_json({"v": 1, "id": "s", "type": "status"})), CHROME),
          [local_status("s")])
    waited = time.monotonic() - start
    if not 11.5 <= waited < 30:
        failures.append(f"the host waited {waited:.1f} s for a silent program")
    p = subprocess.Popen([host, CHROME], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    p.stdin.write(frame(browser_json({"v": 1, "id": "m", "type": "list_matches", "origin": "https://example.com"})))
    p.stdin.flush()
    for _ in range(200):
        if len(silent.conns) >= 2:
            break
        time.sleep(0.01)
    p.stdin.close()
    p.stdout.close()
    try:
        p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        failures.append("host kept waiting for the desktop program past its reply limit after the browser left")
    if len(silent.conns) >= 2:
        silent.conns[1].settimeout(5)
        (n,) = struct.unpack("<I", silent.conns[1].recv(4, socket.MSG_WAITALL))
        delivered = json.loads(silent.conns[1].recv(n, socket.MSG_WAITALL))["request"]["id"]
        if delivered != "m":
            failures.append(f"silent program received {delivered!r}")
    else:
        failures.append("the host never connected to the silent program")
    silent.close()

    # 7. A socket that is not the user's own is never dialed: a folder others may write, a folder
    # reached through a link, a server run by another user. The host answers as if the program
    # were not running.
    squat = Server(sock_path)
    m = {"v": 1, "id": "m", "type": "list_matches", "origin": "https://example.com"}
    os.chmod(runtime, 0o777)
    check("folder open to others", run(frame(browser_json(m)), CHROME), [error("m", "app_not_running", NOT_RUNNING)])
    os.chmod(runtime, 0o700)
    link = os.path.join(work, "runlink")
    os.symlink(runtime, link)
    check("folder through a link", run(frame(browser_json({"v": 1, "id": "s", "type": "status"})), CHROME,
                                       env=dict(env, XDG_RUNTIME_DIR=link)), [local_status("s")])
    if squat.envelopes or squat.peers:
        failures.append(f"a squatter's socket was used: {squat.envelopes!r}")
    squat.close()
    if os.geteuid() == 0:
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(r)
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.bind(sock_path)
                os.chmod(sock_path, 0o666)
                os.setresgid(65534, 65534, 65534)
                os.setresuid(65534, 65534, 65534)
                s.listen(4)  # the kernel names the listening user to clients
                s.settimeout(10)
                got = b"<no connection>"
                try:
                    c, _ = s.accept()
                    c.settimeout(2)
                    try:
                        got = c.recv(100) or b"<closed>"
                    except socket.timeout:
                        got = b"<silent>"
                except socket.timeout:
                    pass
                os.write(w, got)
            finally:
                os._exit(0)
        os.close(w)
        for _ in range(500):
            if os.path.exists(sock_path):
                break
            time.sleep(0.01)
        time.sleep(0.2)
        check("server of another user", run(frame(browser_json(m)), CHROME),
              [error("m", "app_not_running", NOT_RUNNING)])
        received = os.read(r, 200)
        os.waitpid(pid, 0)
        os.unlink(sock_path)
        if received not in (b"<closed>", b"<no connection>"):
            failures.append(f"the other user's server received {received!r}")
finally:
    shutil.rmtree(work, ignore_errors=True)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("native host: every reply as expected")
