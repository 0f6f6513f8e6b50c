"""The web side of the browser tests: a test web site on 127.0.0.1 with a sign-in page and a
passkey page (its passkey checks made by @simplewebauthn/server), the reports that the test
extension and the pages post to it, Debian's Chromium started with the test extension, and the
checks of what the extension reported for the sign-in page."""
import base64
import http.server
import json
import os
import shutil
import signal
import subprocess
import threading
import time

from relying_party import RelyingParty

HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = shutil.which("chromium")
PAGES = {"/login.html": "test_page.html", "/passkey.html": "passkey_page.html"}
# What the sign-in page's new account is, once the extension has filled the sign-in form.
NEW_USERNAME, NEW_PASSWORD = "bob@example.org", "n3w-s3cret!"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class TestSite:
    def __init__(self, node):
        self.reports = []
        self.arrived = threading.Condition()
        self.web = {}  # the site's own state: the last challenge, the user, the registered credential
        # The passkey page signs in only once the test lets it (at once unless the test holds it).
        self.sign_in = threading.Event()
        self.sign_in.set()
        self.relying_party = RelyingParty(node)
        site = self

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
                    self.answer(site.webauthn(self.path, json.loads(body or b"{}")))
                    return
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                site.note(json.loads(body))

            def answer(self, obj):
                out = json.dumps(obj).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(out)))
                self.end_headers()
                self.wfile.write(out)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"

    def webauthn(self, path, body):
        """The site's passkey endpoints, checked by @simplewebauthn/server."""
        expected = {"origin": self.origin, "rp_id": "127.0.0.1"}
        web = self.web
        if path == "/webauthn/login/ready":
            return {"go": self.sign_in.is_set()}
        if path.endswith("/options"):
            web["challenge"] = b64url(os.urandom(32))
            if path == "/webauthn/register/options":
                web["user_id"] = b64url(os.urandom(16))
            return {"challenge": web["challenge"], "user_id": web.get("user_id")}
        if path == "/webauthn/register/verify":
            out = self.relying_party(op="registration", response=body, challenge=web["challenge"], **expected)
            if out.get("verified"):
                web["credential"] = out["credential"]
            self.note({"step": "register_verify", "result": out})
            return {"verified": bool(out.get("verified")), "credential_id": out.get("credential", {}).get("id")}
        if path == "/webauthn/login/verify":
            out = self.relying_party(op="authentication", response=body, challenge=web["challenge"],
                                     credential=web.get("credential", {"id": "", "public_key": "", "counter": 0}),
                                     **expected)
            self.note({"step": "login_verify", "result": out, "user_handle": body["response"].get("userHandle")})
            return {"verified": bool(out.get("verified"))}
        return {"error": "unknown"}

    def note(self, entry):
        with self.arrived:
            self.reports.append(entry)
            self.arrived.notify_all()

    def clear(self):
        with self.arrived:
            self.reports.clear()

    def wait_for(self, step, timeout):
        """The first report of that step (or of the extension losing its host), or None."""
        deadline = time.monotonic() + timeout
        with self.arrived:
            while True:
                found = [r for r in self.reports if r.get("step") in (step, "disconnected")]
                if found:
                    return found[0]
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.arrived.wait(left)

    def step(self, name):
        with self.arrived:
            found = [r for r in self.reports if r.get("step") == name]
        return found[0] if found else None

    def check_sign_in_page(self, login_id, username, password, failures):
        """What the extension reported for the sign-in page: status, the one matching login, its
        fill, the filled fields, and the new account it saved. Returns the saved login's id."""
        status = self.step("status")
        if not status or status["reply"] != {"v": 1, "id": "r1", "ok": True, "result": {
                "app": "running", "state": "unlocked", "mode": "vault", "save_login_prompt": True,
                "app_version": status["reply"].get("result", {}).get("app_version")}}:
            failures.append(f"status: {status!r}")
        listed = self.step("list_matches")
        want = [{"entry_id": login_id, "title": "Test site", "username": username, "match": "exact",
                 "site": "127.0.0.1"}]
        if not listed or listed["reply"].get("result", {}).get("matches") != want:
            failures.append(f"list_matches: {listed!r}")
        fill = self.step("get_fill")
        if not fill or fill["reply"].get("result") != {"username": username, "password": password}:
            failures.append(f"get_fill: {fill!r}")
        filled = self.step("filled")
        if not filled or (filled["username"], filled["password"]) != (username, password):
            failures.append(f"the page's fields: {filled!r}")
        kind = self.step("classify_login")
        if not kind or kind["reply"].get("result") != {"action": "save"}:
            failures.append(f"classify_login: {kind!r}")
        saved = self.step("save_login")
        if not saved or saved["reply"].get("result", {}).get("action") != "created":
            failures.append(f"save_login: {saved!r}")
        return saved["reply"].get("result", {}).get("entry_id") if saved else None

    def check_passkey_page(self, passkey_ids, failures):
        """What the extension and the site reported for the passkey page: a passkey made and
        accepted by the site, the page's passkeys listed (their ids as given), one signed with and
        the sign-in accepted for the registered user. Returns the new credential's id."""
        made = self.step("create_passkey")
        if not made or not made["reply"].get("ok"):
            failures.append(f"create_passkey: {made!r}")
        registered = self.step("register_verify")
        if not registered or not registered["result"].get("verified"):
            failures.append(f"the site's check of the registration: {registered!r}")
        listed = self.step("list_passkeys")
        if not listed or [p["passkey_id"] for p in listed["reply"].get("result", {}).get("passkeys", [])] != \
                passkey_ids:
            failures.append(f"list_passkeys: {listed!r}")
        signed = self.step("assert_passkey")
        if not signed or not signed["reply"].get("ok"):
            failures.append(f"assert_passkey: {signed!r}")
        last = self.step("login_verify")
        if not last or not last["result"].get("verified") or last["user_handle"] != self.web.get("user_id"):
            failures.append(f"the site's check of the sign-in: {last!r}")
        if self.step("page_error"):
            failures.append(f"the page: {self.step('page_error')!r}")
        return made["reply"].get("result", {}).get("credential_id") if made else None

    def close(self):
        self.server.shutdown()
        self.relying_party.close()


def launch_chromium(profile, extension, url, env):
    """Chromium, headless (new mode), with the unpacked extension, on one page."""
    return subprocess.Popen(
        [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         f"--user-data-dir={profile}", f"--load-extension={extension}", url],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
        start_new_session=True)


def stop_chromium(browser):
    try:
        os.killpg(browser.pid, signal.SIGTERM)
        browser.wait(timeout=20)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(browser.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        browser.wait()
