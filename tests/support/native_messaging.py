"""Native messaging as a browser speaks it, for the tests that play the browser: JSON as
Python writes it and the 32-bit little-endian length prefix of every message."""
import json
import struct


def canonical(obj):
    """Compact, members sorted, only the required escapes: what our replies must be."""
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def browser_json(obj):
    """What a browser's JSON.stringify writes: members in the order given, compact."""
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def frame(payload):
    return struct.pack("<I", len(payload)) + payload


def unframe(out, failures):
    """The messages in out; anything that is not whole messages is added to failures."""
    replies = []
    while out:
        if len(out) < 4:
            failures.append(f"stray bytes after the last reply: {out!r}")
            break
        (n,) = struct.unpack("<I", out[:4])
        if len(out) < 4 + n:
            failures.append("reply shorter than its length prefix")
            break
        replies.append(out[4 : 4 + n])
        out = out[4 + n :]
    return replies
