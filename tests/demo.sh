#!/bin/bash
# The demo: ovx in a fresh temporary home, as a new user would use it.
# A key pair is generated, a message is signed and encrypted to it,
# decrypted and checked, signed detached and clear-signed and verified, and
# encrypted with a passphrase alone; the key is listed and exported, and a
# key made by another OpenPGP program is imported and used.
set -euo pipefail
build=${1:-build}
ovx_bin=$(cd "$build" && pwd)/ovx
data=$(cd "$(dirname "$0")/data" && pwd)
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
ovx() { "$ovx_bin" --homedir "$home" "$@"; }
step() { printf '\n== %s\n' "$*"; }
echo "Orvix demo in $home"

message="$home/message.txt"
printf 'Orvix: an OpenPGP suite.\n' >"$message"
pass='demo key passphrase'
# Prompts are answered by the options below: the demo needs no terminal.
batch=(--batch --passphrase "$pass")

step "ovx --version"
ovx --version | head -1

step "generate an RSA key pair with an encryption subkey (ovx --batch --gen-key PARAMFILE)"
cat >"$home/keyparams" <<EOF
Key-Type: RSA
Key-Length: 2048
Subkey-Type: RSA
Subkey-Length: 2048
Subkey-Usage: encrypt
Name-Real: Demo User
Name-Email: demo@example.org
Expire-Date: 1y
Passphrase: $pass
EOF
ovx --batch --status-fd 1 --gen-key "$home/keyparams" | grep -v PROGRESS

step "the new key, with its fingerprint (ovx --fingerprint --list-keys)"
ovx --batch --fingerprint --list-keys demo@example.org

step "sign the message and encrypt it to the key, armored (ovx -u demo -r demo -a -se)"
ovx "${batch[@]}" -u demo@example.org -r demo@example.org -a -o "$home/message.asc" -se "$message"
head -3 "$home/message.asc"

step "decrypt it and check the signature (ovx -d), with the status lines"
ovx "${batch[@]}" --status-fd 1 -o "$home/message.out" -d "$home/message.asc" 2>/dev/null |
  grep -E 'ENC_TO|DECRYPTION_OKAY|GOODMDC|GOODSIG|VALIDSIG|TRUST_'
cmp "$message" "$home/message.out" && echo "decrypted text matches: $(cat "$home/message.out")"

step "a detached signature (ovx -b) checked with ovx --verify"
ovx "${batch[@]}" -u demo@example.org -o "$home/message.sig" -b "$message"
ovx --batch --verify "$home/message.sig" "$message"

step "clear-signed text (ovx --clearsign) checked with ovx --verify"
ovx "${batch[@]}" -u demo@example.org -o "$home/clear.asc" --clearsign "$message"
cat "$home/clear.asc"
ovx --batch --verify "$home/clear.asc"

step "a changed message no longer verifies (exit status 1)"
printf 'Orvix: an OpenPGP suite!\n' >"$home/changed.txt"
if ovx --batch --verify "$home/message.sig" "$home/changed.txt"; then
  echo "unexpected success" >&2
  exit 1
else
  echo "exit status $?"
fi

step "encrypt with a passphrase alone (ovx -c) and decrypt (ovx -d)"
ovx --batch --passphrase 'another passphrase' --cipher-algo AES256 -o "$home/message.ovx" -c "$message"
ovx --batch --passphrase 'another passphrase' -o "$home/message.dec" -d "$home/message.ovx" 2>/dev/null
cmp "$message" "$home/message.dec" && echo "decrypted text matches: $(cat "$home/message.dec")"

step "export the public key, armored (ovx --armor --export)"
ovx --batch --armor -o "$home/demo.asc" --export demo@example.org
head -1 "$home/demo.asc"

step "import Alice's key, made by sq (ovx --import)"
ovx --batch --import "$data/sign/alice.pub"

step "all keys, for scripts (ovx --with-colons --list-keys)"
ovx --batch --with-colons --list-keys 2>/dev/null | grep -E '^(pub|uid)'

step "encrypt to Alice, whom nobody has certified: --trust-model always takes her key as it is"
ovx --batch --trust-model always -r alice -o "$home/for-alice.ovx" -e "$message"
echo "wrote $(wc -c <"$home/for-alice.ovx") bytes for Alice"
