#!/bin/bash
# The demo: what the suite can do so far, run in a fresh temporary home.
# ovx runs what exists of it; the algorithm layer is driven through the test
# drivers; the benchmarks run briefly.
set -euo pipefail
build=${1:-build}
tools=$build/tests/tools
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export ORVIX_TEST_HOME=$home
ovx_bin=$(cd "$build" && pwd)/ovx
ovx() { "$ovx_bin" --homedir "$home" "$@"; }
echo "Orvix demo in $home"

message="$home/message.txt"
printf 'Orvix: an OpenPGP suite.\n' >"$message"

echo "== generate an RSA key pair with an encryption subkey (ovx --batch --gen-key PARAMFILE)"
cat >"$home/keyparams" <<'EOF'
Key-Type: RSA
Key-Length: 2048
Subkey-Type: RSA
Subkey-Length: 2048
Subkey-Usage: encrypt
Name-Real: Demo User
Name-Email: demo@example.org
Expire-Date: 1y
Passphrase: demo key passphrase
Handle: demo key
EOF
ovx --batch --status-fd 1 --gen-key "$home/keyparams" | grep -v PROGRESS
ovx --batch --export-ownertrust

echo "== ovx --version"
ovx --version

echo "== every digest of the message (ovx --print-md '*')"
(cd "$home" && ovx --print-md '*' message.txt)
echo "== the same for scripts (--with-colons)"
(cd "$home" && ovx --with-colons --print-md '*' message.txt)

echo "== 48 strong random bytes in radix-64 (ovx --armor --gen-random 1 48)"
ovx --armor --gen-random 1 48

echo "== a 128-bit prime, with its progress as status lines (--status-fd 1)"
ovx --status-fd 1 --gen-prime 1 128

echo "== supported algorithms for scripts (ovx --with-colons --list-config)"
ovx --with-colons --list-config

echo "== encrypt the message with a passphrase (ovx -c), list it and decrypt it (ovx -d)"
pass='demo passphrase'
printf '%s\n' "$pass" | ovx --batch --passphrase-fd 0 --cipher-algo AES -o "$home/message.txt.ovx" -c "$message"
printf '%s\n' "$pass" | ovx --batch --passphrase-fd 0 --list-packets "$home/message.txt.ovx" 2>&1
printf '%s\n' "$pass" | ovx --batch --status-fd 1 --passphrase-fd 0 -o "$home/message.out" -d "$home/message.txt.ovx"
cmp "$message" "$home/message.out" && echo "decrypted text matches: $(cat "$home/message.out")"

echo "== keys placed in the home: Alice's and Bob's RSA keys, made by sq (tests/data/sign)"
keys=$(dirname "$0")/data/sign
cat "$keys/alice.pub" "$keys/bob.pub" >"$home/pubring.ovx"
cat "$keys/alice.sec" "$keys/bob.sec" >"$home/secring.ovx"
chmod 600 "$home/pubring.ovx" "$home/secring.ovx"
# The keys are nobody's in this home's web of trust: they are taken as they are.
peers=(--batch --trust-model always --digest-algo SHA256)

echo "== Alice signs the message and encrypts it to Bob (ovx -se), armored"
ovx "${peers[@]}" --status-fd 1 -u alice -r bob -a -o "$home/for-bob.asc" -se "$message"
head -3 "$home/for-bob.asc"
echo "== Bob decrypts it and checks Alice's signature (ovx -d)"
ovx "${peers[@]}" --status-fd 1 -o "$home/from-alice.txt" -d "$home/for-bob.asc" 2>/dev/null |
  grep -E 'ENC_TO|DECRYPTION_OKAY|GOODMDC|GOODSIG|VALIDSIG'
cmp "$message" "$home/from-alice.txt" && echo "decrypted text matches: $(cat "$home/from-alice.txt")"

echo "== a detached signature (ovx -b) checked with ovx --verify"
ovx "${peers[@]}" -u bob -o "$home/message.sig" -b "$message"
ovx "${peers[@]}" --status-fd 1 --verify "$home/message.sig" "$message" 2>/dev/null | grep -E 'GOODSIG|VALIDSIG'
echo "== clear-signed text (ovx --clearsign)"
ovx "${peers[@]}" -u alice -o "$home/message.asc" --clearsign "$message"
cat "$home/message.asc"
ovx "${peers[@]}" --status-fd 1 --verify "$home/message.asc" 2>/dev/null | grep GOODSIG

echo "== a command that is not built yet fails cleanly"
if ovx --batch --import "$message"; then
  echo "unexpected success" >&2
  exit 1
else
  echo "exit status $?"
fi

echo "== list keys placed in the keyring, for people and for scripts, and export one armored"
data=$(dirname "$0")/data
cat "$data/keylist/rnp-dsa-elg.pub" "$data/keydb/peer-revoked-uid.pgp" >"$home/pubring.ovx"
ovx --batch --fingerprint --list-keys
ovx --batch --with-colons --list-keys 2>/dev/null
ovx --batch --armor -o "$home/dora.asc" --export dora@example.org
head -4 "$home/dora.asc"

echo "== a random AES-256 key (seed file kept in the home directory)"
key=$("$tools/randbytes" 1 32 | od -An -v -tx1 | tr -d ' \n')
iv=$("$tools/randbytes" 0 16 | od -An -v -tx1 | tr -d ' \n')
echo "key $key"

echo "== encrypt and decrypt with AES-256 in CFB mode"
"$tools/cipher-tool" -a AES256 -m cfb -k "$key" -i "$iv" <"$message" >"$home/message.enc"
od -An -tx1 "$home/message.enc" | head -2
"$tools/cipher-tool" -a AES256 -m cfb -k "$key" -i "$iv" -d <"$home/message.enc" >"$home/message.dec"
cmp "$message" "$home/message.dec" && echo "decrypted text matches: $(cat "$home/message.dec")"

if [ -x "$tools/pk-tool" ]; then
  echo "== generate a 1024-bit RSA key"
  "$tools/pk-tool" gen rsa 1024 | cut -c1-72
fi

if command -v sqop >/dev/null; then
  echo "== start-up of ovx --version beside sqop version"
  python3 "$(dirname "$0")/../bench/startup_ratio.py" "$build" --runs 50
fi

for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  ORVIX_BENCH_IOBUF_MB=64 TMPDIR=$home "$b" --benchmark_min_time=0.05
done
