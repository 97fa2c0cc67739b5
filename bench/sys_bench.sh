#!/usr/bin/env bash
# Builds and runs the inventory benchmark: bindings and process lookups
# against `ss -ltnpH` on a machine loaded with 2000 loopback listeners and a
# few hundred idle processes (all started by the benchmark and killed by pid
# at the end). Needs ss (iproute2) and a hard descriptor limit above 2100.
#
#   bench/sys_bench.sh [build-dir] [-- sys_bench options]
#   e.g. bench/sys_bench.sh build/default -- --rounds 51 --idle 350
BENCH_TARGETS="sys_bench sys_test_listener"
source "$(dirname "$0")/run.sh"
