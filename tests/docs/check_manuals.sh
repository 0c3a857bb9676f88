#!/usr/bin/env bash
# Checks the manual pages and the bash completion of the four programs: each
# page renders without a groff warning and shows its options, and the
# completion offers what the programs take: for quarnelmigrate and
# quarnelverify, every option of the docs' option table that the program
# takes, and no other.
#   check_manuals.sh MAN_DIR COMPLETION_DIR OPTIONS_MD   pages (NAME.1.gz), completions and docs/options.md there
#   check_manuals.sh --installed                         as installed: `man NAME`, bash-completion's folder
set -euo pipefail
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
if [ "${1:-}" = --installed ]; then
  man_dir=""
  completion_dir=/usr/share/bash-completion/completions
  options_md=/usr/share/doc/quarnelmigrate/docs/options.md
else
  [ $# -eq 3 ] || fail "usage: check_manuals.sh MAN_DIR COMPLETION_DIR OPTIONS_MD | --installed"
  man_dir=$(realpath "$1")
  completion_dir=$(realpath "$2")
  options_md=$(realpath "$3")
fi
command -v man >/dev/null || fail "man is not installed (package man-db)"

# Each page, with an option it must show.
while read -r name option; do
  if [ -n "$man_dir" ]; then
    page=(-l "$man_dir/$name.1.gz")
  else
    page=("$name")
  fi
  text=$(MANWIDTH=100 MANPAGER=cat LC_ALL=C.UTF-8 man --warnings "${page[@]}" 2>"${TMPDIR:-/tmp}/man-warnings.$$") ||
    fail "man ${page[*]} failed: $(cat "${TMPDIR:-/tmp}/man-warnings.$$")"
  warnings=$(cat "${TMPDIR:-/tmp}/man-warnings.$$")
  rm -f "${TMPDIR:-/tmp}/man-warnings.$$"
  [ -z "$warnings" ] || fail "man ${page[*]}: $warnings"
  for want in NAME SYNOPSIS DESCRIPTION OPTIONS "SEE ALSO" "$option"; do
    grep -qF -- "$want" <<<"$text" || fail "man ${page[*]} shows no $want"
  done
done <<'EOF'
quarnelmigrate --catch-up
quarnelverify --dest-id
quarnelmigrate-parallel --help
quarnelsim --fault
EOF

# What the completion offers: program, the words before the cursor, the word
# at the cursor, and the offers expected, space-separated ("-" for none; a
# name ending in "/" is a folder the test makes).
files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
mkdir "$files/certs"
touch "$files/certs/ca.pem" "$files/certs/client.pem"
complete_words() {
  # A shell of its own with only the completion loaded, as bash-completion
  # would load it when the program's name is first completed.
  local name=$1 cword=$2
  shift 2
  bash --norc --noprofile -c '
    . "$1"; fn=$2; shift 2
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    "$fn"
    printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$completion_dir/$name" "_${name//-/_}" "$name" "$@" | sort | tr '\n' ' ' | sed 's/ $//'
}
while IFS='|' read -r name before cur want; do
  [ -n "$name" ] || continue
  read -ra words <<<"$before"
  got=$(cd "$files" && complete_words "$name" "${#words[@]}" "${words[@]}" "$cur")
  [ "$want" != - ] || want=""
  [ "$got" = "$want" ] || fail "completing '$name ${before:+$before }$cur': got '$got', want '$want'"
done <<'EOF'
quarnelmigrate||--cat|--catch-up
quarnelmigrate|--src http://a:1|--dry|--dry-run
quarnelmigrate|--src|--|-
quarnelmigrate|--src|h|-
quarnelmigrate|--checkpoint|certs/c|certs/ca.pem certs/client.pem
quarnelmigrate|--src-ca-file|cer|certs
quarnelmigrate|--checkpoint =|certs/cl|certs/client.pem
quarnelverify||--cat|-
quarnelverify||--dest-|--dest-ca-file --dest-cert-file --dest-id --dest-key-file
quarnelmigrate-parallel|4|--proc|-
quarnelmigrate-parallel|4|--catch|--catch-up
quarnelmigrate-parallel|4 --report|certs/ca|certs/ca.pem
quarnelsim||--fa|--fault
EOF

# Every long option, against the option table's rows ("| `--name VALUE` |
# yes | text |", the middle column saying whether quarnelverify takes it).
documented() {
  sed -n 's/^| `\(--[a-z0-9-]*\)[^`]*` | \(yes\|no\) |.*/\1 \2/p' "$options_md" |
    awk -v verify="$1" 'verify == "" || $2 == "yes" { print $1 }'
  printf '%s\n' --help --version
}
for name in quarnelmigrate quarnelverify; do
  want=$(documented "$([ $name = quarnelverify ] && echo yes)" | sort | tr '\n' ' ' | sed 's/ $//')
  [ "$(echo "$want" | wc -w)" -gt 20 ] || fail "$options_md: its option table was not read"
  got=$(cd "$files" && complete_words "$name" 1 --)
  [ "$got" = "$want" ] || fail "$name completes other options than the docs list:"$'\n'"$(diff <(tr ' ' '\n' <<<"$want") <(tr ' ' '\n' <<<"$got"))"
done
echo "manual pages and completion checked"
