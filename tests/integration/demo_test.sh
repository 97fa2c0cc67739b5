#!/usr/bin/env bash
# Runs scripts/demo on the programs of a build (it builds nothing then) and
# ends it as a user would: with Ctrl-C (SIGINT to the script) once its agents
# run, and by its own timer. Either way no process it started may be left,
# its agents included, and its state directory must be gone. Loopback only.
#
#   tests/integration/demo_test.sh DEMO BUILD-DIR
set -euo pipefail

demo=$(realpath "${1:?usage: demo_test.sh DEMO BUILD-DIR}")
build=$(realpath "${2:?usage: demo_test.sh DEMO BUILD-DIR}")
status_tool=$build/tools/tq-warden-status/tq-warden-status

# Job control: the demo gets a process group of its own and takes SIGINT as
# it would from a terminal (without it, a background job ignores SIGINT).
set -m

work=$(mktemp -d /tmp/tq-demo-test.XXXXXX)
demo_pid=""
seen=() # every pid of the runs, for the clean-up
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Whether a process runs (a zombie has ended).
running() {
  local stat state
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  read -r state _ <<<"${stat##*)}"
  [[ $state != Z ]]
}
cleanup() {
  local pid
  for pid in $demo_pid "${seen[@]}"; do
    if running "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The pids of the processes whose command line or executable names `dir`.
processes_in() {
  python3 - "$1" <<'PY'
import os, sys
where = sys.argv[1]
for pid in filter(str.isdigit, os.listdir("/proc")):
    if int(pid) == os.getpid():
        continue
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            line = f.read().decode(errors="replace")
        exe = os.readlink("/proc/%s/exe" % pid) if os.access("/proc/%s/exe" % pid, os.F_OK) else ""
    except OSError:
        continue
    if where in line or where in exe:
        print(pid)
PY
}

# The pids of the agents in the status file, when `want` of them run.
agents_running() { # pid-dir want
  "$status_tool" --json --pid-dir="$1" 2>/dev/null | python3 -c '
import json, sys
agents = [a["pid"] for a in json.load(sys.stdin)["agents"] if a["pid"] > 0]
if len(agents) != int(sys.argv[1]):
    sys.exit(1)
print(" ".join(map(str, agents)))
' "$2" 2>/dev/null || return 1
}

# Runs the demo with `args`; `interrupt` set: SIGINT once two agents run,
# else it ends by itself.
run_demo() { # name interrupt args...
  local name=$1 interrupt=$2
  shift 2
  echo "--- $name"
  mkdir "$work/$name"
  env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY -u all_proxy -u TQ_LOG_LEVEL \
    TMPDIR="$work/$name" TQ_BUILD_DIR="$build" TQ_HOST_DISCOVERY_INTERVAL=0 AWS_EC2_METADATA_DISABLED=true \
    "$demo" "$@" >"$work/$name.out" 2>&1 &
  demo_pid=$!
  local mine=("$demo_pid") # the demo's, tq-warden's and its agents'

  local state="" i
  for ((i = 0; i < 100; i++)); do
    state=$(find "$work/$name" -maxdepth 1 -name 'tq-warden-demo.*' | head -n 1)
    [[ -n $state ]] && break
    sleep 0.1
  done
  [[ -n $state ]] || {
    fail "$name: no state directory: $(cat "$work/$name.out")"
    return
  }

  if [[ $interrupt == yes ]]; then
    local agents=""
    for ((i = 0; i < 300; i++)); do
      agents=$(agents_running "$state/run" 2) && break
      running "$demo_pid" || break
      sleep 0.2
    done
    if [[ -z $agents ]]; then
      fail "$name: the agents did not start: $(cat "$work/$name.out")"
    else
      # shellcheck disable=SC2206 # pids
      mine+=($agents "$(cat "$state/run/tq-warden.pid")")
    fi
    kill -INT "$demo_pid"
  fi

  for ((i = 0; i < 600; i++)); do
    running "$demo_pid" || break
    sleep 0.1
  done
  if running "$demo_pid"; then
    fail "$name: the demo did not end within 60 s"
    kill -KILL "$demo_pid"
  fi
  seen+=("${mine[@]}")
  local status=0
  wait "$demo_pid" || status=$?
  [[ $status == 0 ]] || fail "$name: exit status $status: $(cat "$work/$name.out")"

  local pid
  for pid in "${mine[@]}"; do
    if running "$pid"; then fail "$name: pid $pid is left: $(tr '\0' ' ' <"/proc/$pid/cmdline")"; fi
  done
  local left
  left=$(processes_in "$state")
  if [[ -n $left ]]; then
    fail "$name: processes of the demo are left: ${left//$'\n'/ }"
    # shellcheck disable=SC2206 # pids
    seen+=($left) # for the clean-up
  fi
  [[ ! -e $state ]] || fail "$name: $state is left"
  grep -q "^--- the agents it ran ---$" "$work/$name.out" || fail "$name: no summary: $(cat "$work/$name.out")"
  if grep -q "\[DEBUG\]" "$work/$name.out"; then fail "$name: logged at DEBUG by default"; fi
  if [[ $interrupt == yes ]]; then
    for agent in tq-aggregator tq-os-metrics; do
      grep -q "^$agent host [0-9]* pid [0-9]* restarts [0-9]*: stopped$" "$work/$name.out" ||
        fail "$name: $agent not listed as stopped: $(cat "$work/$name.out")"
    done
  fi
}

run_demo interrupt yes
run_demo timer no 3

if [[ $failures -gt 0 ]]; then
  echo "demo_test: $failures failure(s)"
  exit 1
fi
echo "demo_test: passed"
