#!/usr/bin/env python3
"""The real window: starts elvarin (its test build, which takes "--automation") under the X
server and session bus that the caller made (xvfb-run and dbus-run-session), drives it through
WebKitGTK's WebDriver, and checks start-up, the bridge, single instance and the way out; with
--release, also that the release program takes no options, so no WebDriver reaches its window.
Runs from any folder.

usage: window_test.py ELVARIN_FOR_TESTS [SCREENSHOT.png] [--release ELVARIN]
"""
import argparse
import base64
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import check, failures, free_port, wait_for  # noqa: E402
from webdriver import Session  # noqa: E402

_args = argparse.ArgumentParser()
_args.add_argument("program")
_args.add_argument("shot", nargs="?")
_args.add_argument("--release")
_args = _args.parse_args()
# The programs start in a folder of the test's own: their paths must not depend on this one.
ELVARIN = os.path.abspath(_args.program)
RELEASE = os.path.abspath(_args.release) if _args.release else None
SHOT = os.path.abspath(_args.shot) if _args.shot else None
PASSWORD = "correct horse battery staple"


def draw_count(s):
    """The number of draws the page has begun: taken before an action, so that the wait after it
    is for a draw of its own, not the mark of one before it."""
    return int(s.script("return Number(document.documentElement.dataset.draw || 0)"))


def ready(s, screen, timeout=30, since=0):
    """Waits until the page has drawn the screen in a draw past since (a draw_count)."""
    return wait_for(lambda: s.script("const d = document.documentElement.dataset;"
                                     "return d.ready === arguments[0] && Number(d.draw) > arguments[1]", screen, since),
                    "screen " + screen, timeout)


def press(s, element, screen):
    """Clicks the element and waits for the screen drawn after the click."""
    since = draw_count(s)
    s.click(element)
    ready(s, screen, since=since)


def button(s, text):
    """The button whose text is exactly text."""
    found = wait_for(lambda: s.script(
        "return Array.from(document.querySelectorAll('button')).some(b => b.textContent.trim() === arguments[0])", text),
        "button " + text)
    if not found:
        raise RuntimeError("no button " + text)
    ref = s.script(
        "return Array.from(document.querySelectorAll('button')).find(b => b.textContent.trim() === arguments[0])", text)
    return next(iter(ref.values()))


def release_takes_no_options(work, env):
    """The release program started with the test build's flag: it runs as usual, but a WebDriver
    gets no session with its window."""
    data, runtime = os.path.join(work, "release"), os.path.join(work, "release-runtime")
    os.makedirs(data, mode=0o700)
    os.makedirs(runtime, mode=0o700)
    with open(os.path.join(data, "settings.json"), "w") as f:
        f.write('{"version": 1, "auto_update_check": false}\n')
    inspector, driver_port = free_port(), free_port()
    app = subprocess.Popen([RELEASE, "--automation"], cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           env=dict(env, ELVARIN_DATA_DIR=data, XDG_RUNTIME_DIR=runtime,
                                    WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector}"))
    driver = None
    try:
        # Its socket appears once the window is up and its start-up has run.
        wait_for(lambda: app.poll() is not None or any(n.startswith("elvarin-v1-") for n in os.listdir(runtime)),
                 "the release program's start", timeout=90)
        check(app.poll() is None, "the release program runs with an option it doesn't take")
        driver = subprocess.Popen(["WebKitWebDriver", f"--port={driver_port}", f"--target=127.0.0.1:{inspector}"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: socket.create_connection(("127.0.0.1", driver_port), 1).close() or True, "the WebDriver's port")
        # The test build answers within a second or two; the release program never does.
        try:
            s = Session(f"http://127.0.0.1:{driver_port}", {"webkitgtk:browserOptions": {}}, timeout=20)
            check(False, f"the release program let a WebDriver drive its window: {s.call('GET', '/url')}")
            s.delete()
        except Exception:
            pass
    finally:
        if driver is not None:
            driver.terminate()
            driver.wait(timeout=30)
        if app.poll() is None:
            app.terminate()
        check(app.wait(timeout=30) == 0, "the release program ends with 0")


def main():
    work = tempfile.mkdtemp(prefix="elvarin-window-")
    env = dict(os.environ)
    for k in ["ELVARIN_DATA_DIR", "WEBKIT_INSPECTOR_SERVER"]:
        env.pop(k, None)
    env.update(ELVARIN_DATA_DIR=os.path.join(work, "data"), HOME=os.path.join(work, "home"),
               XDG_DATA_HOME=os.path.join(work, "xdg-data"), XDG_CACHE_HOME=os.path.join(work, "xdg-cache"),
               XDG_CONFIG_HOME=os.path.join(work, "xdg-config"), XDG_RUNTIME_DIR=os.path.join(work, "runtime"))
    os.makedirs(env["HOME"])
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    # No update check reaches the network from a test.
    for d in ["data", "other"]:
        os.makedirs(os.path.join(work, d), mode=0o700)
        with open(os.path.join(work, d, "settings.json"), "w") as f:
            f.write('{"version": 1, "auto_update_check": false}\n')
    # A keyring of the test's own, on the session bus the caller made, unlocked with a password.
    keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"], env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    keyring.stdin.write(b"window-test")
    keyring.stdin.close()
    time.sleep(1)
    if RELEASE:
        release_takes_no_options(work, env)
    inspector, driver_port = free_port(), free_port()
    app_env = dict(env, WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector}")
    app = subprocess.Popen([ELVARIN, "--automation"], env=app_env, cwd=work, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
    driver = None
    session = None
    try:
        time.sleep(1)
        driver = subprocess.Popen(["WebKitWebDriver", f"--port={driver_port}", f"--target=127.0.0.1:{inspector}"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        session = wait_for(lambda: Session(f"http://127.0.0.1:{driver_port}", {"webkitgtk:browserOptions": {}}),
                           "a WebDriver session")
        if session is None:
            return
        s = session
        # The page loads from the program's own scheme and reaches the real bridge.
        ready(s, "welcome", 90)
        check(s.call("GET", "/url") == "elvarin://app/index.html", "page address")
        check(s.call("GET", "/title") == "Elvarin", "page title")
        state = s.invoke("get_state")["ok"]
        check(state["lock"] == "setup" and state["platform"] == "linux", f"get_state: {state}")
        check(s.invoke("Get_state") == {"error": "Something went wrong."}, "unknown command")
        csp = s.async_script(
            "const done = arguments[0];"
            "fetch('style.css').then(r => done(r.headers.get('content-security-policy')), e => done('error ' + e));")
        check(csp is not None and csp.startswith("default-src 'self'; script-src 'self';"), f"policy header: {csp}")
        # The view stays on its own pages and opens no windows.
        s.script("window.location.href = 'https://example.com/';")
        time.sleep(0.5)
        check(s.call("GET", "/url") == "elvarin://app/index.html", "navigation away is refused")
        check(s.script("return window.open('elvarin://app/index.html') === null"), "no new windows")
        # Through the page: welcome, set-up, a new vault, its Emergency Kit, then lock and unlock.
        press(s, button(s, "Continue"), "setup")
        press(s, button(s, "Create a vault"), "vault-create")
        boxes = s.script("return Array.from(document.querySelectorAll('input.master-pw')).map(e => e.id)")
        for box in boxes:
            s.type(s.find("#" + box), PASSWORD)
        s.click(s.find("label.check input"))
        wait_for(lambda: s.script("return !document.querySelector('.page .row.end button.primary').disabled"),
                 "the rating lets Create my vault go")
        press(s, button(s, "Create my vault"), "kit")
        # The print dialog of the web view is not opened under the test; the rest is the page's own.
        s.script("window.print = function () {};")
        s.click(button(s, "Print my Emergency Kit"))
        wait_for(lambda: s.script("return !document.querySelector('label.check input').disabled"), "kit printed")
        s.click(s.find("label.check input"))
        press(s, button(s, "Continue"), "browser-step")
        press(s, button(s, "Skip for now"), "logins")
        check(s.invoke("get_state")["ok"]["lock"] == "unlocked", "unlocked after create")
        press(s, s.find(".nav-lock"), "locked")
        check(s.invoke("get_state")["ok"]["lock"] == "locked", "locked")
        if SHOT:
            with open(SHOT, "wb") as f:
                f.write(base64.b64decode(s.screenshot()))
        s.type(s.find("input[type=password]"), PASSWORD)
        press(s, button(s, "Unlock"), "logins")
        check(s.invoke("get_state")["ok"]["lock"] == "unlocked", "unlocked again")
        # A second start with the same data folder hands over to the first and ends with 0.
        second = subprocess.run([ELVARIN], env=env, cwd=work, capture_output=True, timeout=60)
        check(second.returncode == 0, f"second start: {second.returncode} {second.stderr[-500:]!r}")
        check(len(s.windows()) == 1, "one window after the second start")
        check(app.poll() is None, "the first program still runs")
        # Without the session bus a second start cannot hand over, but the data folder's lock still
        # keeps it from running beside the first: it says so and ends with 0, and the first
        # program's socket stays where it was.
        runtime = env["XDG_RUNTIME_DIR"]
        sockets = {n: os.stat(os.path.join(runtime, n)).st_ino for n in os.listdir(runtime) if n.startswith("elvarin-v1-")}
        busless = subprocess.run([ELVARIN], env=dict(env, DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(work, "no-bus")),
                                 cwd=work, capture_output=True, timeout=60)
        check(busless.returncode == 0 and b"Elvarin is already running with this data folder." in busless.stderr,
              f"a start beside the first without a bus: {busless.returncode} {busless.stderr[-500:]!r}")
        check(len(sockets) == 1 and sockets == {n: os.stat(os.path.join(runtime, n)).st_ino for n in os.listdir(runtime)
                                                 if n.startswith("elvarin-v1-")}, "the first program's socket kept")
        check(app.poll() is None and len(s.windows()) == 1, "the first program runs on, with one window")
        # Another data folder is another instance.
        other_env = dict(env, ELVARIN_DATA_DIR=os.path.join(work, "other"))
        other = subprocess.Popen([ELVARIN], env=other_env, cwd=work, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        # Its socket appears once its window is up and its start-up has run (a fixed pause is
        # too short for a sanitizer build on a busy machine).
        wait_for(lambda: other.poll() is not None or
                 len([n for n in os.listdir(runtime) if n.startswith("elvarin-v1-")]) >= 2,
                 "the second instance's socket", timeout=90)
        check(other.poll() is None, "a second data folder opens its own window")
        other.terminate()
        check(other.wait(timeout=30) == 0, "a terminated window ends with 0")
        # Closing the window ends the program with status 0.
        s.close_window()
        try:
            code = app.wait(timeout=30)
        except subprocess.TimeoutExpired:
            code = None
        if code != 0 and code is not None:
            print(app.stderr.read().decode(errors="replace")[-4000:])
        check(code == 0, f"closing the window ends the program with 0, got {code}")
        # Without a session bus it still starts, as an independent instance, and says so.
        lone_env = dict(env, DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(work, "no-bus"))
        lone = subprocess.Popen([ELVARIN], env=lone_env, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # Its stderr is read as it comes, so that a slow start on a busy machine is waited for.
        said = []
        reader = threading.Thread(target=lambda: said.extend(iter(lone.stderr.readline, b"")), daemon=True)
        reader.start()
        wait_for(lambda: b"no session bus" in b"".join(said), "the start without a session bus", timeout=60)
        time.sleep(1)
        check(lone.poll() is None, "starts without a session bus")
        lone.terminate()
        lone.wait(timeout=30)
        reader.join(timeout=30)
        err = b"".join(said)
        check(b"no session bus" in err, f"says so without a session bus: {err[-300:]!r}")
        # Nothing was written to the working folder; web data went to the XDG folders.
        check(sorted(os.listdir(work)).count("data") == 1, "data folder made")
        check(os.path.isdir(os.path.join(work, "xdg-data")), "web view data in XDG_DATA_HOME")
        stray = [n for n in os.listdir(work) if n not in {"data", "home", "xdg-data", "xdg-cache", "xdg-config",
                                                          "other", "no-bus", "runtime", "release", "release-runtime"}]
        check(stray == [], f"nothing else in the working folder: {stray}")
    except Exception:
        failures.append(traceback.format_exc())
        print(failures[-1])
    finally:
        if session is not None:
            session.delete()
        if driver is not None:
            driver.terminate()
            driver.wait(timeout=30)
        if app.poll() is None:
            app.terminate()
            app.wait(timeout=30)
        keyring.terminate()
        keyring.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


main()
if failures:
    print(f"{len(failures)} failures")
    sys.exit(1)
print("ok")
