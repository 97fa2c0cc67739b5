# Sourced by the benchmark scripts: builds the targets given in
# BENCH_TARGETS (the first is the benchmark) in the build directory named by
# the first argument (build/default when none), then runs the benchmark with
# the arguments after "--".
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/default
if [[ $# -gt 0 && $1 != -* ]]; then
  build=$1
  shift
fi
if [[ ${1:-} == "--" ]]; then shift; fi

if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
# shellcheck disable=SC2086
cmake --build "$build" --target $BENCH_TARGETS
exec "$build/bench/${BENCH_TARGETS%% *}" "$@"
