#!/usr/bin/env bash
# Builds and runs the fleet benchmark: 200 real tq-wardens (each a host of
# its own, with its own lock, pid, log and download directories) against one
# tq-devapi on loopback, in the steady state and after all restart at once;
# from tq-devapi's request log, whether the check-ins of each period are
# spread over its seconds. Every process is started by the benchmark and
# ended by pid. Takes about two and a half minutes.
#
#   bench/fleet_bench.sh [build-dir] [-- fleet_bench options]
#   e.g. bench/fleet_bench.sh build/default -- --hosts 200 --interval 10 --steady 6 --after 3
BENCH_TARGETS="fleet_bench tq-warden tq-devapi"
source "$(dirname "$0")/run.sh"
