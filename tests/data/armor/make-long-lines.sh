#!/bin/bash
# Makes the clear-signed texts with long lines of this folder with the
# independent peers sq and rnp, using the keys of ../packets (the other
# fixtures of this folder come from make-fixtures.sh). The results are
# checked in; run this again only to renew them (it needs sq, rnp and
# python3):
#   tests/data/armor/make-long-lines.sh
# long-lines.txt holds lines longer than the armor reader's 20000-byte read
# pieces: one of 30016 bytes, runs of blanks across a piece boundary inside
# a line and at its end, a line of 25000 blanks before its text, and a dash
# line after them.
set -euo pipefail
cd "$(dirname "$0")"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
KEYS=../packets

python3 - <<'PY'
import random
r = random.Random(33)
words = "".join(r.choice("abcdefghijklmnopqrstuvwxyz     ") for _ in range(30015))
lines = [
    "A short line before the long ones",
    "x" + words,
    "a" * 19990 + " " * 20 + "b" * 10,
    "c" * 19995 + " " * 30,
    " " * 25000 + "x",
    "- a line that starts with a dash",
    "the last line",
]
with open("long-lines.txt", "w") as f:
    f.write("\n".join(lines) + "\n")
PY

sq sign --cleartext-signature --signer-key $KEYS/sq-rsa.tsk -o sq-long-lines.asc long-lines.txt
mkdir -p "$T/rnp"
rnpkeys --homedir "$T/rnp" --import $KEYS/rnp-rsa.sec >/dev/null
rnp --homedir "$T/rnp" --clearsign -u erin@example.org --password epass --hash SHA256 \
  --output rnp-long-lines.asc long-lines.txt
chmod 644 long-lines.txt sq-long-lines.asc rnp-long-lines.asc
