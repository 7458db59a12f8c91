#!/bin/bash
# Makes the peer key of the listing tests with rnp; the result is checked
# in, run this again only to renew it (needs rnp):
#   tests/data/keylist/make-peer-fixtures.sh
# rnp-dsa-elg.pub: a DSA-2048 key with an ElGamal-2048 subkey that never
#   expires, so that listings of it stay the same from year to year.
set -euo pipefail
cd "$(dirname "$0")"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
printf '16\n2048\n2048\n' | rnpkeys --homedir "$T" --generate-key --expert --expiration 0 \
  --userid "Dora DSA <dora@example.org>" --password "" >/dev/null
rnpkeys --homedir "$T" --export-key --output "$T/dora.asc" dora@example.org
rnp --dearmor --output rnp-dsa-elg.pub "$T/dora.asc"
