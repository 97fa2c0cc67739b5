#!/usr/bin/env bash
# The soak and fault-injection suite, long form: the real tq-warden,
# tq-devapi, sample agents and Redis on loopback under a seeded fault
# schedule (bench/soak.py says what is done and checked). Prints one table:
# each invariant, how often it was checked and how often it was broken, the
# daemon's threads, descriptors and resident size over the run, and the
# faults injected. Exits non-zero on any violation.
#
#   bench/soak.sh [--minutes N] [--seed S] [build-dir]
#
# Defaults: 60 minutes, a random seed (printed first, so that a run can be
# replayed), build/default. Run as root to also fill a tmpfs for downloads.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
minutes=60
seed=()
build=$root/build/default
while [[ $# -gt 0 ]]; do
  case $1 in
    --minutes) minutes=$2; shift 2 ;;
    --seed) seed=(--seed "$2"); shift 2 ;;
    -*) echo "usage: bench/soak.sh [--minutes N] [--seed S] [build-dir]" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
[[ $minutes =~ ^[0-9]+$ && $minutes -gt 0 ]] || { echo "soak: --minutes wants a positive number" >&2; exit 2; }
cmake --build "$build" --target tq-warden tq-devapi tq-sample-agent tq-warden-status
exec python3 "$root/bench/soak.py" --seconds $((minutes * 60)) "${seed[@]}" "$build"
