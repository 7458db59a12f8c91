#!/bin/bash
# Makes the keys of the keyserver fixtures with sq (RSA 3072):
#   alice.asc / alice.pgp  armored and binary; the binary form holds a run of
#                          more than 1024 bytes without a line feed
#   bob.asc / bob.pgp      another key, for answers that substitute a key
#   mallory.pgp            a secret key (binary, without a password) that a
#                          hostile server plants in its answers
# Run it in this folder; the request and reply fixtures name these keys'
# fingerprints, so regenerate them too (tests/keyserver/make_replies.py).
set -euo pipefail
cd "$(dirname "$0")"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

longest_run() {  # longest run of bytes without 0x0a in a file
  python3 -c 'import sys; print(max(len(r) for r in open(sys.argv[1], "rb").read().split(b"\n")))' "$1"
}

gen() {  # name, user ID
  sq key generate --cipher-suite rsa3k --userid "$2" --export "$T/$1.key" 2>/dev/null
  sq key extract-cert --output "$T/$1.asc" "$T/$1.key" 2>/dev/null
  sq dearmor --output "$T/$1.pgp" "$T/$1.asc" 2>/dev/null
}

while :; do
  gen alice "Alice Example <alice@example.test>"
  (( $(longest_run "$T/alice.pgp") > 1024 )) && break
  rm -f "$T"/alice.*
done
gen bob "Bob Example <bob@example.test>"
sq key generate --cipher-suite rsa3k --userid "Mallory Example <mallory@example.test>" --export "$T/mallory.key" 2>/dev/null
sq dearmor --output "$T/mallory.pgp" "$T/mallory.key" 2>/dev/null
cp "$T/alice.asc" "$T/alice.pgp" "$T/bob.asc" "$T/bob.pgp" "$T/mallory.pgp" .
