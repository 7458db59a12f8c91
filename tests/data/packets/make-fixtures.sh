#!/bin/bash
# Makes the packet fixtures of this folder with the independent peers sq and
# rnp, plus the worked example of RFC 4880, section 6.6. The results are
# checked in; run this again only to renew them (it needs sq, rnp and python3):
#   tests/data/packets/make-fixtures.sh
# It also records what the peers say about the keys (peer-fingerprints.txt):
# per key packet, in stream order, "FILE FINGERPRINT [KEYID]" (rnp also
# prints the key ID).
set -euo pipefail
cd "$(dirname "$0")"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/rnp"

# ---- sq: an RSA-3072 key with its subkeys, an ECC certificate, messages ----
sq key generate --cipher-suite rsa3k --userid "Alice <alice@example.org>" --export "$T/alice.tsk"
sq dearmor -o sq-rsa.tsk "$T/alice.tsk"
sq key extract-cert --binary -o sq-rsa.cert sq-rsa.tsk
sq key generate --cipher-suite cv25519 --userid "Carol <carol@example.org>" --export "$T/carol.tsk"
sq key extract-cert --binary -o sq-cv25519.cert "$T/carol.tsk"
printf 'A message signed and encrypted by sq.\n' > message.txt
sq sign --binary --signer-key sq-rsa.tsk -o sq-signed.msg message.txt
sq sign --binary --detached --signer-key sq-rsa.tsk -o sq-detached.sig message.txt
sq encrypt --binary --recipient-cert sq-rsa.cert -o sq-encrypted.msg message.txt

# ---- rnp: DSA with ElGamal, a protected RSA key, partial and SKESK -----------
printf '16\n1024\n1024\n' | rnpkeys --homedir "$T/rnp" --generate-key --expert \
  --userid "Dave <dave@example.org>" --password dpass >/dev/null
rnpkeys --homedir "$T/rnp" --export-key --output "$T/dave.pub" dave@example.org
rnp --dearmor --output rnp-dsa.pub "$T/dave.pub"
rnpkeys --homedir "$T/rnp" --export-key --secret --output "$T/dave.sec" dave@example.org
rnp --dearmor --output rnp-dsa.sec "$T/dave.sec"
rnpkeys --homedir "$T/rnp" --generate-key --numbits 1024 --userid "Erin <erin@example.org>" \
  --password epass >/dev/null
rnpkeys --homedir "$T/rnp" --export-key --secret --output "$T/erin.sec" erin@example.org
rnp --dearmor --output rnp-rsa.sec "$T/erin.sec"
# 9000 bytes from a pipe: rnp writes the literal packet with partial lengths.
head -c 9000 /dev/zero | tr '\0' 'p' | rnp --homedir "$T/rnp" -s -u dave@example.org -z 0 \
  --password dpass --hash SHA256 --output rnp-partial.msg
rnp --homedir "$T/rnp" -c --password secret --cipher AES256 -z 0 --output rnp-symmetric.msg message.txt

# ---- RFC 4880, 6.6: the armored example, decoded (its CRC is checked) --------
python3 - <<'PY'
import base64, zlib
body = base64.b64decode(
    "yDgBO22WxBHv7O8X7O/jygAEzol56iUKiXmV+XmpCtmpqQUKiQrFqclFqUDBovzS"
    "vBSFjNSiVHsuAA==")
def crc24(data):
    c = 0xB704CE
    for x in data:
        c ^= x << 16
        for _ in range(8):
            c <<= 1
            if c & 0x1000000:
                c ^= 0x1864CFB
    return c & 0xFFFFFF
assert base64.b64encode(crc24(body).to_bytes(3, "big")) == b"njUN"
open("rfc4880-6.6.bin", "wb").write(body)
# Its compressed packet (new format, 2-byte header, ZIP) holds a literal packet.
open("rfc4880-6.6-inner.bin", "wb").write(zlib.decompress(body[3:], -15))
PY

# ---- Old-format packets, made by hand ----------------------------------------
# A version-3 RSA key with a user ID, a version-3 certification in the
# 0x89 form, ring trust, a marker, a comment, and two literal packets, the
# last one of indeterminate length.
python3 - <<'PY'
def mpi(b):
    return (len(b) * 8 - (8 - b[0].bit_length())).to_bytes(2, "big") + b
def old(tag, body, lenbytes=1):
    form = {1: 0, 2: 1, 4: 2}[lenbytes]
    return bytes([0x80 | tag << 2 | form]) + len(body).to_bytes(lenbytes, "big") + body
n = bytes.fromhex("e3b5a5c1f0d2c3b4a59687788796a5b1")
e = bytes.fromhex("010001")
key = old(6, bytes([3]) + (0x30000000).to_bytes(4, "big") + (30).to_bytes(2, "big") + bytes([1]) + mpi(n) + mpi(e), 2)
uid = old(13, b"Old Timer <old@example.org>")
sig = old(2, bytes([3, 5, 0x10]) + (0x30000100).to_bytes(4, "big") + n[-8:] + bytes([1, 1]) + bytes.fromhex("beef")
          + mpi(bytes.fromhex("5ca1ab1e0ddba11c0ffee00ddeadbeef")), 2)
trust = old(12, bytes([0, 5]))
marker = old(10, b"PGP")
comment = bytes([0xC0 | 61, 13]) + b"made by hand\n"
lit = old(11, b"b\x04file" + (0x30000200).to_bytes(4, "big") + b"data")
rest = bytes([0x80 | 11 << 2 | 3]) + b"t\x00" + (0x30000300).to_bytes(4, "big") + b"the rest of the stream\n"
open("old-format.bin", "wb").write(key + uid + sig + trust + marker + comment + lit + rest)
PY

# ---- What the peers say about the keys ---------------------------------------
{
  for f in sq-rsa.tsk sq-rsa.cert sq-cv25519.cert; do
    sq inspect "$f" | sed -n 's/^ *\(Fingerprint\|Subkey\): \([0-9A-F]*\)$/\2/p' | sed "s/^/$f /"
  done
  for f in rnp-dsa.pub rnp-dsa.sec rnp-rsa.sec; do
    rnp --list-packets --grips "$f" | sed -n 's/^ *keyid: 0x\([0-9a-f]*\)$/\1/p;s/^ *fingerprint: 0x\([0-9a-f]*\)$/\1/p' \
      | tr a-f A-F | paste -d' ' - - | awk -v f="$f" '{print f, $2, $1}'
  done
} > peer-fingerprints.txt
