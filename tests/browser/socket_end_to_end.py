#!/usr/bin/env python3
"""The real native host against the real desktop side (elvarin-test-app: the Core with the socket
server) on a socket of a temporary home: requests as the extension sends them, clients that are
not the host, a client that stays silent, a hundred clients at once, and a stalled core.

usage: socket_end_to_end.py TEST_APP HOST_PROGRAM
"""
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_app import CHROME, PASSWORD, App, Install, canonical, fds_and_threads, frame, run_host  # noqa: E402

failures = []
install = Install(sys.argv[1], sys.argv[2])
app = App(install)
VERSION = None


def ok(id_, result):
    return canonical({"v": 1, "id": id_, "ok": True, "result": result})


def error(id_, code, message):
    return canonical({"v": 1, "id": id_, "ok": False, "error": {"code": code, "message": message}})


def ask(*requests, **kw):
    return run_host(install, list(requests), failures=failures, **kw)


def check(what, got, want):
    if got != want:
        failures.append(f"{what}:\n  got  {got!r}\n  want {want!r}")


def status(id_="s"):
    return {"v": 1, "id": id_, "type": "status"}


def changes():
    return app.must("changes")["changes"]


def envelope(request):
    return canonical({"v": 1, "caller": {"browser": "chrome", "extension": CHROME}, "request": request})


def foreign_exchange(payload):
    """A client that is not the host: what comes back before the server closes."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(15)
    s.connect(install.socket)
    got = b""
    try:
        s.sendall(frame(payload))
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except (ConnectionResetError, BrokenPipeError):
        pass  # closed at once, unread
    s.close()
    return got


try:
    app.must("create", password=PASSWORD)
    mail = app.must("add", title="Mail", websites=["mail.example.com"], username=" ann@example.com ",
                    password="pw-mail")["id"]
    shop = app.must("add", title="Shop", websites=["shop.example.com"], username="ann", password="pw-shop")["id"]
    app.must("serve")
    st = os.stat(install.socket)
    if oct(st.st_mode & 0o777) != oct(0o600):
        failures.append(f"socket mode {oct(st.st_mode)}")

    # 1. The extension's requests through the real host.
    replies = ask(status())
    VERSION = json.loads(replies[0])["result"]["app_version"] if replies else "?"
    check("status", replies, [ok("s", {"app": "running", "app_version": VERSION, "mode": "vault",
                                        "save_login_prompt": True, "state": "unlocked"})])
    page = "https://mail.example.com"
    got = ask({"v": 1, "id": "m", "type": "list_matches", "origin": page},
              {"v": 1, "id": "f", "type": "get_fill", "entry_id": mail, "origin": page},
              {"v": 1, "id": "r", "type": "get_fill", "entry_id": shop, "origin": page},
              {"v": 1, "id": "c", "type": "copy", "entry_id": mail, "field": "password", "origin": page})
    check("page requests", got, [
        ok("m", {"origin": page, "host_ascii": "mail.example.com", "host_unicode": "mail.example.com",
                 "matches": [{"entry_id": mail, "title": "Mail", "username": " ann@example.com ", "match": "exact",
                              "site": "mail.example.com"}]}),
        ok("f", {"username": "ann@example.com", "password": "pw-mail"}),
        error("r", "no_match", "That login isn't saved for this website."),
        ok("c", {"copied": "password", "clear_after_seconds": 30}),
    ])
    if app.must("clipboard")["copies"] != ["pw-mail"]:
        failures.append(f"clipboard: {app.must('clipboard')}")
    # A login at the longest the browser may save, all control characters (six bytes each in
    # JSON): its fill reply would be 66,065 bytes, more than the host takes. The browser hears why.
    long_login = app.must("add", title="Long", websites=["long.example.com"], username="\x01" * 1000,
                          password="\x02" * 10000)["id"]
    check("a fill too long to send", ask({"v": 1, "id": "g", "type": "get_fill", "entry_id": long_login,
                                          "origin": "https://long.example.com"}),
          [error("g", "internal", "This login is too long for the browser to fill in. "
                                  "Copy its username and password instead.")])
    login = {"origin": "https://new.example.org", "username": "bob", "password": "s3cret"}
    got = ask(dict(login, v=1, id="k", type="classify_login"), dict(login, v=1, id="n", type="save_login"))
    new_id = json.loads(got[1])["result"].get("entry_id", "") if len(got) == 2 else ""
    check("save a new login", got, [ok("k", {"action": "save"}), ok("n", {"action": "created", "entry_id": new_id})])
    saved = [e for e in app.must("entries")["entries"] if e["id"] == new_id]
    if not saved or saved[0]["websites"] != ["new.example.org"] or saved[0]["password"] != "s3cret":
        failures.append(f"the saved login: {saved!r}")
    upd = dict(login, password="n3w", v=1, id="u", type="save_login", update=True)
    check("update it", ask(upd), [ok("u", {"action": "updated", "entry_id": new_id})])
    state = app.must("entries")
    if [e["password"] for e in state["entries"] if e["id"] == new_id] != ["n3w"] or \
            [e["password"] for e in state["trash"]] != ["s3cret"]:
        failures.append(f"after the update: {state!r}")
    before = changes()
    ask(status())
    if changes() != before + 1:
        failures.append("a status poll did not tell the page")

    # 2. Clients that are not the host get nothing at all, and the page hears nothing.
    before = changes()
    for payload in (envelope(status("x")), b"{}", b"not json"):
        got = foreign_exchange(payload)
        if got:
            failures.append(f"a foreign client received {got!r}")
    if shutil.which("socat"):
        p = subprocess.run(["socat", "-t", "5", "-", "UNIX-CONNECT:" + install.socket], input=frame(envelope(status())),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        if p.stdout:
            failures.append(f"socat received {p.stdout!r}")
    # A copy of the host in another folder is not the host; one reached through a link to it is.
    other = os.path.join(install.work, "other")
    os.mkdir(other)
    shutil.copy2(install.host, os.path.join(other, "elvarin-native-host"))
    check("a copy elsewhere", ask({"v": 1, "id": "m", "type": "list_matches", "origin": page},
                                  host=os.path.join(other, "elvarin-native-host")),
          [error("m", "app_not_running", "The Elvarin app isn't open.")])
    if changes() != before:
        failures.append("a refused client told the page")
    os.symlink(install.host, os.path.join(other, "linked-host"))
    replies = ask(status(), host=os.path.join(other, "linked-host"))
    if not replies or json.loads(replies[0])["result"].get("app") != "running":
        failures.append(f"the host through a link: {replies!r}")

    # 3. A client that stays silent is closed after 10 seconds without a reply; others are served
    # meanwhile. Only the host's own program file is served at all, so for a moment a Python
    # interpreter takes the host's place to make the silent connection.
    saved = install.host + ".saved"
    os.rename(install.host, saved)
    shutil.copy2(os.path.realpath(sys.executable), install.host)
    silent = subprocess.Popen([install.host, "-c", (
        "import socket, sys, time\n"
        "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
        f"s.connect({install.socket!r})\n"
        "print('connected', flush=True)\n"
        "t = time.monotonic()\n"
        "try:\n"
        "    got = s.recv(10)\n"
        "except ConnectionResetError:\n"
        "    got = b'<reset>'\n"
        "print(repr(got), round(time.monotonic() - t, 1), flush=True)\n")],
        stdout=subprocess.PIPE, env=install.env)
    silent.stdout.readline()
    time.sleep(0.3)  # accepted and checked by now
    os.replace(saved, install.host)
    t0 = time.monotonic()
    served = ask(status("during"))
    if time.monotonic() - t0 > 8 or not served or b'"running"' not in served[0]:
        failures.append(f"served while a client was silent: {served!r} after {time.monotonic() - t0:.1f} s")
    line = silent.stdout.readline().decode().split()
    silent.wait(timeout=30)
    if len(line) != 2 or line[0] != "b''" or not 9 <= float(line[1]) <= 13:
        failures.append(f"the silent client: {line!r}")

    # A foreign client is closed at once, without a wait for its frame.
    raw = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    raw.settimeout(30)
    raw.connect(install.socket)
    t0 = time.monotonic()
    try:
        left = raw.recv(10)
    except ConnectionResetError:
        left = b""
    if left != b"" or time.monotonic() - t0 > 2:
        failures.append(f"a foreign silent client got {left!r} after {time.monotonic() - t0:.1f} s")
    raw.close()

    # 4. A hundred hosts at once: all answered within the limits, nothing left behind.
    time.sleep(0.5)
    fds, tasks = fds_and_threads(app.pid())
    results = [None] * 100
    times = [0.0] * 100

    def one(i):
        t = time.monotonic()
        results[i] = run_host(install, [status(f"c{i}")], failures=failures)
        times[i] = time.monotonic() - t

    threads = [threading.Thread(target=one, args=(i,)) for i in range(100)]
    for t in threads:
        t.start()
    # Foreign clients among them, refused as before.
    for _ in range(20):
        if foreign_exchange(envelope(status("x"))):
            failures.append("a foreign client among many received a reply")
    for t in threads:
        t.join()
    for i, r in enumerate(results):
        if not r or json.loads(r[0]).get("result", {}).get("app") != "running":
            failures.append(f"client {i}: {r!r}")
            break
    # Each reply above came from the program, so within the host's own deadline; the time of the
    # whole host process (its start included) only shows that nothing hung.
    if max(times) > 90:
        failures.append(f"slowest of 100 clients: {max(times):.1f} s")
    for _ in range(100):
        if fds_and_threads(app.pid()) == (fds, tasks) and app.must("changes")["answering"] == 0:
            break
        time.sleep(0.05)
    after = fds_and_threads(app.pid())
    if after != (fds, tasks):
        failures.append(f"descriptors and threads before {fds, tasks}, after {after}")

    # 5. A stalled core: the reply comes within the server's own limit, and says something went
    # wrong rather than that the app is not running. The core stays stalled until that reply has
    # come (however long the host took to start), then goes on.
    app.must("hold", ms=60000)
    t0 = time.monotonic()
    check("stalled core", ask(status("h")), [error("h", "internal", "Something went wrong in Elvarin.")])
    waited = time.monotonic() - t0
    app.must("release")
    if not 9.5 <= waited < 16:
        failures.append(f"the stalled core's reply took {waited:.1f} s")
    replies = ask(status())
    if not replies or b'"unlocked"' not in replies[0]:
        failures.append(f"after the stall: {replies!r}")

    # 6. Browser filling turned off, and a locked vault.
    app.must("prefs", browser_integration=False)
    check("filling off", ask({"v": 1, "id": "m", "type": "list_matches", "origin": page}),
          [error("m", "not_allowed", "Browser filling is turned off in Elvarin Settings.")])
    app.must("prefs", browser_integration=True)
    app.must("lock")
    check("locked", ask({"v": 1, "id": "m", "type": "list_matches", "origin": page}),
          [error("m", "locked", "Elvarin is locked. Unlock it in the Elvarin app.")])

    # 7. Once the server stops, the host answers for the program.
    app.must("stop")
    if os.path.exists(install.socket):
        failures.append("the socket outlived the server")
    check("stopped", ask(status()), [ok("s", {"app": "not_running", "state": "unknown", "mode": "none",
                                               "app_version": VERSION})])
finally:
    app.close()
    install.remove()

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("socket server and native host: every reply as expected")
