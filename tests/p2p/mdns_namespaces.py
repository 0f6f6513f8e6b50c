"""Local discovery in two network namespaces joined by a veth pair: our node (mDNS on) and a
js-libp2p peer with mDNS under the same service name must find each other with their addresses
on the link, and our node must then reach the js peer at the address it found."""
import base64
import hashlib
import json
import os
import queue
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from netns import Namespaces  # noqa: E402

peer_bin = sys.argv[1]
js_peer = os.path.join(os.path.dirname(__file__), "js_mdns_peer.mjs")


def device_id(ed25519: bytes) -> str:
    digest = hashlib.sha256(b"elvarin device id v1\x00" + ed25519).digest()[:15]
    return base64.b32encode(digest).decode().lower()


def reader(proc, q):
    for line in proc.stdout:
        try:
            q.put(json.loads(line))
        except ValueError:
            pass


def wait_for(q, pred, what, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            m = q.get(timeout=0.2)
        except queue.Empty:
            continue
        if pred(m):
            return m
    raise SystemExit(f"FAIL: timed out waiting for {what}")


with Namespaces("mdns", ["a", "b"]) as ns:
    ns.link("a", "va", "10.213.0.1/24", "b", "vb", "10.213.0.2/24")
    for short, ifname in (("a", "va"), ("b", "vb")):
        ns.exec(short, "ip", "route", "add", "224.0.0.0/4", "dev", ifname)

    ours = ns.popen("a", [peer_bin, "--listen", "/ip4/0.0.0.0/tcp/0", "--mdns", "--mdns-interval-ms", "1000"],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    js = ns.popen("b", ["node", js_peer], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    qo, qj = queue.Queue(), queue.Queue()
    threading.Thread(target=reader, args=(ours, qo), daemon=True).start()
    threading.Thread(target=reader, args=(js, qj), daemon=True).start()
    try:
        start = wait_for(qo, lambda m: "id" in m, "our node to start")
        js_start = wait_for(qj, lambda m: "id" in m, "the js peer to start")
        js_device = device_id(bytes.fromhex(js_start["ed25519"]))

        found = wait_for(qo, lambda m: m.get("found") == js_device, "our node to find the js peer")
        assert any(a.startswith("/ip4/10.213.0.2/tcp/") for a in found["addrs"]), found
        print("ok - our node found the js peer at", found["addrs"])

        seen = wait_for(qj, lambda m: m.get("found") == start["id"], "the js peer to find our node")
        assert any(a.startswith("/ip4/10.213.0.1/tcp/") for a in seen["addrs"]), seen
        assert not any(a.startswith("/ip4/127.") for a in seen["addrs"]), seen
        print("ok - the js peer found our node at", seen["addrs"])

        addr = next(a for a in found["addrs"] if a.startswith("/ip4/10.213.0.2/tcp/"))
        ours.stdin.write(f"dial {js_start['id']} {addr}\n")
        ours.stdin.flush()
        # The js peer serves no sync protocol: the connection must succeed and the stream be refused.
        d = wait_for(qo, lambda m: "dial" in m, "our dial to the found address")
        assert "protocols not supported" in d.get("message", ""), d
        print("ok - our node reached the js peer at the address it found")
        print("1 passed, 0 failed")
    finally:
        for p in (ours, js):
            try:
                p.stdin.close()
            except OSError:
                pass
        for p in (ours, js):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
