#!/usr/bin/env bash
# The image, tried for real (make image-test): builds it, checks what it holds
# and who it runs as, then from containers on the host's network (loopback
# only): two quarnelsim clusters, a migration with its checkpoint on a mounted
# directory killed mid-run, resumed by a new container from that directory,
# and quarnelverify. Starts Docker's daemon when no engine runs and stops it
# again by its process id.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/engine.sh

version=$(project_version)
image=quarnelmigrate:$version
work=$(mktemp -d)
containers=()
cleanup() {
  local status=$?
  for c in "${containers[@]}"; do "$ENGINE" rm -f "$c" >/dev/null 2>&1 || true; done
  rm -rf "$work"
  engine_down
  exit $status
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
started=$(date +%s)

engine_up
build_start=$(date +%s)
scripts/image "$image"
build_seconds=$(($(date +%s) - build_start))
size=$("$ENGINE" image inspect -f '{{.Size}}' "$image")
echo "image: $image, $((size / 1000000)) MB, built in $build_seconds s"
[ "$size" -lt 200000000 ] || fail "the image is $((size / 1000000)) MB, not under 200 MB"

# Who it runs as, and what it holds: no compiler, no build tree, only the
# package and ca-certificates with what they depend on beyond the base.
[ "$("$ENGINE" image inspect -f '{{.Config.User}}' "$image")" = 10001:10001 ] || fail "the image's user is not 10001:10001"
[ "$("$ENGINE" run --rm --network none --entrypoint id "$image" -u)" = 10001 ] || fail "a container does not run as UID 10001"
"$ENGINE" run --rm --network none --entrypoint sh "$image" -c '
  for p in cc gcc g++ c++ clang cmake ninja make ld; do
    command -v "$p" && { echo "$p is in the image"; exit 1; }
  done
  for d in /src /build /out /tmp/pkg; do [ -e "$d" ] && { echo "$d is in the image"; exit 1; }; done
  exit 0' || fail "the image holds build tools or a build tree"
"$ENGINE" run --rm --network none --entrypoint dpkg-query "$image" \
  -W -f='${Package}\t${Depends}, ${Pre-Depends}\t${Provides}\n' >"$work/image.pkgs"
"$ENGINE" run --rm --network none debian:bookworm-slim dpkg-query -W -f='${Package}\n' >"$work/base.pkgs"
python3 - "$work/image.pkgs" "$work/base.pkgs" <<'EOF' || fail "packages beyond the package, ca-certificates and their dependencies"
import re, sys
image = {}
provided = {}
for line in open(sys.argv[1]):
    name, deps, provides = line.rstrip("\n").split("\t")
    image[name.split(":")[0]] = deps
    for p in filter(None, (x.strip().split(" ")[0] for x in provides.split(","))):
        provided.setdefault(p, []).append(name.split(":")[0])
base = {l.strip().split(":")[0] for l in open(sys.argv[2]) if l.strip()}
# What the two installed packages depend on, every alternative that is installed.
needed, todo = set(), ["quarnelmigrate", "ca-certificates"]
while todo:
    p = todo.pop()
    if p in needed or p not in image:
        continue
    needed.add(p)
    for alt in re.split(r"[,|]", image[p]):
        n = alt.strip().split(" ")[0].split(":")[0]
        if n:
            todo += [n] + provided.get(n, [])
added = sorted(set(image) - base)
print("packages beyond the base:", " ".join(added))
missing = {"quarnelmigrate", "ca-certificates"} - set(image)
extra = [p for p in added if p not in needed]
if missing or extra:
    print("not installed:", sorted(missing), "not needed by them:", extra)
    sys.exit(1)
EOF
out=$("$ENGINE" run --rm --network none "$image" --version) || fail "--version failed: $out"
echo "$out"
echo "$out" | grep -q "$version" || fail "--version does not name $version"

# Containers run as the Job runs them: read-only root, no capabilities, a
# writable /tmp, the host's network (the clusters listen on 127.0.0.1).
run=("$ENGINE" run --network host --read-only --tmpfs /tmp --cap-drop ALL --security-opt no-new-privileges)
mkdir -p "$work/sim" "$work/state"
# The mounted directories belong to the image's user, as fsGroup makes a
# volume writable in the Job.
"$ENGINE" run --rm --network none --user 0 -v "$work/sim:/sim" -v "$work/state:/state" \
  --entrypoint chown "$image" 10001:10001 /sim /state

# Every raw read of the source is slowed down, so that the kill lands in the
# middle of the account.
sim=$("${run[@]}" -d -v "$work/sim:/sim" --entrypoint quarnelsim "$image" \
  --duration 15m --nodes-file /sim/nodes \
  --cluster "name=source store=nnt nodes=3" --cluster "name=dest store=nntbs nodes=3" \
  --seed "cluster=source account=1 seed=1 span=6h interval=1m numeric=120 text=20 histogram=10 rollup_only=10" \
  --fault "kind=latency cluster=source method=GET path=/raw/ latency=80ms")
containers+=("$sim")
for _ in $(seq 1 300); do
  grep -qs '^ready$' "$work/sim/nodes" && break
  [ "$("$ENGINE" inspect -f '{{.State.Running}}' "$sim")" = true ] || { "$ENGINE" logs "$sim" >&2; fail "quarnelsim stopped"; }
  sleep 0.2
done
grep -qs '^ready$' "$work/sim/nodes" || fail "quarnelsim did not come up"
src=$(awk '$1 == "node" && $2 == "source" { print $5; exit }' "$work/sim/nodes")
dst=$(awk '$1 == "node" && $2 == "dest" { print $5; exit }' "$work/sim/nodes")
case "$src $dst" in http://127.0.0.1:*" http://127.0.0.1:"*) ;; *) fail "clusters not on loopback: $src $dst" ;; esac
args=(--src "$src" --src-id 1 --dest "$dst" --checkpoint /state/checkpoint)

first=$("${run[@]}" -d -v "$work/state:/state" "$image" "${args[@]}")
containers+=("$first")
for _ in $(seq 1 600); do
  grep -qs '^last_metric .' "$work/state/checkpoint" && break
  [ "$("$ENGINE" inspect -f '{{.State.Running}}' "$first")" = true ] || break
  sleep 0.1
done
sleep 2
"$ENGINE" kill "$first" >/dev/null || fail "the migration ended before it could be killed"
"$ENGINE" wait "$first" >/dev/null || true
"$ENGINE" logs "$first" >"$work/first.log" 2>&1
grep -q '^finished no' "$work/state/checkpoint" ||
  { cat "$work/first.log" "$work/state/checkpoint" >&2; fail "no unfinished checkpoint after the kill"; }
echo "killed after: $(grep '^last_metric ' "$work/state/checkpoint")"

"${run[@]}" --rm -v "$work/state:/state" "$image" "${args[@]}" >"$work/second.log" 2>&1 ||
  { tail -n 20 "$work/second.log" >&2; fail "the resumed migration failed"; }
grep -q '^  resuming after metric ' "$work/second.log" || { head -n 20 "$work/second.log" >&2; fail "the second container did not resume"; }
grep -q '^finished yes' "$work/state/checkpoint" || fail "the checkpoint is not finished"
grep '^  resuming after metric \|^migrated ' "$work/second.log"

"${run[@]}" --rm --entrypoint quarnelverify "$image" --src "$src" --src-id 1 --dest "$dst" >"$work/verify.log" 2>&1 ||
  { tail -n 20 "$work/verify.log" >&2; fail "quarnelverify found differences"; }
tail -n 1 "$work/verify.log"
echo "image-test passed: $image $((size / 1000000)) MB, build $build_seconds s, whole test $(($(date +%s) - started)) s"
