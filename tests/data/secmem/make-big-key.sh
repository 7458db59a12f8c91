#!/bin/bash
# Makes big-rsa4096.sec, the key of the secure-pool tests: an unprotected
# RSA-4096 key with ten RSA-4096 subkeys (one from the parameter file, nine
# from addkey sessions of their own), made by ovx itself and exported with
# --export-secret-keys. The result is checked in; run this again only to
# renew it, with the build folder of a working ovx:
#   tests/data/secmem/make-big-key.sh build
set -euo pipefail
OVX=$(realpath "${1:?usage: make-big-key.sh BUILD_DIR}")/ovx
cd "$(dirname "$0")"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
chmod 700 "$T"
run() { "$OVX" --homedir "$T" --no-options --batch --no-tty --quick-random "$@"; }
run --gen-key <<'PARAMS'
Key-Type: RSA
Key-Length: 4096
Subkey-Type: RSA
Subkey-Length: 4096
Name-Real: Big Keys
Name-Email: big@example.org
%no-protection
%commit
PARAMS
for _ in $(seq 9); do
  # RSA, encrypt only, 4096 bits, no expiry.
  printf 'addkey\n6\n4096\n0\nsave\n' | run --command-fd 0 --edit-key big@example.org
done
run --export-secret-keys big@example.org > big-rsa4096.sec
