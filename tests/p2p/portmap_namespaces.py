"""Port mapping through a gateway in a network namespace of its own: our node (NAT on, a lease of
4 seconds, listening on TCP and on QUIC) asks by UPnP IGD, or by NAT-PMP where the gateway offers
no UPnP, for its TCP port and its UDP port; the mappings are renewed before the lease runs out,
the mapped addresses are reported among the node's addresses, and the mappings are removed when
the node closes."""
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
        node = ns.popen("lan", [peer_bin, "--listen", "/ip4/0.0.0.0/tcp/0", "--listen", "/ip4/0.0.0.0/udp/0/quic-v1",
                                "--nat", "--lease-seconds", "4"],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        threading.Thread(target=reader, args=(node, qn), daemon=True).start()
        start = wait_for(qn, lambda m: "id" in m, "the node")
        ports = {}
        for proto, prefix in (("TCP", "/ip4/10.214.0.2/tcp/"), ("UDP", "/ip4/10.214.0.2/udp/")):
            text = next(a for a in start["addrs"] if a.startswith(prefix))
            ports[proto] = int(text[len(prefix):].split("/")[0])

        def requests(pred, what):
            got = {}
            while len(got) < 2:
                m = wait_for(qg, pred, what)
                got[m.get("proto") or m.get("natpmp").upper()] = m
            return got

        if name == "upnp":
            first = requests(lambda m: m.get("upnp") == "add", "the mapping requests")
            for proto, port in ports.items():
                m = first[proto]
                assert (m["ext"], m["internal"], m["client"], m["lease"]) == (port, port, "10.214.0.2", 4), m
            offset = 0
        else:
            first = requests(lambda m: m.get("natpmp") in ("tcp", "udp") and m["lifetime"] > 0, "the mapping requests")
            for proto, port in ports.items():
                assert (first[proto]["internal"], first[proto]["lifetime"]) == (port, 4), first[proto]
            offset = port_offset
        mapped = [f"/ip4/{EXTERNAL}/tcp/{ports['TCP'] + offset}", f"/ip4/{EXTERNAL}/udp/{ports['UDP'] + offset}/quic-v1"]
        print(f"ok - {name}: the node asked for its TCP port {ports['TCP']} and UDP port {ports['UDP']} with a 4-second lease")

        deadline = time.time() + 5
        while True:
            node.stdin.write("addrs\n")
            node.stdin.flush()
            got = wait_for(qn, lambda m: "addrs" in m and "id" not in m, "the addresses")
            if all(a in got["addrs"] for a in mapped):
                break
            if time.time() > deadline:
                raise SystemExit(f"FAIL: {mapped} not among {got['addrs']}")
            time.sleep(0.2)
        print(f"ok - {name}: the mapped addresses {' and '.join(mapped)} are reported")

        key = "upnp" if name == "upnp" else "natpmp"
        t0 = first["TCP"]["t"]
        again = wait_for(qg, lambda m: m.get(key) in ("add", "tcp") and m.get("t", 0) > t0 + 1, "a renewal", 6)
        assert again["t"] - t0 < 4, (first, again)
        print(f"ok - {name}: renewed after {again['t'] - t0:.1f} s, before the lease ran out")

        node.stdin.write("close\n")
        node.stdin.flush()
        if name == "upnp":
            gone = requests(lambda m: m.get("upnp") == "delete", "the removals")
            for proto, port in ports.items():
                assert gone[proto]["ext"] == port, gone
        else:
            requests(lambda m: m.get("natpmp") in ("tcp", "udp") and m["lifetime"] == 0, "the removals")
        print(f"ok - {name}: the mappings are removed when the node closes")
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
