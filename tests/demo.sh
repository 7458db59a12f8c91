#!/bin/bash
# The demo: runs what the suite can do so far in a fresh temporary home.
set -euo pipefail
build=${1:-build}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export ORVIX_TEST_HOME=$home
echo "Orvix demo in $home"
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.05
done
