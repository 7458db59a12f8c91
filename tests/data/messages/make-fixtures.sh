#!/bin/bash
# Makes the public-key message fixtures of this folder with the independent
# peers sqop and rnp; the results are checked in, run this again only to
# renew them (it needs sqop, sq, rnp and python3):
#   tests/data/messages/make-fixtures.sh
# Keys: frank.pub and frank.sec, an RSA-2048 key with an RSA subkey made by
# rnp (passphrase "fpass"); the sq RSA key (Alice, unprotected) and the rnp
# DSA key with its ElGamal subkey (Dave, "dpass") of tests/data/packets.
# Messages (text.txt is the signed or encrypted text):
#   sqop-encsign.pgp     sqop encrypt --sign-with, to and by Alice
#   rnp-elg-signed.pgp   rnp -e -s, to Dave's ElGamal subkey, signed by his DSA key
#   rnp-clearsign.asc    rnp --clearsign by Frank, SHA-512
#   rnp-dsa-detached.sig rnp -s --detach by Dave, RIPEMD-160
#   rnp-two-rcpt.pgp     rnp -e to Alice and Frank
#   anonymous.pgp        rnp -e to Frank, the recipient's key ID then zeroed
#                        (a hidden recipient, RFC 4880, 5.1)
set -euo pipefail
cd "$(dirname "$0")"
P=../packets
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
R="$T/rnp"
mkdir -p "$R"

printf 'Signed and encrypted by the peers.\nA line with trailing blanks   \n-- and one starting with dashes\n' > text.txt

rnpkeys --homedir "$R" --generate-key --numbits 2048 --userid "Frank <frank@example.org>" --password fpass >/dev/null
rnpkeys --homedir "$R" --export-key --output "$T/frank.pub" frank@example.org
rnp --dearmor --output frank.pub "$T/frank.pub" --overwrite
rnpkeys --homedir "$R" --export-key --secret --output "$T/frank.sec" frank@example.org
rnp --dearmor --output frank.sec "$T/frank.sec" --overwrite
rnpkeys --homedir "$R" --import "$P/sq-rsa.cert" >/dev/null
rnpkeys --homedir "$R" --import "$P/rnp-dsa.sec" >/dev/null

sqop encrypt --no-armor --sign-with "$P/sq-rsa.tsk" "$P/sq-rsa.cert" < text.txt > sqop-encsign.pgp
rnp --homedir "$R" -e -s -r dave@example.org -u dave@example.org --password dpass text.txt \
  --output rnp-elg-signed.pgp --overwrite
rnp --homedir "$R" --clearsign -u frank@example.org --hash SHA512 --password fpass text.txt \
  --output rnp-clearsign.asc --overwrite
rnp --homedir "$R" -s --detach -u dave@example.org --hash RIPEMD160 --password dpass text.txt \
  --output rnp-dsa-detached.sig --overwrite
rnp --homedir "$R" -e -r alice@example.org -r frank@example.org text.txt --output rnp-two-rcpt.pgp --overwrite
rnp --homedir "$R" -e -r frank@example.org text.txt --output "$T/frank.pgp" --overwrite

python3 - "$T/frank.pgp" <<'PY'
import sys
msg = bytearray(open(sys.argv[1], "rb").read())
# The first packet is the public-key session-key packet; its body starts
# with the version byte and the recipient's key ID.
ctb = msg[0]
if ctb & 0x40:  # new format
    first = msg[1]
    hdr = 2 if first < 192 else 3 if first < 224 else 6
else:
    hdr = 1 + (1, 2, 4)[ctb & 3]
assert (ctb & 0x40 and ctb & 0x3F == 1) or (not ctb & 0x40 and (ctb >> 2) & 0xF == 1)
msg[hdr + 1:hdr + 9] = bytes(8)
open("anonymous.pgp", "wb").write(msg)
PY
chmod 644 ./*.pgp ./*.asc ./*.sig ./*.pub ./*.sec
