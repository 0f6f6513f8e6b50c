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
import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_app import PASSWORD, TEST_EXTENSION, App, Install  # noqa: E402
from test_site import (CHROMIUM, HERE, NEW_PASSWORD, NEW_USERNAME, TestSite, launch_chromium,  # noqa: E402
                       stop_chromium)

if CHROMIUM is None:
    print("chromium is not installed (scripts/setup installs it)")
    sys.exit(77)

failures = []
install = Install(sys.argv[1], sys.argv[2])
site = TestSite(sys.argv[3])
origin = site.origin
app = App(install)
browser = None
try:
    app.must("create", password=PASSWORD)
    login = app.must("add", title="Test site", websites=[origin], username="ann@example.org", password="pw-1 ünï")["id"]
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
        return launch_chromium(profile, extension, f"{origin}/{page}", install.env)

    browser = launch("login.html")
    last = site.wait_for("save_login", 90)
    if last is None or last.get("step") != "save_login":
        failures.append(f"the extension did not get as far as saving: {site.reports!r}")
    new_id = site.check_sign_in_page(login, "ann@example.org", "pw-1 ünï", failures)
    entries = {e["id"]: e for e in app.must("entries")["entries"]}
    new = entries.get(new_id)
    if not new or (new["title"], new["websites"], new["username"], new["password"]) != \
            ("127.0.0.1", [origin], NEW_USERNAME, NEW_PASSWORD):
        failures.append(f"the saved login in the vault: {new!r}")
    stop_chromium(browser)

    # A web site's passkey calls answered from the vault: registration, then a sign-in.
    site.clear()
    browser = launch("passkey.html")
    last = site.wait_for("login_verify", 90)
    if last is None or last.get("step") != "login_verify":
        failures.append(f"the passkey page did not get as far as signing in: {site.reports!r}")
    stored = app.must("passkeys")["passkeys"]
    credential = site.check_passkey_page([p["id"] for p in stored], failures)
    if [(p["rp_id"], p["rp_name"], p["user_name"], p["user_display_name"], p["credential_id"]) for p in stored] != \
            [("127.0.0.1", "Test site", "ann@example.org", "Ann Lee", credential)]:
        failures.append(f"the passkey in the vault: {stored!r}")
    rows = [(r["title"], r["site"], r["kind"]) for r in app.must("list_entries", query="")["rows"] if r["kind"]]
    if rows != [("Ann Lee", "127.0.0.1", "passkey")]:
        failures.append(f"the passkey on the Logins page: {rows!r}")
finally:
    if browser is not None:
        stop_chromium(browser)
    app.close()
    site.close()
    install.remove()

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("chromium with the test extension: status, matches, fill, save, and a passkey made and signed in with, as expected")
