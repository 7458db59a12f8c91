#!/bin/bash
# Makes the peer-made keyrings of the key-database tests with sq; the
# results are checked in, run this again only to renew them (needs sq):
#   tests/data/keydb/make-peer-fixtures.sh
# peer-revoked-uid.pgp: an RSA key with two user IDs, the second revoked.
# peer-expired-sub.pgp: an RSA key that adopted an authentication subkey
#   which expired in 2023.
# The sq and rnp keys of tests/data/packets are used as they are.
set -euo pipefail
cd "$(dirname "$0")"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

sq key generate --cipher-suite rsa3k --expires never --userid "Grace <grace@example.org>" \
  --userid "Grace Old <grace@old.example>" --export "$T/grace.tsk"
sq revoke userid --certificate "$T/grace.tsk" --binary "Grace Old <grace@old.example>" retired \
  "moved on" > "$T/grace-rev.pgp"
sq keyring merge --binary -o "$T/grace.pgp" "$T/grace.tsk" "$T/grace-rev.pgp"
sq key extract-cert --binary -o peer-revoked-uid.pgp "$T/grace.pgp"

sq key generate --cipher-suite rsa3k --expires never --userid "Heidi <heidi@example.org>" --export "$T/heidi.tsk"
sq key generate --cipher-suite rsa3k --userid "old" --creation-time 20220101 --expires-in 1y --export "$T/old.tsk"
sub=$(sq inspect "$T/old.tsk" | sed -n 's/^ *Subkey: //p' | head -1)
sq key adopt --keyring "$T/old.tsk" --key "$sub" "$T/heidi.tsk" -o "$T/heidi2.tsk"
sq key extract-cert --binary -o peer-expired-sub.pgp "$T/heidi2.tsk"
