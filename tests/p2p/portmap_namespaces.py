"""Port mapping through a gateway in a network namespace of its own: our node (NAT on, a lease of
4 seconds) asks by UPnP IGD, or by NAT-PMP where the gateway offers no UPnP; the mapping is
renewed before the lease runs out, the mapped address is reported among the node's addresses,
and the mapping is removed when the node closes."""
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
gateway = os.path.join(os.path.dirname(__file__), "fake_gateway.py")
EXTERNAL = "10.215.0.1"  # the gateway's outside address, on no link at all


def reader(proc, q):
    for line in proc.stdout:
        try:
            q.put(json.loads(line))
        except ValueError:
            pass


def wait_for(q, pred, what, seconds=15):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            m = q.get(timeout=0.2)
        except queue.Empty:
            continue
        if pred(m):
            return m
    raise SystemExit(f"FAIL: timed out waiting for {what}")


def case(ns, name, gw_args, port_offset):
    gw = ns.popen("gw", ["python3", gateway, "--lan", "10.214.0.1", "--external", EXTERNAL,
                         "--port-offset", str(port_offset), *gw_args],
                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    qg, qn = queue.Queue(), queue.Queue()
    threading.Thread(target=reader, args=(gw, qg), daemon=True).start()
    node = None
    try:
        wait_for(qg, lambda m: m.get("ready"), "the gateway")
        node = ns.popen("lan", [peer_bin, "--listen", "/ip4/0.0.0.0/tcp/0", "--nat", "--lease-seconds", "4"],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        threading.Thread(target=reader, args=(node, qn), daemon=True).start()
        start = wait_for(qn, lambda m: "id" in m, "the node")
        port = int(next(a for a in start["addrs"] if a.startswith("/ip4/10.214.0.2/tcp/")).rsplit("/", 1)[1])
        if name == "upnp":
            first = wait_for(qg, lambda m: m.get("upnp") == "add", "the mapping request")
            assert (first["proto"], first["ext"], first["internal"], first["client"], first["lease"]) == \
                ("TCP", port, port, "10.214.0.2", 4), first
            mapped = f"/ip4/{EXTERNAL}/tcp/{port}"
        else:
            first = wait_for(qg, lambda m: m.get("natpmp") == "tcp", "the mapping request")
            assert (first["internal"], first["lifetime"]) == (port, 4), first
            mapped = f"/ip4/{EXTERNAL}/tcp/{port + port_offset}"
        print(f"ok - {name}: the node asked for its port {port} with a 4-second lease")

        deadline = time.time() + 5
        while True:
            node.stdin.write("addrs\n")
            node.stdin.flush()
            got = wait_for(qn, lambda m: "addrs" in m and "id" not in m, "the addresses")
            if mapped in got["addrs"]:
                break
            if time.time() > deadline:
                raise SystemExit(f"FAIL: {mapped} not among {got['addrs']}")
            time.sleep(0.2)
        print(f"ok - {name}: the mapped address {mapped} is reported")

        key = "upnp" if name == "upnp" else "natpmp"
        again = wait_for(qg, lambda m: m.get(key) in ("add", "tcp") and m.get("t", 0) > first["t"] + 1, "a renewal", 6)
        assert again["t"] - first["t"] < 4, (first, again)
        print(f"ok - {name}: renewed after {again['t'] - first['t']:.1f} s, before the lease ran out")

        node.stdin.write("close\n")
        node.stdin.flush()
        if name == "upnp":
            gone = wait_for(qg, lambda m: m.get("upnp") == "delete", "the removal")
            assert (gone["proto"], gone["ext"]) == ("TCP", port), gone
        else:
            wait_for(qg, lambda m: m.get("natpmp") == "tcp" and m["lifetime"] == 0, "the removal")
        print(f"ok - {name}: the mapping is removed when the node closes")
    finally:
        for p in (node, gw):
            if p is None:
                continue
            try:
                p.stdin.close()
            except OSError:
                pass
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()


with Namespaces("nat", ["gw", "lan"]) as ns:
    ns.link("gw", "lan0", "10.214.0.1/24", "lan", "eth0", "10.214.0.2/24")
    ns.exec("lan", "ip", "route", "add", "default", "via", "10.214.0.1")
    ns.exec("gw", "ip", "route", "add", "224.0.0.0/4", "dev", "lan0")
    case(ns, "upnp", ["--upnp", "--natpmp"], 0)
    case(ns, "natpmp", ["--natpmp"], 1000)
    print("1 passed, 0 failed")
