#!/bin/bash
# Makes the peer-made key material of the import tests; the results are
# checked in, run this again only to renew them (needs sq, rnp and node
# with OpenPGP.js; OPENPGP_MODULE names its openpgp.mjs):
#   OPENPGP_MODULE=.../openpgp.mjs tests/data/import/make-peer-fixtures.sh
# sq.tsk, sq.pgp: an RSA-3072 key of sq, secret and public.
# sq-uid.pgp: the same certificate with a second user ID added by sq.
# sq-rev.pgp: a revocation certificate of that key made by sq.
# sq-ecc.pgp, sq-ecc.tsk: a Curve25519 key of sq (an algorithm we lack),
#   public and secret.
# rnp.pgp, rnp.sec: an RSA-2048 key with an RSA subkey made by rnp.
# ojs.pgp, ojs.sec, ojs-rev.pgp: an RSA-2048 key of OpenPGP.js, public and
#   secret (unprotected), and its revocation.
# peer-keys.txt: "NAME FINGERPRINT" of each peer key.
set -euo pipefail
rm -f sq.tsk sq.pgp sq-uid.pgp sq-rev.pgp sq-ecc.pgp sq-ecc.tsk rnp.pgp rnp.sec ojs.pgp ojs.sec ojs-rev.pgp
cd "$(dirname "$0")"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

sq key generate --cipher-suite rsa3k --expires never --userid "Sally <sally@example.org>" --export "$T/sq.tsk"
sq dearmor -o sq.tsk "$T/sq.tsk"
sq key extract-cert --binary -o sq.pgp sq.tsk
sq key userid add --userid "Sally Two <two@example.org>" sq.tsk -o "$T/sq2.tsk"
sq key extract-cert --binary -o sq-uid.pgp "$T/sq2.tsk"
sq revoke certificate --certificate sq.tsk --binary retired "moved on" > sq-rev.pgp
sq key generate --expires never --userid "Eve ECC <eve@example.org>" --export "$T/ecc.tsk"
sq key extract-cert --binary -o sq-ecc.pgp "$T/ecc.tsk"
sq dearmor -o sq-ecc.tsk "$T/ecc.tsk"

mkdir -p "$T/rnp"
rnpkeys --homedir "$T/rnp" --generate-key --numbits 2048 --expiration 0 --userid "Rita <rita@example.org>" \
  --password "" >/dev/null
rnpkeys --homedir "$T/rnp" --export-key --output "$T/rnp.asc" rita@example.org
rnp --dearmor --output rnp.pgp "$T/rnp.asc"
rnpkeys --homedir "$T/rnp" --export-key --secret --output "$T/rnp-sec.asc" rita@example.org
rnp --dearmor --output rnp.sec "$T/rnp-sec.asc"
chmod 644 rnp.pgp rnp.sec

node --input-type=module - <<'JS'
import { writeFileSync } from 'fs';
const openpgp = await import(process.env.OPENPGP_MODULE);
const { publicKey, privateKey, revocationCertificate } = await openpgp.generateKey({
  type: 'rsa', rsaBits: 2048, userIDs: [{ name: 'Olga', email: 'olga@example.org' }], format: 'binary' });
writeFileSync('ojs.pgp', publicKey);
writeFileSync('ojs.sec', privateKey);
writeFileSync('ojs-rev.pgp', (await openpgp.unarmor(revocationCertificate)).data);
JS

for f in sq rnp ojs sq-ecc; do
  printf '%s %s\n' "$f" "$(sq inspect "$f.pgp" | sed -n 's/^ *Fingerprint: //p' | head -1)"
done > peer-keys.txt
