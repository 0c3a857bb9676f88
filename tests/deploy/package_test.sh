#!/usr/bin/env bash
# Builds the Debian package from a finished build, checks what it holds and
# what it depends on, has lintian check it, unpacks it into a scratch root,
# checks the manual pages and the bash completion there and runs a migration in two shares between two quarnelsim clusters with the
# unpacked programs only, then quarnelverify.
#   package_test.sh <build dir> <libdrovel.so's dir relative to the prefix> [cpack]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
libdir=$2
cpack=${3:-cpack}
work=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A package directory of its own, so that a `make package` beside this test
# is left alone.
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, got: ${debs[*]}"
deb=${debs[0]}
echo "package: $(basename "$deb")"

# Contents: exactly these files, nothing else (no headers, tests or tools).
programs="quarnelmigrate quarnelmigrate-parallel quarnelsim quarnelverify"
want=$(
  printf '%s\n' \
    ./usr/bin/quarnelmigrate ./usr/bin/quarnelmigrate-parallel ./usr/bin/quarnelsim \
    ./usr/bin/quarnelverify ./usr/bin/whisper2quarnel "./usr/$libdir/libdrovel.so" \
    ./usr/share/doc/quarnelmigrate/README.md ./usr/share/doc/quarnelmigrate/changelog.gz \
    ./usr/share/doc/quarnelmigrate/copyright ./usr/share/lintian/overrides/quarnelmigrate
  for p in $programs; do
    echo "./usr/share/man/man1/$p.1.gz"
    echo "./usr/share/bash-completion/completions/$p"
  done
  for page in "$here"/../../docs/*.md; do echo "./usr/share/doc/quarnelmigrate/docs/$(basename "$page")"; done
)
want=$(echo "$want" | sort)
got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
[ "$got" = "$want" ] || fail "package contents differ:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"
notexec=$(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ && $6 ~ /^\.\/usr\/bin\// && $1 !~ /^-rwxr-xr-x/ { print $6 }')
[ -z "$notexec" ] || fail "not executable: $notexec"

# lintian, Debian's own checker of packages: no error, no warning. A tag
# overridden in the package (usr/share/lintian/overrides, each with its
# reason: cmake/debian/lintian-overrides) is not shown.
command -v lintian >/dev/null || fail "lintian is not installed (scripts/install-deps installs it)"
lintian --fail-on none "$deb" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log" >&2; fail "lintian did not run"; }
found=$(grep -E '^[EW]: ' "$work/lintian.log" || true)
[ -z "$found" ] || fail "lintian:"$'\n'"$found"

# Depends: computed from what the programs link. Every library the unpacked
# programs need from outside the package must come from a package named
# there; libdrovel.so comes from the package itself.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
[ -n "$depends" ] || fail "no Depends"
case "$depends" in *drovel*) fail "Depends names libdrovel" ;; esac
depnames=" $(echo "$depends" | tr ',|' '\n\n' | awk '{ print $1 }' | tr '\n' ' ') "

# The package that installed a library, whichever of /lib and /usr/lib dpkg
# has it under.
owner_of() {
  local real
  real=$(realpath "$1")
  # One query for every spelling of the path (dpkg -S reads its whole
  # database each time).
  dpkg -S "$1" "$real" "${1#/usr}" "/usr$1" "${real#/usr}" 2>/dev/null | head -n1 | cut -d: -f1 || true
}

root="$work/root"
dpkg-deb -x "$deb" "$root"
"$here/../docs/check_manuals.sh" "$root/usr/share/man/man1" "$root/usr/share/bash-completion/completions" \
  "$root/usr/share/doc/quarnelmigrate/docs/options.md" ||
  fail "the packaged manual pages or completion"
bin="$root/usr/bin"
export LD_LIBRARY_PATH=""
declare -A needs
for prog in quarnelmigrate quarnelverify quarnelsim whisper2quarnel; do
  deps=$(ldd "$bin/$prog") || fail "ldd $prog"
  drovel=$(echo "$deps" | awk '$1 ~ /^libdrovel/ { print $3 }')
  if [ "$prog" != quarnelsim ]; then
    [ -n "$drovel" ] && [ "$(realpath "$drovel")" = "$(realpath "$root/usr/$libdir/libdrovel.so")" ] ||
      fail "$prog does not load the packaged libdrovel.so:"$'\n'"$deps"
  fi
  # The libraries the program names itself (those they pull in are their
  # packages' business).
  for needed in $(readelf -d "$bin/$prog" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    lib=$(echo "$deps" | awk -v n="$needed" '
      $1 == n && $2 == "=>" { print $3 }
      substr($1, length($1) - length(n)) == "/" n { print $1 }')
    [ -n "$lib" ] || fail "$prog: $needed not found:"$'\n'"$deps"
    case "$lib" in "$root"/*) ;; *) needs[$lib]+=" $prog" ;; esac
  done
done
for lib in "${!needs[@]}"; do
  owner=$(owner_of "$lib")
  [ -n "$owner" ] || fail "${needs[$lib]# } load $lib, which no installed package owns"
  case "$depnames" in *" $owner "*) ;; *) fail "${needs[$lib]# } load $lib from $owner, not in Depends" ;; esac
done

# A migration with the unpacked programs: two shares through the packaged
# quarnelmigrate-parallel, then quarnelverify over the whole account.
"$bin/quarnelsim" --demo --duration 5m --nodes-file "$work/nodes" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 300); do
  [ -f "$work/nodes" ] && grep -q '^ready$' "$work/nodes" && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.log" >&2; fail "quarnelsim stopped"; }
  sleep 0.1
done
grep -q '^ready$' "$work/nodes" || fail "quarnelsim did not come up"
src=$(awk '$1 == "node" && $2 == "source" { print $5; exit }' "$work/nodes")
dst=$(awk '$1 == "node" && $2 == "dest" { print $5; exit }' "$work/nodes")
account=$(awk '$1 == "seeded" && $2 == "source" { print $3; exit }' "$work/nodes")
[ -n "$src" ] && [ -n "$dst" ] && [ -n "$account" ] || fail "unexpected node lines: $(cat "$work/nodes")"

if ! QUARNELMIGRATE="$bin/quarnelmigrate" LOG_DIR="$work/logs" \
  "$bin/quarnelmigrate-parallel" 2 --src "$src" --src-id "$account" --dest "$dst"; then
  tail -n 20 "$work"/logs/* >&2
  fail "migration with the packaged programs failed"
fi
for i in 0 1; do
  grep -q '^migrated [0-9]* metrics' "$work/logs/migrate-$i.log" ||
    { cat "$work/logs/migrate-$i.log" >&2; fail "share $i printed no summary"; }
done
"$bin/quarnelverify" --src "$src" --src-id "$account" --dest "$dst" >"$work/verify.log" 2>&1 ||
  { tail -n 20 "$work/verify.log" >&2; fail "quarnelverify found differences"; }
echo "migrated and verified with the unpacked package"
