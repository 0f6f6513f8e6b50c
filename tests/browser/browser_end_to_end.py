#!/usr/bin/env python3
"""End to end with a real browser: Debian's Chromium, headless (new mode), loads the test extension
of tests/browser/extension, which connects to the native host through the manifest that the
program itself writes (BrowserInstall). Against the real Core and socket server (elvarin-test-app)
the extension gets "status", lists the logins for a test page served on 127.0.0.1, fills the
page's sign-in form, and saves the login of an account created on the page, which is then in
the vault. Then a second test page registers a passkey the way a web site does
(navigator.credentials.create, answered by the extension from the vault) and signs in with it
(navigator.credentials.get); the test server checks both with @simplewebauthn/server.

usage: browser_end_to_end.py TEST_APP HOST_PROGRAM_FOR_TESTS NODE
"""
import base64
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
from relying_party import RelyingParty  # noqa: E402
from test_app import PASSWORD, TEST_EXTENSION, App, Install  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = shutil.which("chromium")
if CHROMIUM is None:
    print("chromium is not installed (scripts/setup installs it)")
    sys.exit(77)

failures = []
reports = []
arrived = threading.Condition()


PAGES = {"/login.html": "test_page.html", "/passkey.html": "passkey_page.html"}
relying_party = RelyingParty(sys.argv[3])
web = {}  # the web site's own state: the last challenge, the user, the registered credential


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def note(entry):
    with arrived:
        reports.append(entry)
        arrived.notify_all()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path not in PAGES:
            self.send_error(404)
            return
        body = open(os.path.join(HERE, PAGES[self.path]), "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path.startswith("/webauthn/"):
            self.answer(self.webauthn(self.path, json.loads(body or b"{}")))
            return
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        note(json.loads(body))

    def answer(self, obj):
        out = json.dumps(obj).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def webauthn(self, path, body):
        """The test site's passkey endpoints, checked by @simplewebauthn/server."""
        expected = {"origin": origin, "rp_id": "127.0.0.1"}
        if path.endswith("/options"):
            web["challenge"] = b64url(os.urandom(32))
            if path == "/webauthn/register/options":
                web["user_id"] = b64url(os.urandom(16))
            return {"challenge": web["challenge"], "user_id": web.get("user_id")}
        if path == "/webauthn/register/verify":
            out = relying_party(op="registration", response=body, challenge=web["challenge"], **expected)
            if out.get("verified"):
                web["credential"] = out["credential"]
            note({"step": "register_verify", "result": out})
            return {"verified": bool(out.get("verified")), "credential_id": out.get("credential", {}).get("id")}
        if path == "/webauthn/login/verify":
            out = relying_party(op="authentication", response=body, challenge=web["challenge"],
                                credential=web.get("credential", {"id": "", "public_key": "", "counter": 0}),
                                **expected)
            note({"step": "login_verify", "result": out, "user_handle": body["response"].get("userHandle")})
            return {"verified": bool(out.get("verified"))}
        return {"error": "unknown"}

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


def stop(browser):
    try:
        os.killpg(browser.pid, signal.SIGTERM)
        browser.wait(timeout=20)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        os.killpg(browser.pid, signal.SIGKILL)
        browser.wait()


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

    def launch(page):
        return subprocess.Popen(
            [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={profile}", f"--load-extension={extension}", f"{origin}/{page}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=install.env,
            start_new_session=True)

    browser = launch("login.html")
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
    stop(browser)

    # A web site's passkey calls answered from the vault: registration, then a sign-in.
    with arrived:
        reports.clear()
    browser = launch("passkey.html")
    last = wait_for("login_verify", 90)
    if last is None or last.get("step") != "login_verify":
        failures.append(f"the passkey page did not get as far as signing in: {reports!r}")
    made = step("create_passkey")
    if not made or not made["reply"].get("ok"):
        failures.append(f"create_passkey: {made!r}")
    registered = step("register_verify")
    if not registered or not registered["result"].get("verified"):
        failures.append(f"the site's check of the registration: {registered!r}")
    stored = app.must("passkeys")["passkeys"]
    if [(p["rp_id"], p["rp_name"], p["user_name"], p["user_display_name"], p["credential_id"]) for p in stored] != \
            [("127.0.0.1", "Test site", "ann@example.org", "Ann Lee",
              made and made["reply"].get("result", {}).get("credential_id"))]:
        failures.append(f"the passkey in the vault: {stored!r}")
    rows = [(r["title"], r["site"], r["kind"]) for r in app.must("list_entries", query="")["rows"] if r["kind"]]
    if rows != [("Ann Lee", "127.0.0.1", "passkey")]:
        failures.append(f"the passkey on the Logins page: {rows!r}")
    listed = step("list_passkeys")
    if not listed or [p["passkey_id"] for p in listed["reply"].get("result", {}).get("passkeys", [])] != \
            [p["id"] for p in stored]:
        failures.append(f"list_passkeys: {listed!r}")
    signed = step("assert_passkey")
    if not signed or not signed["reply"].get("ok"):
        failures.append(f"assert_passkey: {signed!r}")
    if last and last.get("step") == "login_verify":
        if not last["result"].get("verified") or last["user_handle"] != web.get("user_id"):
            failures.append(f"the site's check of the sign-in: {last!r}")
    if step("page_error"):
        failures.append(f"the page: {step('page_error')!r}")
finally:
    if browser is not None:
        stop(browser)
    app.close()
    server.shutdown()
    relying_party.close()
    install.remove()

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("chromium with the test extension: status, matches, fill, save, and a passkey made and signed in with, as expected")
