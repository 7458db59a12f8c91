#!/bin/bash
# Makes the keys of the encryption and signing tests with the independent
# peers sq and rnp. The results are checked in; run this again only to
# renew them (it needs sq and rnp):
#   tests/data/sign/make-fixtures.sh
# Every key is unprotected and never expires; NAME.pub is the certificate,
# NAME.sec the secret key (both binary, so they serve as keyrings).
#   alice, bob  sq RSA-3072 with signing and encryption subkeys; sq keys
#               prefer AES-256 and announce the MDC
#   dave        rnp DSA-2048 (q of 256 bits) with an ElGamal-2048 subkey
#   erin        rnp RSA-2048 (the benchmark's key)
#   test        rnp RSA-2048 whose user ID says "(insecure!)"
# keys.txt lists "NAME FINGERPRINT" of every primary key.
set -euo pipefail
cd "$(dirname "$0")"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
rm -f ./*.pub ./*.sec keys.txt

for who in alice bob; do
  Who="$(tr a-z A-Z <<<"${who:0:1}")${who:1}"
  sq key generate --cipher-suite rsa3k --expires never --userid "$Who <$who@example.org>" --export "$T/$who.tsk"
  sq dearmor -o "$who.sec" "$T/$who.tsk"
  sq key extract-cert --binary -o "$who.pub" "$who.sec"
done

rnp_key() {  # name, user ID, rnpkeys answers (algorithm and sizes) or "" for RSA-2048
  local mail="$1@example.org"
  mkdir -p "$T/$1"
  if [[ -n $3 ]]; then
    printf "$3" | rnpkeys --homedir "$T/$1" --generate-key --expert --userid "$2" --password "" \
      --expiration 0 >/dev/null
  else
    rnpkeys --homedir "$T/$1" --generate-key --numbits 2048 --userid "$2" --password "" --expiration 0 >/dev/null
  fi
  rnpkeys --homedir "$T/$1" --export-key --output "$T/$1.pub" "$mail"
  rnp --dearmor --output "$1.pub" "$T/$1.pub"
  rnpkeys --homedir "$T/$1" --export-key --secret --output "$T/$1.sec" "$mail"
  rnp --dearmor --output "$1.sec" "$T/$1.sec"
  chmod 644 "$1.pub" "$1.sec"
}
rnp_key dave "Dave <dave@example.org>" '16\n2048\n2048\n'
rnp_key erin "Erin <erin@example.org>" ""
rnp_key test "Test (insecure!) <test@example.org>" ""

for f in alice bob dave erin test; do
  sq inspect "$f.pub" 2>/dev/null | sed -n 's/^ *Fingerprint: \([0-9A-F]*\)$/\1/p' | head -1 | sed "s/^/$f /"
done > keys.txt
