#!/bin/bash
# Makes the peer fixtures of the packet-splitter tests with sq 0.27 and
# rnp 0.16 (binary, dearmored). Run it from anywhere; it rewrites the files
# beside it. Keys and signatures differ on every run, the framing does not.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home
mkdir -p "$HOME" "$work/rnp"
cd "$work"

# 9000 bytes: more than 8383, so a definite length needs the five-byte form,
# and more than one 8192-byte chunk when a peer streams partial lengths.
python3 -c 'import random; random.seed(28); open("data.bin", "wb").write(random.randbytes(9000))'
python3 -c 'open("text.txt", "w").write("".join("line %d of a compressible text\n" % i for i in range(400)))'

# sq: an RSA key with two subkeys; its certificate; signed, encrypted and
# detached-signature messages (new-format headers, five-byte lengths).
sq key generate --cipher-suite rsa3k --userid "Alice <alice@example.org>" \
  --cannot-authenticate --expires never --export alice.key.asc
sq dearmor -o "$here/sq-alice.key" alice.key.asc
sq key extract-cert alice.key.asc | sq dearmor -o "$here/sq-alice.cert"
sq sign --binary --signer-key alice.key.asc -o "$here/sq-signed.msg" data.bin
sq sign --binary --detached --signer-key alice.key.asc -o "$here/sq-detached.sig" data.bin
sq encrypt --binary --recipient-cert "$here/sq-alice.cert" -o "$here/sq-encrypted.msg" data.bin

# rnp: a DSA key with an ElGamal subkey, public and secret, no passphrase;
# messages streamed from standard input (partial body lengths), one of them
# with a ZIP-compressed packet.
printf '16\n1024\n1024\n' | setsid rnpkeys --homedir rnp --generate-key --expert \
  --userid "Bob <bob@example.org>" --password "" >/dev/null
rnpkeys --homedir rnp --export-key --output bob.pub bob
rnpkeys --homedir rnp --export-key --secret --output bob.sec bob
sq dearmor -o "$here/rnp-bob.pub" bob.pub
sq dearmor -o "$here/rnp-bob.sec" bob.sec
rnp --homedir rnp --sign -u bob --password "" -z 0 --output - <data.bin >"$here/rnp-signed.msg"
rnp --homedir rnp --encrypt -r bob -z 0 --output - <data.bin >"$here/rnp-encrypted.msg"
rnp --homedir rnp --sign -u bob --password "" --zip -z 6 --output - <text.txt >"$here/rnp-zip-signed.msg"
