#!/bin/bash
# Sets up a fresh Debian machine for Orvix, builds it and runs it.
#   ./build.sh demo               build what the demo runs (ovx) and run the demo
#   ./build.sh install [PREFIX]   build the programs and install them (cmake --install),
#                                 under PREFIX (compiled into the programs) when given;
#                                 DESTDIR stages the files under another root
#   ./build.sh test               build every configuration and run the whole test suite
# ORVIX_JOBS limits the build and test jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")"

packages=(g++ cmake ninja-build python3 openssl dnsmasq-base iproute2
          libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev
          zlib1g-dev libbz2-dev
          pcscd vsmartcard-vpcd libpcsclite-dev python3-cryptography opensc
          sks tinyproxy libldap-dev slapd ldap-utils
          sq sqop rnp nodejs)

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    apt-get update -qq
    # Servers the tests start themselves (sks, tinyproxy, slapd) must not
    # be started as system services by their packages.
    local no_services=
    if [[ ! -e /usr/sbin/policy-rc.d ]]; then
      printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
      chmod 755 /usr/sbin/policy-rc.d
      no_services=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" </dev/null
    if [[ -n $no_services ]]; then
      rm -f /usr/sbin/policy-rc.d
    fi
  fi
}

jobs=${ORVIX_JOBS:-$(nproc)}
if [[ ! $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "$0: ORVIX_JOBS must be a number of jobs (1 or more), not '$jobs'" >&2
  exit 2
fi

# Configures a build folder: with Ninja when it is new, with the generator
# it was made with when it exists (cmake refuses to switch generators in a
# folder, and a folder configured by hand keeps its own).
configure() {  # dir, extra cmake arguments...
  local dir=$1
  shift
  if [[ -e $dir/CMakeCache.txt ]]; then
    cmake -S . -B "$dir" "$@" >/dev/null
  else
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  fi
}

# OpenPGP.js for the peer tests, under the build tree (they skip it when
# it cannot be had).
install_openpgpjs() {
  local dir=build/openpgpjs
  [[ -e $dir/node_modules/openpgp/package.json ]] && return
  # Debian's nodejs comes without npm (other builds of node carry their own).
  command -v npm >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq npm </dev/null >/dev/null || true
  command -v npm >/dev/null || { echo "warning: no npm; the OpenPGP.js peer tests are skipped" >&2; return; }
  mkdir -p "$dir"
  # npm's cache and its logs stay in the build tree, out of the home of
  # whoever runs the suite.
  npm_config_cache=$PWD/build/npm-cache npm_config_logs_dir=$PWD/build/npm-cache/_logs \
    npm install --prefix "$dir" --no-audit --no-fund openpgp@6 >/dev/null ||
    echo "warning: OpenPGP.js could not be installed; its peer tests are skipped" >&2
}

configure_and_build() {  # dir, extra cmake arguments...
  local dir=$1
  shift
  configure "$dir" "$@"
  cmake --build "$dir" -j "$jobs"
}

# The programs that `cmake --install` takes from the build tree (it installs
# the options skeleton and the README as well).
installed_programs=(ovx ovxv ovxsplit ovxkeys_hkp ovxkeys_curl ovxkeys_finger ovxkeys_ldap)

case "${1:-}" in
  demo)
    install_missing
    # Only ovx: the demo runs nothing else, and the whole tree takes long.
    configure build
    cmake --build build -j "$jobs" --target ovx
    exec tests/demo.sh build
    ;;
  install)
    prefix=()
    if (($# > 2)); then
      echo "usage: $0 install [PREFIX]" >&2
      exit 2
    elif (($# == 2)); then
      [[ $2 == /* ]] || { echo "$0: the prefix must be an absolute path, not '$2'" >&2; exit 2; }
      prefix=(-DORVIX_PREFIX="$2")
    fi
    install_missing
    configure build "${prefix[@]}"
    cmake --build build -j "$jobs" --target "${installed_programs[@]}"
    cmake --install build
    ;;
  test)
    install_missing
    configure_and_build build
    configure_and_build build/asan -DORVIX_SANITIZE=ON -DORVIX_BENCH=OFF
    install_openpgpjs
    # The libFuzzer targets (clang); their tests replay each seed corpus once.
    configure_and_build build/fuzz -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
      -DORVIX_FUZZ=ON -DORVIX_TESTS=OFF -DORVIX_BENCH=OFF
    echo "== optimised build (-O2 -g)"
    ctest --test-dir build -j "$jobs" --output-on-failure --no-tests=error
    echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir build/asan -j "$jobs" --output-on-failure --no-tests=error
    echo "== fuzz targets over their seed corpora (clang, libFuzzer)"
    ctest --test-dir build/fuzz -j "$jobs" --output-on-failure --no-tests=error
    ;;
  *)
    echo "usage: $0 demo | install [PREFIX] | test" >&2
    exit 2
    ;;
esac
