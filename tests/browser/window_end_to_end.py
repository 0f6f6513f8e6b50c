#!/usr/bin/env python3
"""The whole path through the real desktop program: elvarin (its test build, which also admits
the test extension) with its window under the X server and session bus the caller made (xvfb-run,
dbus-run-session), driven through WebKitGTK's WebDriver; Debian's Chromium with the test
extension; the test build of the native host beside the program; a test web site on 127.0.0.1.

A person creates a vault in the window, and on the browser step repairs the browser connection
(which writes Chromium's host manifest); the extension's first request turns the step into
"Connected". On the sign-in page the extension fills the saved login and saves a new account's
login, which then shows on the Logins page with the window's note of it; on the passkey page the
site registers a passkey, which shows on the Logins page before the site signs in with it.
Screenshots of each step go to the folder given.

usage: window_end_to_end.py ELVARIN_FOR_TESTS HOST_PROGRAM_FOR_TESTS NODE SHOTS_FOLDER
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "window"))
from test_site import CHROMIUM, NEW_PASSWORD, NEW_USERNAME, TestSite, launch_chromium, stop_chromium  # noqa: E402
from checks import check, failures, free_port, wait_for  # noqa: E402
from webdriver import Session  # noqa: E402

ELVARIN, HOST, NODE, SHOTS = sys.argv[1:5]
PASSWORD = "correct horse battery staple"

if CHROMIUM is None or shutil.which("WebKitWebDriver") is None or shutil.which("gnome-keyring-daemon") is None:
    print("chromium, WebKitWebDriver or gnome-keyring-daemon is not installed (scripts/setup installs them)")
    sys.exit(77)


class Window:
    """The program's window through WebDriver: screens, texts, buttons and screenshots."""

    def __init__(self, session):
        self.s = session

    def draw_count(self):
        """The number of draws the page has begun: taken before an action, so that the wait after
        it is for a draw of its own, not the mark of one before it."""
        return int(self.s.script("return Number(document.documentElement.dataset.draw || 0)"))

    def ready(self, screen, timeout=30, since=0):
        """Waits until the page has drawn the screen in a draw past since (a draw_count)."""
        return wait_for(lambda: self.s.script("const d = document.documentElement.dataset;"
                                              "return d.ready === arguments[0] && Number(d.draw) > arguments[1]",
                                              screen, since),
                        "screen " + screen, timeout)

    def texts(self, css):
        return self.s.script("return Array.from(document.querySelectorAll(arguments[0])).map(e => e.textContent)", css)

    def has_text(self, css, text, timeout=30):
        return wait_for(lambda: text in self.texts(css), f"{text!r} in {css}", timeout)

    def press(self, text, screen=None):
        """Presses the button whose text is exactly text, once it is there and enabled; with a
        screen, waits until the page has drawn it after the press."""
        find = ("return Array.from(document.querySelectorAll('button'))"
                ".find(b => b.textContent.trim() === arguments[0] && !b.disabled) || null")
        if not wait_for(lambda: self.s.script(find, text), "button " + text):
            raise RuntimeError("no button " + text)
        since = self.draw_count()
        self.s.click(next(iter(self.s.script(find, text).values())))
        if screen is not None:
            self.ready(screen, since=since)

    def shot(self, name):
        with open(os.path.join(SHOTS, name + ".png"), "wb") as f:
            f.write(base64.b64decode(self.s.screenshot()))

    def invoke(self, name, args=None):
        out = self.s.invoke(name, args)
        if "ok" not in out:
            raise RuntimeError(f"{name}: {out.get('error')}")
        return out["ok"]


def main():
    os.makedirs(SHOTS, exist_ok=True)
    work = tempfile.mkdtemp(prefix="elvarin-window-browser-")
    # The program and the host side by side under their release names: the program serves only
    # the host beside it, and writes that host's path into the manifests.
    install = os.path.join(work, "install")
    os.mkdir(install)
    program = os.path.join(install, "elvarin")
    host = os.path.join(install, "elvarin-native-host")
    shutil.copy2(ELVARIN, program)
    shutil.copy2(HOST, host)
    env = {k: v for k, v in os.environ.items() if k not in ("ELVARIN_DATA_DIR", "WEBKIT_INSPECTOR_SERVER")}
    env.update(ELVARIN_DATA_DIR=os.path.join(work, "data"), HOME=os.path.join(work, "home"),
               XDG_DATA_HOME=os.path.join(work, "xdg-data"), XDG_CACHE_HOME=os.path.join(work, "xdg-cache"),
               XDG_CONFIG_HOME=os.path.join(work, "xdg-config"), XDG_RUNTIME_DIR=os.path.join(work, "runtime"))
    os.makedirs(env["HOME"])
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    os.makedirs(env["ELVARIN_DATA_DIR"], mode=0o700)
    with open(os.path.join(env["ELVARIN_DATA_DIR"], "settings.json"), "w") as f:
        f.write('{"version": 1, "auto_update_check": false}\n')  # no update check reaches the network
    # Chromium's profile is where the program writes its manifest: the browser has been opened.
    profile = os.path.join(env["XDG_CONFIG_HOME"], "chromium")
    os.makedirs(profile)
    extension = os.path.join(work, "extension")
    shutil.copytree(os.path.join(HERE, "extension"), extension)

    keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"], env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    keyring.stdin.write(b"window-test")
    keyring.stdin.close()
    time.sleep(1)
    site = TestSite(NODE)
    origin = site.origin
    inspector, driver_port = free_port(), free_port()
    app = subprocess.Popen([program, "--automation"], env=dict(env, WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector}"),
                           cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    driver = session = browser = None
    try:
        time.sleep(1)
        driver = subprocess.Popen(["WebKitWebDriver", f"--port={driver_port}", f"--target=127.0.0.1:{inspector}"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        session = wait_for(lambda: Session(f"http://127.0.0.1:{driver_port}", {"webkitgtk:browserOptions": {}}),
                           "a WebDriver session", 60)
        if session is None:
            return
        w = Window(session)
        w.ready("welcome", 60)
        # The vault and its first logins through the program's own commands; the browser step is
        # what follows the Emergency Kit.
        w.invoke("vault_create", {"password": PASSWORD})
        w.invoke("confirm_kit")
        login = w.invoke("save_entry", {"entry": {"id": None, "title": "Test site", "websites": [origin],
                                                  "username": "ann@example.org", "password": "pw-1 ünï", "notes": ""}})
        w.invoke("save_entry", {"entry": {"id": None, "title": "Elsewhere", "websites": ["example.com"],
                                          "username": "ann", "password": "pw-2", "notes": ""}})
        w.s.script("location.reload()")
        w.ready("browser-step")
        # Chromium stands in for Chrome here, and the step names it so; it is the only browser
        # found, so it is chosen.
        tiles = w.texts(".browser-tile strong")
        check(tiles[:1] == ["Chromium"], f"the browser tiles: {tiles!r}")
        w.has_text(".ext-step", "2Add Elvarin to Chromium")
        w.has_text(".muted", "Waiting for the extension. After you add it, click its Elvarin button once so it can connect.")
        w.press("Repair browser connection")
        w.has_text("#toast", "Browser connection set up. Restart Chromium if the extension still says Elvarin isn’t installed.")
        w.has_text(".conn-line", "Elvarin is set up to talk to Chromium.")
        manifest = json.load(open(os.path.join(profile, "NativeMessagingHosts", "app.elvarin.nativehost.json")))
        check(manifest["path"] == host and "chrome-extension://nbemikfonhhdjehkelabooooegionogn/" in
              manifest["allowed_origins"], f"the manifest: {manifest!r}")
        w.shot("1-browser-step")

        # The sign-in page: status, the page's login filled, a new account's login saved.
        browser = launch_chromium(profile, extension, f"{origin}/login.html", env)
        last = site.wait_for("save_login", 90)
        check(last is not None and last.get("step") == "save_login",
              f"the extension did not get as far as saving: {site.reports!r}")
        new_id = site.check_sign_in_page(login, "ann@example.org", "pw-1 ünï", failures)
        stop_chromium(browser)
        browser = None
        # The window heard the extension: the step says so and offers "Done".
        w.has_text(".notice", "✓ Connected. The extension in Chrome or Edge is talking to Elvarin.")
        w.has_text(".browser-tile .note", "Connected")
        w.s.script("Array.from(document.querySelectorAll('.notice')).find(e => e.textContent.startsWith('✓'))"
                   ".scrollIntoView({block: 'center'})")
        time.sleep(0.5)
        w.shot("2-browser-step-connected")
        w.press("Done", "logins")
        w.has_text(".list .item .tt", "127.0.0.1")
        wait_for(lambda: any(t.startswith("Last saved in your browser: “127.0.0.1” on 127.0.0.1 at ")
                             for t in w.texts(".side-note")), "the note of the saved login")
        detail = w.invoke("get_entry", {"id": new_id}) if new_id else {}
        check((detail.get("websites"), detail.get("username")) == ([origin], NEW_USERNAME),
              f"the saved login: {detail!r}")
        check(w.invoke("reveal_password", {"id": new_id}) == NEW_PASSWORD if new_id else False, "the saved password")
        w.s.script("Array.from(document.querySelectorAll('.list .item')).find(e => "
                   "e.querySelector('.tt').textContent === '127.0.0.1').click()")
        w.has_text(".detail-title", "127.0.0.1")
        w.shot("3-logins-saved")

        # The passkey page: registered, seen in the window, then signed in with.
        site.clear()
        site.sign_in.clear()
        browser = launch_chromium(profile, extension, f"{origin}/passkey.html", env)
        registered = site.wait_for("register_verify", 90)
        check(registered is not None and registered.get("result", {}).get("verified"),
              f"the site's check of the registration: {registered!r}")
        w.has_text(".list .item .tt", "Ann Lee")
        badge = w.s.script("const r = Array.from(document.querySelectorAll('.list .item')).find(e => "
                           "e.querySelector('.tt').textContent === 'Ann Lee'); "
                           "return r ? r.querySelector('.badge').textContent : null")
        check(badge == "Passkey", f"the passkey's badge: {badge!r}")
        w.s.script("Array.from(document.querySelectorAll('.list .item')).find(e => "
                   "e.querySelector('.tt').textContent === 'Ann Lee').click()")
        w.has_text(".detail-title", "Ann Lee")
        rows = w.s.script("return Array.from(document.querySelectorAll('.detail .frow'))"
                          ".map(e => e.innerText.replace(/\\s+/g, ' ').trim())")
        check(rows == ["Website 127.0.0.1", "Shown as Test site", "Sign-in name ann@example.org"],
              f"the passkey's detail: {rows!r}")
        w.shot("4-logins-passkey")
        site.sign_in.set()
        last = site.wait_for("login_verify", 90)
        check(last is not None and last.get("step") == "login_verify",
              f"the passkey page did not get as far as signing in: {site.reports!r}")
        passkeys = [r for r in w.invoke("list_entries", {"query": "", "vaultId": ""}) if r.get("kind") == "passkey"]
        site.check_passkey_page([p["id"] for p in passkeys], failures)
        wait_for(lambda: any(t.startswith("Last used a passkey in your browser: “Ann Lee” on 127.0.0.1 at ")
                             for t in w.texts(".side-note")), "the note of the passkey's use")
        w.shot("5-logins-signed-in")
    except Exception:
        failures.append(traceback.format_exc())
        print(failures[-1])
    finally:
        if browser is not None:
            stop_chromium(browser)
        if session is not None:
            session.delete()
        if driver is not None:
            driver.terminate()
            driver.wait(timeout=30)
        if app.poll() is None:
            app.terminate()
            try:
                app.wait(timeout=30)
            except subprocess.TimeoutExpired:
                app.kill()
                app.wait()
        if failures:
            print(app.stderr.read().decode(errors="replace")[-3000:])
        keyring.terminate()
        keyring.wait(timeout=30)
        site.close()
        shutil.rmtree(work, ignore_errors=True)


main()
if failures:
    print(f"{len(failures)} failures")
    sys.exit(1)
print("the real program with Chromium and the test extension: set up, fill, save and a passkey, seen in the window")
