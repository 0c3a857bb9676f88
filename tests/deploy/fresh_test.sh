#!/usr/bin/env bash
# The fresh machine of the README (make fresh-test): a minimal Debian bookworm
# (the base scripts/image-base makes: essential packages and apt) with only
# make and git added, a clone of the committed HEAD, then the README's two
# commands, `make test` and `make demo`. Whatever else they need, the
# project's own scripts must install. Then the package is installed as the
# README says and `man` and bash completion must show the programs' options
# (tests/docs/check_manuals.sh --installed). Runs on the host's network: apt
# and npm reach their servers, the tests' servers listen on 127.0.0.1. Starts
# Docker's daemon when no engine runs and stops it again by its process id.
#   FRESH_CCACHE=DIR   lends the container the compiler cache in DIR (for a
#                      shared, busy machine): what is installed stays as fresh,
#                      compiled objects may come from the cache (the host's
#                      cache must be kept with compiler_check = content).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/engine.sh

fresh=quarnelmigrate-fresh:bookworm
name=quarnelmigrate-fresh-$$
work=$(mktemp -d)
cleanup() {
  local status=$?
  "$ENGINE" rm -f "$name" >/dev/null 2>&1 || true
  rm -rf "$work"
  engine_down
  exit $status
}
trap cleanup EXIT
started=$(date +%s)

engine_up
scripts/image-base "$ENGINE"
mkdir "$work/fresh"
cat >"$work/fresh/Dockerfile" <<'EOF'
FROM debian:bookworm-slim
RUN apt-get update && apt-get install -y --no-install-recommends make git && rm -rf /var/lib/apt/lists/*
EOF
"$ENGINE" build --network host -t "$fresh" "$work/fresh"

git bundle create "$work/src.bundle" HEAD 2>/dev/null
echo "fresh-test: make test and make demo in a clone of $(git rev-parse --short HEAD)"
run_start=$(date +%s)
status=0
cache=()
if [ -n "${FRESH_CCACHE:-}" ]; then
  # The tree sits under the cache's base directory, as the host's trees do,
  # so that the compiler's command lines match.
  # The container's compiler is the same package as the host's but not the
  # same file: it is known by its content, as the host's cache must know it
  # too (compiler_check = content) for objects to be shared.
  cache=(-v "$(realpath "$FRESH_CCACHE"):/ccache" -e CCACHE_DIR=/ccache -e CCACHE_BASEDIR=/work -e CCACHE_NOHASHDIR=1
    -e CCACHE_COMPILERCHECK=content)
fi
# Where the host's network shows TLS servers a certificate authority of its
# own (an inspecting proxy), the host's node is told to trust it; the fresh
# machine is told the same, or npm cannot reach its registry.
tls=()
if [ -n "${NODE_EXTRA_CA_CERTS:-}" ] && [ -r "$NODE_EXTRA_CA_CERTS" ]; then
  tls=(-v "$(realpath "$NODE_EXTRA_CA_CERTS"):/etc/host-ca.crt:ro" -e NODE_EXTRA_CA_CERTS=/etc/host-ca.crt)
fi
"$ENGINE" run --name "$name" --network host "${cache[@]}" "${tls[@]}" -v "$work/src.bundle:/in/src.bundle:ro" "$fresh" \
  bash -c 'git clone -q /in/src.bundle /work/src && cd /work/src && make test && make demo && make package &&
    # The base image leaves manual pages and documentation out of every
    # package it installs; a machine an operator works on keeps them (the
    # check reads the option table of the installed docs).
    sed -i -e "/path-exclude=\/usr\/share\/man/d" -e "/path-exclude=\/usr\/share\/doc/d" /etc/dpkg/dpkg.cfg.d/* &&
    apt-get install -y -q --no-install-recommends man-db ./build/quarnelmigrate_*.deb &&
    tests/docs/check_manuals.sh --installed' >"$work/run.log" 2>&1 || status=$?
run_seconds=$(($(date +%s) - run_start))
if [ "$status" -ne 0 ]; then
  tail -n 60 "$work/run.log" >&2
  echo "FAIL: make test, make demo or the installed package's manual pages and completion failed on the fresh machine (status $status, after $run_seconds s)" >&2
  exit 1
fi
grep -E '^[0-9]+% tests passed|^Total Test time' "$work/run.log"
tail -n 3 "$work/run.log"
echo "fresh-test passed: make test, make demo and the installed package's manual pages and completion in $run_seconds s, whole test $(($(date +%s) - started)) s"
