"""What the window tests share: the list of failures, a check that records one, a free port on
loopback and a wait that retries until a condition holds (WebDriver and socket errors count as
not yet)."""
import socket
import time

from webdriver import WebDriverError

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for(fn, what, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        try:
            value = fn()
            if value:
                return value
        except (WebDriverError, OSError):
            pass
        time.sleep(0.1)
    check(False, "timed out: " + what)
    return None
