#!/usr/bin/env bash
# Builds and runs the discovery benchmark: a whole discovery round (the
# registered drivers, the process-name finder, the registry and the discovery
# service registering with tq-devapi on loopback) finding a real MariaDB,
# PostgreSQL and Redis, against `ss -ltnpH`, on a machine loaded with 2000
# loopback listeners and a few hundred idle processes. Every process is
# started by the benchmark and ended by pid. Needs root (PostgreSQL runs as
# the postgres user), ss (iproute2), MariaDB, PostgreSQL 15, Redis and a hard
# descriptor limit above 2100.
#
#   bench/discovery_bench.sh [build-dir] [-- discovery_bench options]
#   e.g. bench/discovery_bench.sh build/default -- --rounds 21 --idle 350
BENCH_TARGETS="discovery_bench sys_test_listener tq-devapi"
source "$(dirname "$0")/run.sh"
