#!/usr/bin/env python3
"""Speaks the browser protocol to a peer program the way a browser does, and checks the reply
bytes with Python's own JSON encoder (compact, members sorted, only the required escapes, no
final line break).

usage: protocol_wire.py PEER_PROGRAM
"""
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from native_messaging import browser_json, canonical, frame, unframe  # noqa: E402

PEER = sys.argv[1]
CHROME = "chrome-extension://kcdjahkmimbgpfncdmgofeljopjaeiaj/"
FIREFOX = "extension@elvarin.app"
failures = []


def run(data, *args):
    p = subprocess.run([PEER, *args], input=data, stdout=subprocess.PIPE, timeout=60)
    if p.returncode != 0:
        failures.append(f"peer exited with {p.returncode}")
    return unframe(p.stdout, failures)


def error(id_, code, message):
    return {"v": 1, "id": id_, "ok": False, "error": {"code": code, "message": message}}


BAD = "The request was not valid."
VERSION = "The Elvarin app and extension versions don't match. Please update both."
NOT_ALLOWED = "This extension isn't allowed to use Elvarin."
EXACT_NULL_ID = b'{"error":{"code":"bad_request","message":"The request was not valid."},"id":null,"ok":false,"v":1}'

EMPTY = {
    "type": "", "entry_id": "", "field": "", "origin": "", "allow_related": False, "username": "",
    "password": "", "update": False, "rp_id": "", "rp_name": "", "user_id": "", "user_name": "",
    "user_display_name": "", "challenge": "", "passkey_id": "", "vault_id": "", "pub_key_algs": [],
    "allow_ids": [], "exclude_ids": [],
}


def ok(id_, **fields):
    result = dict(EMPTY)
    result.update(fields)
    return {"v": 1, "id": id_, "ok": True, "result": result}


TRICKY = 'p"\\/\b\f\n\r\t\x01\x1f\x7f<script>&amp;é€😀\u2028\u2029'

# (what, request bytes, expected reply object or exact bytes)
cases = [
    ("status", browser_json({"v": 1, "id": "s1", "type": "status"}), ok("s1", type="status")),
    ("no id, exact bytes", browser_json({"v": 1, "type": "status"}), EXACT_NULL_ID),
    ("id of 65 bytes", browser_json({"v": 1, "id": "a" * 65, "type": "status"}), EXACT_NULL_ID),
    ("not json", b"hello", EXACT_NULL_ID),
    ("empty frame", b"", EXACT_NULL_ID),
    ("array", b"[1,2]", EXACT_NULL_ID),
    ("version 2", browser_json({"v": 2, "id": "a", "type": "status"}), error("a", "unsupported_version", VERSION)),
    ("version 2 without id", browser_json({"v": 2, "type": "status"}), error(None, "unsupported_version", VERSION)),
    ("version as text", browser_json({"v": "1", "id": "a", "type": "status"}), error("a", "bad_request", BAD)),
    ("version 1.0", b'{"v":1.0,"id":"a","type":"status"}', error("a", "bad_request", BAD)),
    ("extra member", browser_json({"type": "status", "v": 1, "id": "a", "origin": "https://example.com"}),
     error("a", "bad_request", BAD)),
    ("id twice", b'{"v":1,"id":"one","id":"two","type":"open_app"}', ok("two", type="open_app")),
    ("get_fill",
     browser_json({"id": "f", "type": "get_fill", "v": 1, "entry_id": "e.1:2", "origin": "https://login.example.com/"}),
     ok("f", type="get_fill", entry_id="e.1:2", origin="https://login.example.com/")),
    ("get_fill allow_related null",
     browser_json({"v": 1, "id": "f", "type": "get_fill", "entry_id": "e", "origin": "https://example.com",
                   "allow_related": None}),
     error("f", "bad_request", BAD)),
    ("copy notes",
     browser_json({"v": 1, "id": "c", "type": "copy", "entry_id": "e", "field": "notes", "origin": "https://example.com"}),
     error("c", "bad_request", BAD)),
    ("copy",
     browser_json({"v": 1, "id": "c", "type": "copy", "entry_id": "e", "field": "username",
                   "origin": "http://[::1]:8080", "allow_related": True}),
     ok("c", type="copy", entry_id="e", field="username", origin="http://[::1]:8080", allow_related=True)),
    ("origin not canonical",
     browser_json({"v": 1, "id": "m", "type": "list_matches", "origin": "https://EXAMPLE.com"}),
     error("m", "bad_request", BAD)),
    ("save_login keeps spaces and odd characters",
     browser_json({"v": 1, "id": "sv", "type": "save_login", "origin": "https://example.com",
                   "username": "  ann  ", "password": TRICKY, "update": True}),
     ok("sv", type="save_login", origin="https://example.com", username="  ann  ", password=TRICKY, update=True)),
    ("save_login blank username",
     browser_json({"v": 1, "id": "sv", "type": "save_login", "origin": "https://example.com",
                   "username": " \u3000 ", "password": "p"}),
     error("sv", "bad_request", BAD)),
    ("create_passkey",
     browser_json({"v": 1, "id": "cp", "type": "create_passkey", "origin": "https://example.com",
                   "rp_id": "r" * 254, "rp_name": 5, "user_id": "dXNlcg", "user_name": "ann",
                   "user_display_name": "Ann", "challenge": "Y2g", "pub_key_algs": [-7, -257],
                   "exclude_ids": ["Zm9v"], "vault_id": "a/b"}),
     ok("cp", type="create_passkey", origin="https://example.com", user_id="dXNlcg", user_name="ann",
        user_display_name="Ann", challenge="Y2g", pub_key_algs=[-7, -257], exclude_ids=["Zm9v"], vault_id="a/b")),
    ("create_passkey 17 algorithms",
     browser_json({"v": 1, "id": "cp", "type": "create_passkey", "origin": "https://example.com",
                   "user_id": "dQ", "challenge": "Yw", "pub_key_algs": list(range(17))}),
     error("cp", "bad_request", BAD)),
    ("assert_passkey",
     browser_json({"v": 1, "id": "ap", "type": "assert_passkey", "origin": "https://example.com",
                   "rp_id": "example.com", "challenge": "Yw", "allow_ids": ["a", "b"], "passkey_id": "pk1"}),
     ok("ap", type="assert_passkey", origin="https://example.com", rp_id="example.com", challenge="Yw",
        allow_ids=["a", "b"], passkey_id="pk1")),
]

# A request of exactly 8192 bytes is read.
padded = browser_json({"v": 1, "id": "big", "type": "status"})
padded = padded[:-1] + b" " * (8192 - len(padded)) + b"}"
assert len(padded) == 8192
cases.append(("8192 bytes", padded, ok("big", type="status")))

stream = b"".join(frame(c[1]) for c in cases)
replies = run(stream)
if len(replies) != len(cases):
    failures.append(f"{len(replies)} replies to {len(cases)} requests")
for (what, _, want), got in zip(cases, replies):
    want_bytes = want if isinstance(want, bytes) else canonical(want)
    if got != want_bytes:
        failures.append(f"{what}:\n  got  {got!r}\n  want {want_bytes!r}")
    if got.endswith(b"\n"):
        failures.append(f"{what}: reply ends with a line break")

# Framing errors end the exchange: one reply at most.
status = frame(browser_json({"v": 1, "id": "s", "type": "status"}))
framing = [
    ("length 8193", struct.pack("<I", 8193) + b" " * 8193 + status, [EXACT_NULL_ID]),
    ("end inside the length", status + b"\x05\x00", [canonical(ok("s", type="status"))]),
    ("nothing at all", b"", []),
    ("end inside the payload", status + struct.pack("<I", 10) + b'{"v":', [canonical(ok("s", type="status")), EXACT_NULL_ID]),
]
for what, data, want in framing:
    got = run(data)
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def envelope(caller, request, **extra):
    env = {"v": 1, "caller": caller, "request": request}
    env.update(extra)
    return browser_json(env)


chrome = {"browser": "chrome", "extension": CHROME}
firefox = {"browser": "firefox", "extension": FIREFOX}
stranger = {"browser": "chrome", "extension": "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"}
matches = {"v": 1, "id": "lm", "type": "list_matches", "origin": "https://example.com"}
env_cases = [
    ("chrome", envelope(chrome, matches), ok("lm", type="list_matches", origin="https://example.com", caller=chrome)),
    ("firefox", envelope(firefox, matches), ok("lm", type="list_matches", origin="https://example.com", caller=firefox)),
    ("stranger", envelope(stranger, matches), error("lm", "not_allowed", NOT_ALLOWED)),
    ("stranger, bad request", envelope(stranger, {"v": 1, "id": "x", "type": "get_fill"}), error("x", "bad_request", BAD)),
    ("no version", browser_json({"caller": chrome, "request": matches}), error(None, "unsupported_version", VERSION)),
    ("edge", envelope({"browser": "edge", "extension": "x"}, matches), EXACT_NULL_ID),
    ("extra caller member", envelope({**chrome, "pid": 1}, matches), EXACT_NULL_ID),
    ("extra member", envelope(chrome, matches, pid=1), EXACT_NULL_ID),
    ("empty frame", b"", EXACT_NULL_ID),
]
replies = run(b"".join(frame(c[1]) for c in env_cases), "envelope")
if len(replies) != len(env_cases):
    failures.append(f"{len(replies)} replies to {len(env_cases)} envelopes")
for (what, _, want), got in zip(env_cases, replies):
    want_bytes = want if isinstance(want, bytes) else canonical(want)
    if got != want_bytes:
        failures.append(f"envelope {what}:\n  got  {got!r}\n  want {want_bytes!r}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"{len(cases)} requests, {len(framing)} framing cases, {len(env_cases)} envelopes: replies as expected")
