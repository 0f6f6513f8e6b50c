"""Network namespaces that a test makes for itself: two or more namespaces joined by veth pairs,
each with its loopback up. Nothing is attached to the machine's own network."""
import os
import subprocess
import sys

SKIP = 77  # the exit status that CTest reads as a skipped test


def run(*args, check=True):
    return subprocess.run(args, check=check, capture_output=True, text=True)


class Namespaces:
    def __init__(self, tag, names):
        self.names = {n: f"elv-{tag}-{n}-{os.getpid()}" for n in names}
        self.made = []

    def __enter__(self):
        if os.geteuid() != 0:
            print("SKIP: network namespaces need root, which this run does not have")
            sys.exit(SKIP)
        for short, full in self.names.items():
            r = run("ip", "netns", "add", full, check=False)
            if r.returncode != 0:
                self.__exit__(None, None, None)
                print("SKIP: cannot make network namespaces here: " + r.stderr.strip())
                sys.exit(SKIP)
            self.made.append(full)
            self.exec(short, "ip", "link", "set", "lo", "up")
        return self

    def __exit__(self, *exc):
        for full in self.made:
            run("ip", "netns", "pids", full, check=False)
            pids = run("ip", "netns", "pids", full, check=False).stdout.split()
            for p in pids:
                run("kill", "-9", p, check=False)
            run("ip", "netns", "del", full, check=False)
        self.made = []

    def exec(self, short, *args, check=True):
        return run("ip", "netns", "exec", self.names[short], *args, check=check)

    def popen(self, short, args, **kw):
        return subprocess.Popen(["ip", "netns", "exec", self.names[short], *args], **kw)

    def link(self, a, a_if, a_addr, b, b_if, b_addr):
        """A veth pair from namespace a to namespace b with an address on each end."""
        self.exec(a, "ip", "link", "add", a_if, "type", "veth", "peer", "name", b_if, "netns", self.names[b])
        for ns, ifname, addr in ((a, a_if, a_addr), (b, b_if, b_addr)):
            self.exec(ns, "ip", "addr", "add", addr, "dev", ifname)
            self.exec(ns, "ip", "link", "set", ifname, "up")
