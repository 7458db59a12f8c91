#!/bin/bash
# Makes the armor and compression fixtures of this folder with the
# independent peers sq and rnp, using the keys of ../packets. The results are
# checked in; run this again only to renew them (it needs sq and rnp):
#   tests/data/armor/make-fixtures.sh
set -euo pipefail
cd "$(dirname "$0")"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
KEYS=../packets

# ---- Texts to clear-sign: dash lines, "From ", trailing white space, CR LF --
# sq 0.27 keeps trailing blanks before a CR when it hashes CR LF text, so only
# the LF text has them.
printf '%s\n' 'Hello, clear-signed world.' '- a line that starts with a dash' \
  '-----BEGIN PGP PUBLIC KEY BLOCK-----' 'From the start of a line' 'trailing blanks   ' \
  "a tab at the end	" '' '   ' 'last line' > dashes.txt
printf 'first line\r\nsecond line\r\n\r\n-dash\r\nno line end at the end' > crlf.txt

# ---- sq: clear-signed texts, and compressed data inside encryption ---------
for t in dashes crlf; do
  sq sign --cleartext-signature --signer-key $KEYS/sq-rsa.tsk -o sq-$t.asc $t.txt
done
head -c 6000 /dev/urandom | base64 > "$T/payload.txt"
cp "$T/payload.txt" compressed-payload.txt
for z in zip zlib bzip2; do
  sq encrypt --binary --compression $z --recipient-cert $KEYS/sq-rsa.cert -o "$T/enc.$z" compressed-payload.txt
  sq packet decrypt --binary --recipient-key $KEYS/sq-rsa.tsk -o sq-$z.bin "$T/enc.$z"
done

# ---- rnp: clear-signed texts and compressed signed messages -----------------
mkdir -p "$T/rnp"
rnpkeys --homedir "$T/rnp" --import $KEYS/rnp-rsa.sec >/dev/null
for t in dashes crlf; do
  rnp --homedir "$T/rnp" --clearsign -u erin@example.org --password epass --hash SHA256 \
    --output rnp-$t.asc $t.txt
done
for z in zip zlib bzip; do
  rnp --homedir "$T/rnp" --sign -u erin@example.org --password epass --$z -z 9 \
    --output rnp-$z.bin compressed-payload.txt
done
