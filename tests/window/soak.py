#!/usr/bin/env python3
"""A long session of the real window, for hunting crashes: sets up a vault through the page, then,
until the time is up, presses "Back up now", opens the sync and backup sections, inspects a file
to import, locks and unlocks, copies and lists, with pauses of up to a quarter of a minute between
(WebKit drops what it keeps for the page's messages after ten quiet seconds). The program runs
with core dumps on; when it ends by itself the script says how, keeps its folder (with any core
file) and ends with 1. Not a ctest case: it runs for as long as it is told.

usage: xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- \
         python3 soak.py ELVARIN_FOR_TESTS --minutes 20 [--seed N] [--work DIR] [--wrap CMD]
"""
import argparse
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import free_port, wait_for  # noqa: E402
from webdriver import Session, WebDriverError  # noqa: E402

_args = argparse.ArgumentParser()
_args.add_argument("program")
_args.add_argument("--minutes", type=float, default=20)
_args.add_argument("--seed", type=int, default=None)
_args.add_argument("--work")
_args.add_argument("--wrap", default="", help="a command the program runs under (e.g. 'taskset -c 4,5')")
_args = _args.parse_args()
ELVARIN = os.path.abspath(_args.program)
PASSWORD = "correct horse battery staple"
SEED = _args.seed if _args.seed is not None else int(time.time())
rng = random.Random(SEED)
counts = {}


def log(*what):
    print(time.strftime("%H:%M:%S"), *what, flush=True)


class Died(Exception):
    pass


def ready(s, screen, timeout=60):
    return wait_for(lambda: s.script("return document.documentElement.dataset.ready") == screen, "screen " + screen,
                    timeout)


def button(s, text, timeout=30):
    found = wait_for(lambda: s.script(
        "return Array.from(document.querySelectorAll('button')).some(b => b.textContent.trim() === arguments[0]"
        " && !b.disabled)", text), "button " + text, timeout)
    if not found:
        raise RuntimeError("no button " + text)
    ref = s.script(
        "return Array.from(document.querySelectorAll('button')).find(b => b.textContent.trim() === arguments[0])", text)
    return next(iter(ref.values()))


def setup(s):
    ready(s, "welcome", 120)
    s.click(button(s, "Continue"))
    ready(s, "setup")
    s.click(button(s, "Create a vault"))
    ready(s, "vault-create")
    for box in s.script("return Array.from(document.querySelectorAll('input.master-pw')).map(e => e.id)"):
        s.type(s.find("#" + box), PASSWORD)
    s.click(s.find("label.check input"))
    wait_for(lambda: s.script("return !document.querySelector('.page .row.end button.primary').disabled"), "rating")
    s.click(button(s, "Create my vault"))
    ready(s, "kit", 120)
    s.script("window.print = function () {};")
    s.click(button(s, "Print my Emergency Kit"))
    wait_for(lambda: s.script("return !document.querySelector('label.check input').disabled"), "kit printed")
    s.click(s.find("label.check input"))
    s.click(button(s, "Continue"))
    ready(s, "browser-step")
    s.click(button(s, "Skip for now"))
    ready(s, "logins")


def unlocked(s):
    return s.invoke("get_state")["ok"]["lock"] == "unlocked"


def ensure_unlocked(s):
    if not unlocked(s):
        r = s.invoke("vault_unlock", {"password": PASSWORD, "remember": False, "allowPrompt": False})
        if "error" in r:
            raise RuntimeError("unlock: " + r["error"])


# ---- The actions ------------------------------------------------------------------------------

def ui_backup(s, work):
    ensure_unlocked(s)
    s.script("go({ name: 'settings', section: 'backup' })")
    ready(s, "settings")
    s.click(button(s, "Back up now"))
    wait_for(lambda: "Backup saved" in (s.script("return document.getElementById('toast').textContent") or ""),
             "the backup's toast", 60)


def invoke_backup(s, work):
    ensure_unlocked(s)
    r = s.invoke("backup_now")
    if "error" in r:
        log("backup_now:", r["error"])


def ui_sync(s, work):
    ensure_unlocked(s)
    s.script("go({ name: 'settings', section: 'sync' })")
    ready(s, "settings")
    for _ in range(rng.randint(1, 5)):
        s.invoke("sync_view")
        time.sleep(rng.uniform(0.2, 2))


def import_file(s, work):
    ensure_unlocked(s)
    r = s.invoke("inspect_file", {"path": os.path.join(work, "import.csv")})
    if "error" in r:
        log("inspect_file:", r["error"])
    s.invoke("cancel_pending")


def lock_cycle(s, work):
    ensure_unlocked(s)
    if rng.random() < 0.5:
        s.click(s.find(".nav-lock"))
        ready(s, "locked")
        s.type(s.find("input[type=password]"), PASSWORD)
        s.click(button(s, "Unlock"))
        ready(s, "logins", 120)
    else:
        s.invoke("lock")
        time.sleep(rng.uniform(0, 1))
        ensure_unlocked(s)


def burst(s, work):
    # Many calls at once, as the page makes when it redraws.
    names = ["get_state", "list_entries", "sync_view", "lock_info", "backup_folder_suggestions", "sharing_view"]
    picked = [rng.choice(names) for _ in range(rng.randint(5, 40))]
    s.async_script(
        "const done = arguments[arguments.length - 1];"
        "Promise.allSettled(arguments[0].map(n => window.elvarin.invoke(n, {}))).then(r => done(r.length));", picked)


def copy(s, work):
    ensure_unlocked(s)
    r = s.invoke("generate_password", {"kind": "password"})
    if "ok" in r:
        s.invoke("copy_generated", {"password": r["ok"]})


def demo(s, work):
    ensure_unlocked(s)
    s.invoke("add_demo_logins")
    s.script("go({ name: 'home' })")


def home(s, work):
    ensure_unlocked(s)
    s.script("go({ name: 'home' })")


ACTIONS = [(ui_backup, 6), (invoke_backup, 3), (ui_sync, 4), (import_file, 3), (lock_cycle, 3), (burst, 4),
           (copy, 2), (demo, 1), (home, 2)]


def pause():
    # Mostly short, often past WebKit's ten quiet seconds.
    r = rng.random()
    if r < 0.45:
        return rng.uniform(0, 1.5)
    if r < 0.7:
        return rng.uniform(2, 9)
    return rng.uniform(9.5, 15)


def main():
    work = _args.work or tempfile.mkdtemp(prefix="elvarin-soak-")
    os.makedirs(work, exist_ok=True)
    env = dict(os.environ)
    for k in ["ELVARIN_DATA_DIR", "WEBKIT_INSPECTOR_SERVER"]:
        env.pop(k, None)
    env.update(ELVARIN_DATA_DIR=os.path.join(work, "data"), HOME=os.path.join(work, "home"),
               XDG_DATA_HOME=os.path.join(work, "xdg-data"), XDG_CACHE_HOME=os.path.join(work, "xdg-cache"),
               XDG_CONFIG_HOME=os.path.join(work, "xdg-config"), XDG_RUNTIME_DIR=os.path.join(work, "runtime"))
    for d in ["home", "runtime", "data", "backups"]:
        os.makedirs(os.path.join(work, d), mode=0o700, exist_ok=True)
    with open(os.path.join(work, "data", "settings.json"), "w") as f:
        f.write('{"version": 1, "auto_update_check": false}\n')
    with open(os.path.join(work, "import.csv"), "w") as f:
        f.write("name,url,username,password\n")
        for i in range(50):
            f.write(f"Site {i},https://site{i}.example/,user{i},pw-{i}-secret\n")
    keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"], env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    keyring.stdin.write(b"soak")
    keyring.stdin.close()
    time.sleep(1)
    inspector, driver_port = free_port(), free_port()
    app_env = dict(env, WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector}")
    errlog = open(os.path.join(work, "program.stderr"), "wb")

    def cores():
        resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    app = subprocess.Popen(_args.wrap.split() + [ELVARIN, "--automation"], env=app_env, cwd=work,
                           stdout=subprocess.DEVNULL, stderr=errlog, preexec_fn=cores)
    driver = None
    session = None
    status = 0
    start = time.time()
    log(f"seed {SEED}, work {work}, program pid {app.pid}")
    try:
        time.sleep(1)
        driver = subprocess.Popen(["WebKitWebDriver", f"--port={driver_port}", f"--target=127.0.0.1:{inspector}"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        s = session = wait_for(lambda: Session(f"http://127.0.0.1:{driver_port}", {"webkitgtk:browserOptions": {}}),
                               "a WebDriver session", 120)
        setup(s)
        r = s.invoke("set_backup_folder", {"path": os.path.join(work, "backups"), "create": True})
        log("backup folder:", r)
        end = start + _args.minutes * 60
        weights = [w for _, w in ACTIONS]
        shown = time.time()
        while time.time() < end:
            if time.time() - shown > 300:
                shown = time.time()
                log(f"{(shown - start) / 60:.0f} min: {counts}")
            fn = rng.choices([a for a, _ in ACTIONS], weights)[0]
            if app.poll() is not None:
                raise Died()
            try:
                fn(s, work)
                counts[fn.__name__] = counts.get(fn.__name__, 0) + 1
            except (WebDriverError, RuntimeError, OSError, KeyError, TypeError) as e:
                if app.poll() is not None:
                    raise Died() from None
                counts["errors"] = counts.get("errors", 0) + 1
                log(f"{fn.__name__}: {str(e)[:300]}")
                s.script("go({ name: 'home' })") if app.poll() is None else None
            wait = pause()
            until = time.time() + wait
            while time.time() < until:
                if app.poll() is not None:
                    raise Died()
                time.sleep(0.1)
        log(f"ran {(time.time() - start) / 60:.1f} min without a crash: {counts}")
    except Died:
        status = 1
        log(f"THE PROGRAM ENDED after {(time.time() - start) / 60:.1f} min with {app.returncode}: {counts}")
    except Exception:
        status = 1
        log(traceback.format_exc())
        if app.poll() is not None:
            log(f"the program ended with {app.returncode}")
    finally:
        if session is not None and app.poll() is None:
            session.delete()
        if driver is not None:
            driver.terminate()
            driver.wait(timeout=30)
        if app.poll() is None:
            app.terminate()
            try:
                app.wait(timeout=60)
            except subprocess.TimeoutExpired:
                app.kill()
        keyring.terminate()
        keyring.wait(timeout=30)
        errlog.close()
        with open(os.path.join(work, "program.stderr"), "rb") as f:
            tail = f.read()[-3000:].decode(errors="replace")
        if tail.strip():
            log("the program's stderr ends:\n" + tail)
        if status == 0 and not _args.work:
            shutil.rmtree(work, ignore_errors=True)
        else:
            log("kept", work, [n for n in os.listdir(work) if n.startswith("core")])
    return status


sys.exit(main())
