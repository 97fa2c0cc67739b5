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
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/default
if [[ $# -gt 0 && $1 != -* ]]; then
  build=$1
  shift
fi
if [[ ${1:-} == "--" ]]; then shift; fi

if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target download_bench tq-devapi tq-sample-agent
exec "$build/bench/download_bench" "$@"
