#!/usr/bin/env bash
# Builds and runs the footprint benchmark: tq-warden supervising 5
# tq-sample-agents against tq-devapi on loopback, beside runsvdir + 5 runsv
# (Debian's runit) supervising the same agents, each for the same fixed time.
# Prints resident size, proportional set size, CPU and wake-ups per minute
# of each supervisor and exits non-zero when a goal of tq-warden's is missed.
#
#   bench/footprint_bench.sh [build-dir] [-- --seconds N]
BENCH_TARGETS="footprint_bench tq-warden tq-devapi tq-sample-agent"
source "$(dirname "$0")/run.sh"
