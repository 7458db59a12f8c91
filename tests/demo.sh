#!/bin/bash
# The demo: what the suite can do so far, run in a fresh temporary home.
# ovx itself does not exist yet; the demo drives the algorithm layer through
# the test drivers and then runs the benchmarks briefly.
set -euo pipefail
build=${1:-build}
tools=$build/tests/tools
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export ORVIX_TEST_HOME=$home
echo "Orvix demo in $home"

message="$home/message.txt"
printf 'Orvix: an OpenPGP suite.\n' >"$message"

echo "== digests of the message"
for algo in MD5 SHA1 RIPEMD160 SHA256 SHA512; do
  printf '%-10s %s\n' "$algo" "$("$tools/mdsum" "$algo" "$message")"
done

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

for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  ORVIX_BENCH_IOBUF_MB=64 TMPDIR=$home "$b" --benchmark_min_time=0.05
done
