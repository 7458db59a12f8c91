#!/bin/bash
# Makes the peer keyrings used by the packet writer's round-trip tests:
#   sq-rsa.key / sq-rsa.cert     sq: RSA-3072 primary with a direct-key
#                                signature, two user IDs (one of 308 bytes,
#                                longer than a one-byte length), signing and
#                                encryption subkeys; the key unprotected
#   rnp-dsa-elg.sec / .pub       rnp: DSA-1024 + ElGamal-1024, protected
#                                (iterated and salted S2K, AES-256, SHA-1 check)
#   rnp-rsa.sec / .pub           rnp: RSA-2048 + RSA subkey, protected
# Both peers write new-format headers. Run it in this directory; the keys
# differ on every run, so the tests read them rather than pin their bytes.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

long="$(python3 -c 'print("Long Name " * 29 + "<long@example.org>")')"
sq key generate --cipher-suite rsa3k --cannot-authenticate \
  --userid "<alice@example.org>" --userid "$long" \
  --export "$work/sq.key" --rev-cert "$work/sq.rev"
cp "$work/sq.key" sq-rsa.key
sq key extract-cert --output sq-rsa.cert sq-rsa.key

gen_rnp() {  # name, answers for the expert prompts
  local home="$work/$1"
  mkdir -p "$home"
  printf '%b' "$2" | rnpkeys --homedir "$home" --generate-key --expert \
    --userid "$1 <$1@example.org>" --password pw --notty >/dev/null
  cp "$home/secring.gpg" "$1.sec"
  cp "$home/pubring.gpg" "$1.pub"
}
gen_rnp rnp-dsa-elg '16\n1024\n'
gen_rnp rnp-rsa '1\n2048\n'
