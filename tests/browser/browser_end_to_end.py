#!/usr/bin/env python3
"""End to end with a real browser: Debian's Chromium, headless (new mode), loads the test extension
of tests/browser/extension, which connects to the native host through the manifest that the
program itself writes (BrowserInstall). Against the real Core and socket server (elvarin-test-app)
the extension gets "status", lists the logins for a test page served on 127.0.0.1, fills the
page's sign-in form, and saves the login of an account created on the page, which is then in
the vault.

usage: browser_end_to_end.py TEST_APP HOST_PROGRAM_FOR_TESTS
"""
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_app import PASSWORD, TEST_EXTENSION, App, Install  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = shutil.which("chromium")
if CHROMIUM is None:
    print("chromium is not installed (scripts/setup installs it)")
    sys.exit(77)

failures = []
reports = []
arrived = threading.Condition()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/login.html":
            self.send_error(404)
            return
        body = open(os.path.join(HERE, "test_page.html"), "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        with arrived:
            reports.append(json.loads(body))
            arrived.notify_all()

    def log_message(self, *args):
        pass


def wait_for(step, timeout):
    deadline = time.monotonic() + timeout
    with arrived:
        while True:
            found = [r for r in reports if r.get("step") in (step, "disconnected")]
            if found:
                return found[0]
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            arrived.wait(left)


def step(name):
    found = [r for r in reports if r.get("step") == name]
    return found[0] if found else None


install = Install(sys.argv[1], sys.argv[2])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
origin = f"http://127.0.0.1:{server.server_address[1]}"
app = App(install)
browser = None
try:
    app.must("create", password=PASSWORD)
    site = app.must("add", title="Test site", websites=[origin], username="ann@example.org", password="pw-1 ünï")["id"]
    app.must("add", title="Elsewhere", websites=["example.com"], username="ann", password="pw-2")
    app.must("serve")
    # The program registers its host with the browsers found; Chromium reads the manifest from its
    # profile folder.
    registered = app.must("register")["browsers"]
    chromium = [b for b in registered if b["browser"] == "Chromium"]
    if not chromium or not chromium[0]["installed"]:
        failures.append(f"registration: {registered!r}")
    profile = os.path.join(install.env["XDG_CONFIG_HOME"], "chromium")
    manifest = json.load(open(os.path.join(profile, "NativeMessagingHosts", "app.elvarin.nativehost.json")))
    if TEST_EXTENSION not in manifest["allowed_origins"] or manifest["path"] != install.host:
        failures.append(f"manifest: {manifest!r}")

    extension = os.path.join(install.work, "extension")
    shutil.copytree(os.path.join(HERE, "extension"), extension)
    browser = subprocess.Popen(
        [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         f"--user-data-dir={profile}", f"--load-extension={extension}", f"{origin}/login.html"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=install.env,
        start_new_session=True)
    last = wait_for("save_login", 90)
    if last is None or last.get("step") != "save_login":
        failures.append(f"the extension did not get as far as saving: {reports!r}")

    status = step("status")
    if not status or status["reply"] != {"v": 1, "id": "r1", "ok": True, "result": {
            "app": "running", "state": "unlocked", "mode": "vault", "save_login_prompt": True,
            "app_version": status["reply"].get("result", {}).get("app_version")}}:
        failures.append(f"status: {status!r}")
    listed = step("list_matches")
    want_matches = [{"entry_id": site, "title": "Test site", "username": "ann@example.org", "match": "exact",
                     "site": "127.0.0.1"}]
    if not listed or listed["reply"].get("result", {}).get("matches") != want_matches:
        failures.append(f"list_matches: {listed!r}")
    fill = step("get_fill")
    if not fill or fill["reply"].get("result") != {"username": "ann@example.org", "password": "pw-1 ünï"}:
        failures.append(f"get_fill: {fill!r}")
    filled = step("filled")
    if not filled or (filled["username"], filled["password"]) != ("ann@example.org", "pw-1 ünï"):
        failures.append(f"the page's fields: {filled!r}")
    kind = step("classify_login")
    if not kind or kind["reply"].get("result") != {"action": "save"}:
        failures.append(f"classify_login: {kind!r}")
    saved = step("save_login")
    new_id = saved["reply"].get("result", {}).get("entry_id") if saved else None
    if not saved or saved["reply"].get("result", {}).get("action") != "created":
        failures.append(f"save_login: {saved!r}")
    entries = {e["id"]: e for e in app.must("entries")["entries"]}
    new = entries.get(new_id)
    if not new or (new["title"], new["websites"], new["username"], new["password"]) != \
            ("127.0.0.1", [origin], "bob@example.org", "n3w-s3cret!"):
        failures.append(f"the saved login in the vault: {new!r}")
finally:
    if browser is not None:
        try:
            os.killpg(browser.pid, signal.SIGTERM)
            browser.wait(timeout=20)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            os.killpg(browser.pid, signal.SIGKILL)
            browser.wait()
    app.close()
    server.shutdown()
    install.remove()

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("chromium with the test extension: status, matches, fill and save as expected")
