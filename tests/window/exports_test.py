#!/usr/bin/env python3
"""The desktop program carries none of the functions that WebKitGTK's libraries export: the
dynamic linker would bind WebKit's and JavaScriptCore's own calls of those functions (the C++
library's shared_ptr release, string building...) to the program's copies, compiled with the
program's options.

usage: exports_test.py PROGRAM...
"""
import re
import subprocess
import sys


def defined(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    return {line.split()[-1] for line in out.splitlines() if line.strip()}


failures = 0
for program in sys.argv[1:]:
    libs = re.findall(r"=> (\S*lib(?:webkit2gtk|javascriptcoregtk)-[^ ]*\.so[^ ]*)",
                      subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout)
    if len(libs) < 2:
        print(f"FAIL: {program} links no WebKitGTK libraries: {libs}")
        failures += 1
        continue
    theirs = set().union(*(defined(lib) for lib in libs))
    shared = sorted(defined(program) & theirs)
    if shared:
        names = subprocess.run(["c++filt"], input="\n".join(shared), capture_output=True, text=True).stdout
        print(f"FAIL: {program} exports {len(shared)} of WebKit's functions:\n{names}")
        failures += 1
sys.exit(1 if failures else 0)
