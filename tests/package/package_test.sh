#!/usr/bin/env bash
# Installs the built package on this machine and checks it: files, owners,
# modes and capabilities; a stripped program whose symbols are in the
# symbols package; the service unit (systemd-analyze verify); the manual
# pages (rendered without warnings; tq-warden(8) with every option of
# --help-json); the installed program registering this machine with
# tq-devapi on loopback; removal leaving only the configuration, and purge
# leaving nothing of the package's or the program's (status and pid files,
# lock, cache and log directories, the agents and self-update it installed)
# while it leaves alone what only looks like it.
#
#   tests/package/package_test.sh PACKAGE-DIR BUILD-DIR
# PACKAGE-DIR holds what scripts/package wrote; BUILD-DIR a build with
# tq-devapi. Needs root; skips (status 0, with the reason) where tq-warden
# is installed already, so a real installation is never touched.
set -euo pipefail

packages=$(realpath "${1:?usage: package_test.sh PACKAGE-DIR BUILD-DIR}")
build=$(realpath "${2:?usage: package_test.sh PACKAGE-DIR BUILD-DIR}")
deb=$(ls "$packages"/tq-warden_*.deb)
dbgsym=$(ls "$packages"/tq-warden-dbgsym_*.deb)

if [[ $(id -u) -ne 0 ]]; then
  echo "package_test: SKIPPED: installing a package needs root"
  exit 0
fi
if dpkg-query -W -f='${Status}' tq-warden 2>/dev/null | grep -q installed; then
  echo "package_test: SKIPPED: tq-warden is installed on this machine already"
  exit 0
fi

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
expect_eq() { # what got wanted
  [[ $2 == "$3" ]] || fail "$1: got '$2', want '$3'"
}

work=$(mktemp -d /tmp/tq-package-test.XXXXXX)
devapi=""
warden=""
cleanup() {
  [[ -n $warden ]] && kill "$warden" 2>/dev/null || true
  [[ -n $devapi ]] && kill "$devapi" 2>/dev/null || true
  dpkg -P tq-warden-dbgsym tq-warden >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

dpkg -i "$deb" "$dbgsym" >"$work/dpkg.log" 2>&1 || {
  cat "$work/dpkg.log"
  fail "dpkg -i"
  exit 1
}

# Files, owners, modes.
while read -r path mode owner; do
  if [[ ! -e $path ]]; then
    fail "$path is missing"
    continue
  fi
  expect_eq "$path" "$(stat -c '%a %U:%G' "$path")" "$mode $owner"
done <<'FILES'
/usr/sbin/tq-warden 755 root:root
/usr/bin/tq-warden-status 755 root:root
/usr/lib/quillfern/tq-proc 500 root:root
/lib/systemd/system/tq-warden.service 644 root:root
/etc/quillfern 700 root:root
/etc/quillfern/tq-warden.conf 600 root:root
/usr/share/man/man8/tq-warden.8.gz 644 root:root
/usr/share/man/man1/tq-warden-status.1.gz 644 root:root
/var/log/quillfern 755 root:root
FILES
expect_eq "tq-proc capabilities" "$(getcap /usr/lib/quillfern/tq-proc | awk '{print $2}')" \
  "cap_dac_read_search,cap_sys_ptrace=ep"

# Stripped, with its symbols by build id in the symbols package.
if readelf -S /usr/sbin/tq-warden | grep -q '\.debug_info'; then fail "tq-warden is not stripped"; fi
id=$(readelf -n /usr/sbin/tq-warden | awk '/Build ID:/ {print $3}')
symbols=/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
if [[ ! -f $symbols ]] || ! readelf -S "$symbols" 2>/dev/null | grep -q '\.debug_info'; then
  fail "no debug symbols at $symbols"
fi

# The service unit as the service manager reads it.
if ! systemd-analyze verify /lib/systemd/system/tq-warden.service >"$work/verify.log" 2>&1; then
  cat "$work/verify.log"
  fail "systemd-analyze verify"
fi
for setting in Type=forking PIDFile=/run/tq-warden.pid KillMode=process KillSignal=SIGTERM Restart=on-failure; do
  grep -qx "$setting" /lib/systemd/system/tq-warden.service || fail "the unit lacks $setting"
done

# The manual pages: render without warnings; the program's lists every
# option (a boolean as --name[=true|false]).
for page in /usr/share/man/man8/tq-warden.8.gz /usr/share/man/man1/tq-warden-status.1.gz; do
  if ! zcat "$page" | groff -man -ww -z 2>"$work/groff.log" || [[ -s $work/groff.log ]]; then
    cat "$work/groff.log"
    fail "the manual page $page does not render cleanly"
  fi
done
zcat /usr/share/man/man8/tq-warden.8.gz | groff -man -Tutf8 2>/dev/null | col -b >"$work/man.txt"
for option in $(/usr/sbin/tq-warden --config-file= --help-json | grep -o '"name":"[a-z0-9-]*"' | cut -d'"' -f4 | tail -n +2); do
  grep -qE -- "--$option(=|\[=true\|false\])" "$work/man.txt" || fail "the manual page lacks --$option"
done
grep -qF -- "--foreground[=true|false]" "$work/man.txt" || fail "the manual page shows no boolean as one"
zcat /usr/share/man/man1/tq-warden-status.1.gz | groff -man -Tutf8 2>/dev/null | col -b >"$work/man1.txt"
for option in --json --pid-dir=; do
  grep -qF -- "$option" "$work/man1.txt" || fail "tq-warden-status(1) lacks $option"
done

# The installed program against tq-devapi on loopback, and tq-warden-status
# telling it is healthy.
token=0123456789abcdef0123456789abcdef
TQ_DEVAPI_TOKEN=$token "$build/tools/tq-devapi/tq-devapi" --listen=127.0.0.1:0 --port-file="$work/port" \
  >"$work/devapi.log" 2>&1 &
devapi=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.05; done
port=$(cat "$work/port")
# Started as the unit starts it, with the packaged configuration and the
# defaults: only the API and download addresses point at loopback.
start=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/tq-warden.service)
# shellcheck disable=SC2086 # the unit's command line, split as systemd splits it
TQ_API_TOKEN=$token $start --api-uri="http://127.0.0.1:$port/api" --cdn-uri="http://127.0.0.1:$port/cdn/" \
  >"$work/warden.out" 2>&1 || fail "the installed program did not start: $(cat "$work/warden.out")"
for _ in $(seq 100); do [[ -s /run/tq-warden.pid ]] && break; sleep 0.1; done
warden=$(cat /run/tq-warden.pid 2>/dev/null || true)
[[ -n $warden ]] || fail "no pid file: $(cat "$work/warden.out" /var/log/quillfern/tq-warden.log 2>/dev/null)"
registered=""
for _ in $(seq 100); do
  if curl -s "http://127.0.0.1:$port/admin/state" | grep -q "\"$(hostname)\""; then
    registered=yes
    break
  fi
  sleep 0.1
done
[[ -n $registered ]] || fail "the installed program did not register: $(cat /var/log/quillfern/tq-warden.log)"
# Its status at a glance, as any user may read it.
healthy=""
for _ in $(seq 100); do
  if /usr/bin/tq-warden-status --pid-dir=/run >"$work/status.txt" 2>&1; then
    healthy=yes
    break
  fi
  sleep 0.1
done
[[ -n $healthy ]] || fail "tq-warden-status did not find it healthy: $(cat "$work/status.txt")"
grep -q "^last check-in: .*, OK$" "$work/status.txt" || fail "tq-warden-status: $(cat "$work/status.txt")"
if [[ -n $warden ]]; then
  kill -TERM "$warden"
  for _ in $(seq 200); do kill -0 "$warden" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$warden" 2>/dev/null && fail "the installed program did not stop on SIGTERM"
fi
warden=""
[[ ! -e /run/tq-warden.pid ]] || fail "the pid file is left after a stop"
[[ -f /run/tq-warden.status ]] || fail "no status file after a stop"
grep -q "\[FATAL\]" /var/log/quillfern/tq-warden.log &&
  fail "the installed program logged a fatal error: $(cat /var/log/quillfern/tq-warden.log)"

# What the program installs in its agent install directory (configured
# here, so that this machine's /usr/local/bin is not touched): an agent and
# its own update go on purge; a file not named like its agents and a link
# named like one stay, and the link's target too.
bin=$work/bin
mkdir -m 0755 "$bin"
sed -i "s|\"agent-install-dir\": \"[^\"]*\"|\"agent-install-dir\": \"$bin/\"|" /etc/quillfern/tq-warden.conf
grep -q "\"agent-install-dir\": \"$bin/\"" /etc/quillfern/tq-warden.conf || fail "could not set agent-install-dir"
for name in tq-mysql-metrics tq-os-metrics tq-warden tq-not-an-agent; do
  printf '#!/bin/sh\n' >"$bin/$name"
  chmod 0755 "$bin/$name"
done
echo "not the package's" >"$work/target"
ln -s "$work/target" "$bin/tq-pgsql-metrics"

# Removal keeps the configuration; purge removes it too.
listed=$(dpkg -L tq-warden | grep -v '^/\.$')
dpkg -r tq-warden-dbgsym tq-warden >/dev/null
for path in $listed; do
  if [[ -f $path && $path != /etc/quillfern/tq-warden.conf ]]; then fail "$path is left after removal"; fi
done
[[ -f /etc/quillfern/tq-warden.conf ]] || fail "removal took the configuration"
[[ ! -e $symbols ]] || fail "removal left the debug symbols"
[[ -f $bin/tq-mysql-metrics && -f $bin/tq-warden ]] || fail "removal took the installed agents"
dpkg -P tq-warden >/dev/null
for name in tq-mysql-metrics tq-os-metrics tq-warden; do
  [[ ! -e $bin/$name ]] || fail "purge left the installed $bin/$name"
done
[[ -f $bin/tq-not-an-agent ]] || fail "purge removed $bin/tq-not-an-agent, which is not named like an agent"
[[ -L $bin/tq-pgsql-metrics && -f $work/target ]] || fail "purge removed a link named like an agent, or its target"
[[ ! -e /etc/quillfern ]] || fail "purge left /etc/quillfern"
[[ ! -e /var/log/quillfern ]] || fail "purge left /var/log/quillfern"
[[ ! -e /usr/lib/quillfern ]] || fail "purge left /usr/lib/quillfern"
for path in /var/lock/quillfern /var/cache/quillfern /run/tq-warden.pid /run/tq-warden.status; do
  [[ ! -e $path ]] || fail "purge left $path"
done

if [[ $failures -gt 0 ]]; then
  echo "package_test: $failures failure(s)"
  exit 1
fi
echo "package_test: passed"
