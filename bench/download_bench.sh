#!/usr/bin/env bash
# Builds and runs the download benchmark: SetRelease of a 50 MiB agent
# release from tq-devapi on loopback against `curl -o` + `openssl dgst
# -sha256`, the digest of the installed executable against `openssl dgst`,
# and the first restart of an agent that exits at once. tq-devapi and the
# agents are started by the benchmark and ended by pid. Needs curl and
# openssl.
#
#   bench/download_bench.sh [build-dir] [-- download_bench options]
#   e.g. bench/download_bench.sh build/default -- --size-mb 50 --rounds 7
BENCH_TARGETS="download_bench tq-devapi tq-sample-agent"
source "$(dirname "$0")/run.sh"
