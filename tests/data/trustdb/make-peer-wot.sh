#!/bin/bash
# Makes the web of trust of the peer check (peer-wot.pgp, peer-keys.txt)
# with sq: five RSA keys, certifications among them and one trust signature
# limited to a domain, as README.md describes. The results are checked in;
# run this again only to renew them (it needs sq):
#   tests/data/trustdb/make-peer-wot.sh
set -euo pipefail
cd "$(dirname "$0")"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export SQ_HOME="$T/sq"

gen() {  # name, user IDs...
  local name=$1
  shift
  local args=()
  for u in "$@"; do
    args+=(--userid "$u")
  done
  sq key generate --cipher-suite rsa3k --expires never "${args[@]}" --export "$T/$name.key" 2>/dev/null
  sq key extract-cert --binary -o "$T/$name.cert" "$T/$name.key"
}

gen u "Peer Ultimate <u@example.org>"
gen a "Peer Marginal A <a@example.org>"
gen b "Peer Marginal B <b@example.org>"
gen t "Peer Introducer <t@example.org>"
gen d "Dee <d@example.com>" "Dee <d@example.net>"

certify() {  # certifier, certificate, user ID, extra options...
  local by=$1 cert=$2 uid=$3
  shift 3
  sq certify --binary --expires never "$@" "$T/$by.key" "$T/$cert.cert" "$uid" >"$T/$cert.new"
  mv "$T/$cert.new" "$T/$cert.cert"
}

certify u a "Peer Marginal A <a@example.org>"
certify u b "Peer Marginal B <b@example.org>"
certify u t "Peer Introducer <t@example.org>" --depth 1 --amount 120 --regex '<[^>]+[@.]example\.com>$'
certify t d "Dee <d@example.com>"
certify t d "Dee <d@example.net>"
certify a d "Dee <d@example.net>"
certify b d "Dee <d@example.net>"

cat "$T"/{u,a,b,t,d}.cert >peer-wot.pgp
: >peer-keys.txt
for n in u a b t d; do
  fpr=$(sq inspect "$T/$n.cert" 2>/dev/null | awk '/Fingerprint:/ {print $2; exit}')
  echo "$(echo "$n" | tr a-z A-Z) $fpr" >>peer-keys.txt
done
