#!/usr/bin/env python3
"""A stand-in must go as soon as the real function lands: inside one static
library the linker would otherwise take whichever object it meets first.
Fails when k27/standins.cc defines a symbol that another k27 object defines."""
import glob, os, subprocess, sys

build = os.environ["ORVIX_BUILD"]
objdir = os.path.join(build, "CMakeFiles", "orvix_k27.dir", "k27")
objs = glob.glob(os.path.join(objdir, "*.o"))
standin = [o for o in objs if os.path.basename(o).startswith("standins.")]
if not standin:
    sys.exit(0)

def defined(obj):
    out = subprocess.run(["nm", "--defined-only", obj], capture_output=True, text=True, check=True).stdout
    return {f.split()[2] for f in out.splitlines() if len(f.split()) == 3 and f.split()[1] in "TWDRB"}

mine = defined(standin[0])
clash = {}
for o in objs:
    if o in standin:
        continue
    for sym in mine & defined(o):
        clash.setdefault(sym, []).append(os.path.basename(o))
for sym, where in sorted(clash.items()):
    name = subprocess.run(["c++filt", sym], capture_output=True, text=True).stdout.strip()
    print(f"stand-in {name} is also defined in {', '.join(where)}")
sys.exit(1 if clash else 0)
