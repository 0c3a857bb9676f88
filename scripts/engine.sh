# Sourced by scripts/image and the image tests: finds a container engine, or
# starts Docker's daemon when none runs, and stops only what it started.
#   engine_up     sets ENGINE (docker or podman); may start dockerd
#   engine_down   stops the dockerd engine_up started, by its process id
#   engine_context DIR   copies the source tree (without build trees, .git or
#                        node_modules) into DIR, the context of a build
#   project_version      prints the project's version, as CMakeLists.txt sets it

ENGINE=""
ENGINE_DAEMON_PID=""

engine_up() {
  if command -v docker >/dev/null && docker info >/dev/null 2>&1; then
    ENGINE=docker
    return
  fi
  if command -v podman >/dev/null; then
    ENGINE=podman
    return
  fi
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  if ! command -v dockerd >/dev/null; then
    echo "engine: installing docker.io"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends docker.io ||
      { $sudo apt-get update -q && $sudo env DEBIAN_FRONTEND=noninteractive \
          apt-get install -y -q --no-install-recommends docker.io; }
  fi
  # No default bridge, no NAT and no forwarding: the daemon makes no network
  # of its own. Builds and containers use the host's network or none.
  local log
  log=$(mktemp -t dockerd.XXXXXX.log)
  echo "engine: starting dockerd without a bridge network (log: $log)"
  $sudo dockerd --bridge=none --iptables=false --ip-forward=false >"$log" 2>&1 &
  ENGINE_DAEMON_PID=$!
  for _ in $(seq 1 120); do
    if docker info >/dev/null 2>&1; then
      ENGINE=docker
      return
    fi
    kill -0 "$ENGINE_DAEMON_PID" 2>/dev/null || break
    sleep 0.5
  done
  tail -n 20 "$log" >&2
  engine_down
  echo "engine: dockerd did not start" >&2
  return 1
}

engine_down() {
  [ -n "$ENGINE_DAEMON_PID" ] || return 0
  if kill -0 "$ENGINE_DAEMON_PID" 2>/dev/null; then
    echo "engine: stopping dockerd (pid $ENGINE_DAEMON_PID)"
    kill "$ENGINE_DAEMON_PID" 2>/dev/null || true
    # The daemon stops its containers and its containerd before it exits.
    wait "$ENGINE_DAEMON_PID" 2>/dev/null || true
  fi
  ENGINE_DAEMON_PID=""
}

# The files git knows (committed or not, ignored ones left out), so that no
# build tree or local secret reaches the image; a tree that is no git
# checkout is copied without its build trees.
engine_context() {
  local top dir=$1
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  mkdir -p "$dir"
  if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    # (a file deleted but not yet committed is passed over)
    (cd "$top" && git ls-files -z --cached --others --exclude-standard --deduplicate |
      tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$dir"
  else
    tar -C "$top" --exclude='./build*' --exclude=./.git --exclude=./deploy/node_modules -cf - . |
      tar -xf - -C "$dir"
  fi
}

project_version() {
  sed -n 's/^project(quarnelmigrate VERSION \([0-9.]*\).*/\1/p' "$(dirname "${BASH_SOURCE[0]}")/../CMakeLists.txt"
}
