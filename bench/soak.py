#!/usr/bin/env python3
"""Weeks of faults in minutes: the real tq-warden against the real tq-devapi,
the sample agent's releases and a real Redis, under a fault schedule drawn
from a seeded generator, with the program's promises checked on every sample.

    bench/soak.py [--seconds N] [--seed S] [--table] [--keep] BUILD_DIR

Everything stays on loopback: the program's api-uri and cdn-uri name a small
proxy of this script's (which can reset, hang, slow or cut connections), and
the proxy forwards to tq-devapi. The program runs detached, as the packaged
unit starts it; this script plays the service manager (restart when it ends
on its own, as Restart=on-failure does) and the service's staff (releases,
agents wanted, commands queued).

The schedule runs until a quiet tail: the faults stop, good releases are
published, and within a few poll intervals every wanted agent must run on
its release and tq-warden-status must say healthy. Exit status 0 when no
promise was broken, 1 otherwise; every violation prints the seed, the
moment, the last events of the schedule and the last lines of the log.
"""

import argparse
import collections
import hashlib
import heapq
import json
import os
import random
import re
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

TOKEN = "50a4c0de50a4c0de50a4c0de50a4c0de"
POLL = 2.0  # config-poll-interval
CHECKIN = 3.0  # checkin-interval
DISCOVERY = 5.0  # host-discovery-interval
HANDOFF_WAIT = 6.0  # restart-wait-interval
LOG_MAX_MB = 1
LOG_BACKUPS = 2
# A relayed line (an agent's start-up log, a child's output) is cut at 64 KiB;
# the prefix the logger adds comes on top.
LINE_LIMIT = 65536 + 512
OS_AGENTS = ("tq-os-metrics", "tq-aggregator")
DB_AGENT = "tq-redis-metrics"
SAMPLE_EVERY = 0.2
RESTART_SEC = 2.0
ASIDE = re.compile(r"\.tmp\.\d+\.\d+$")  # a file written beside its final name  # the service manager's wait before it starts a failed program again
TMPFS_MB = 48


def now():
    return time.monotonic()


def utc_seconds_of_day():
    """The time of day in UTC, as tq-devapi stamps its request log."""
    t = time.time()
    return t % 86400


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stat_field(pid, index):
    """Field `index` of /proc/<pid>/stat after the command name (0: the
    state, 1: the parent, 19: the start time); None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[index]
    except (OSError, IndexError):
        return None


def alive(pid):
    """A process that runs (a zombie has ended)."""
    return stat_field(pid, 0) not in (None, "Z")


def parent_of(pid):
    field = stat_field(pid, 1)
    return int(field) if field else None


def abort(conn):
    """Ends a connection with a reset, as a crashed peer or a middlebox does."""
    try:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def proc_start_time(pid):
    field = stat_field(pid, 19)
    return int(field) if field else None


# --------------------------------------------------------------------------
# A proxy between the program and tq-devapi, one for the API and one for the
# download endpoint. A new connection is handled in the mode set at the
# moment it opens; setting a mode resets the connections open, so that a
# connection the program keeps alive does not escape the fault.


class ChaosProxy:
    MODES = ("pass", "reset", "hang", "slow", "truncate")  # what set() takes

    def __init__(self, name, upstream_port):
        self.name = name
        self.upstream = upstream_port
        self.mode = "pass"
        self.lock = threading.Lock()
        self.open = set()
        self.stopping = threading.Event()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.threads = []
        self.counts = collections.Counter()
        self.acceptor = threading.Thread(target=self._accept, name="proxy-accept")
        self.acceptor.start()

    def set(self, mode):
        with self.lock:
            self.mode = mode
            for conn in self.open:
                abort(conn)

    def stop(self):
        self.stopping.set()
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
        except OSError:
            pass
        self.acceptor.join()
        self.listener.close()
        for t in self.threads:
            t.join(10)

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            if self.stopping.is_set():
                conn.close()
                break
            t = threading.Thread(target=self._serve, args=(conn,), name="proxy-conn")
            self.threads = [x for x in self.threads if x.is_alive()]
            self.threads.append(t)
            t.start()

    def _serve(self, client):
        upstream = None
        with self.lock:
            mode = self.mode
            self.open.add(client)
        self.counts[self.name + ":" + mode] += 1
        try:
            if mode == "reset":
                abort(client)
                return
            if mode == "hang":
                # Until the client gives up, the mode changes, or a minute.
                deadline = now() + 60
                while now() < deadline and not self.stopping.is_set():
                    r, _, _ = select.select([client], [], [], 0.5)
                    if r and not client.recv(65536):
                        break
                return
            upstream = socket.create_connection(("127.0.0.1", self.upstream), timeout=30)
            self._relay(client, upstream, mode)
        except (OSError, ValueError):
            pass
        finally:
            with self.lock:
                self.open.discard(client)
            if upstream:
                upstream.close()
            client.close()

    def _relay(self, client, upstream, mode):
        """Both ways until either side closes; "slow" trickles the answers,
        "truncate" cuts them off after a few kilobytes with a reset."""
        sent_back = 0
        cut_after = random.Random(id(client)).randint(200, 60000) if mode == "truncate" else None
        socks = [client, upstream]
        deadline = now() + 600
        while not self.stopping.is_set() and now() < deadline:
            r, _, _ = select.select(socks, [], [], 0.5)
            for s in r:
                data = s.recv(65536)
                if not data:
                    return
                if s is client:
                    upstream.sendall(data)
                    continue
                if cut_after is not None and sent_back + len(data) >= cut_after:
                    client.sendall(data[: max(0, cut_after - sent_back)])
                    abort(client)
                    return
                if mode == "slow":
                    for i in range(0, len(data), 16384):
                        client.sendall(data[i : i + 16384])
                        time.sleep(0.05)
                else:
                    client.sendall(data)
                sent_back += len(data)


# --------------------------------------------------------------------------


class Violation(Exception):
    pass


class Soak:
    def __init__(self, args):
        self.args = args
        self.seed = args.seed
        self.rng = random.Random(self.seed)
        self.build = os.path.abspath(args.build_dir)
        self.started = now()
        self.events = collections.deque(maxlen=40)  # what the schedule did
        self.log_tail = collections.deque(maxlen=40)
        self.violations = []
        self.checks = collections.Counter()
        self.faults = collections.Counter()
        self.children = []  # processes this script started (pids), ended at the end
        self.resources = []  # (t, threads, fds, rss_kb)
        self.zombies_seen = {}
        self.tmp_seen = {}
        self.digest_cache = {}
        self.published = collections.defaultdict(set)  # agent -> good digests ever published
        self.wanted = {}  # agent -> (version, digest, cdn path) now wanted
        self.variant_no = 0
        self.commands = {}  # id -> line
        self.redis = None
        self.redis_down_since = None
        self.redis_host_id = None
        self.os_host = None
        self.daemon_pid = None
        self.expect_end = False  # the suite asked the daemon to end
        self.adoption_checks = []  # (deadline, restart time, {pid: pair})
        self.log_fd = None
        self.log_ino = None
        self.log_buf = b""
        self.log_lines = collections.deque(maxlen=4000)  # (t, line)
        self.trigger = None  # (pattern, action): run on the first log line that matches
        self.calm = False
        self.registrations_seen = 0
        self.request_log_pos = 0
        self.requests = []  # (read at, method, path, status, answered at: seconds of the day)
        self.storms = []  # (start, end)
        self.mounted = False
        self.start_times = []  # when the daemon was started
        self.launches = []  # when each start began: UTC seconds of the day, as the request log says
        self.dup_reported_hosts = False
        self.api_back = 0.0  # when the last API fault ended
        self.restart_at = None  # the service manager's next start, after a failed one
        self.busy = set()  # resources a fault holds
        self.pending = []  # (when, seq, action, resources): ends of faults
        self.seq = 0

    # ---- set-up ------------------------------------------------------------

    def path(self, *parts):
        return os.path.join(self.state, *parts)

    def note(self, text):
        t = now() - self.started
        self.events.append("%7.1fs %s" % (t, text))
        if self.args.verbose:
            print("soak %7.1fs %s" % (t, text), file=sys.stderr, flush=True)

    def violate(self, invariant, text):
        t = now() - self.started
        entry = (invariant, t, text)
        self.violations.append(entry)
        print("\nVIOLATION of invariant %d at %.1fs (seed %d): %s" % (invariant, t, self.seed, text), file=sys.stderr)
        print("  replay: bench/soak.py --seed %d --seconds %d %s" % (self.seed, self.args.seconds, self.args.build_dir),
              file=sys.stderr)
        print("  last events of the schedule:", file=sys.stderr)
        for e in list(self.events)[-15:]:
            print("    " + e, file=sys.stderr)
        print("  last lines of the log:", file=sys.stderr)
        for _, line in list(self.log_lines)[-25:]:
            print("    " + line[:300], file=sys.stderr)
        sys.stderr.flush()

    def binary(self, rel):
        p = os.path.join(self.build, rel)
        if not os.access(p, os.X_OK):
            raise SystemExit("soak: %s is not built" % p)
        return p

    def setup(self):
        self.warden = self.binary("warden/tq-warden")
        self.devapi_bin = self.binary("tools/tq-devapi/tq-devapi")
        self.agent_bin = self.binary("tools/tq-sample-agent/tq-sample-agent")
        self.status_bin = self.binary("tools/tq-warden-status/tq-warden-status")
        self.state = tempfile.mkdtemp(prefix="tq-soak.")
        os.chmod(self.state, 0o700)
        for d in ("cdn", "lock", "run", "bin", "download", "log", "sbin", "redis"):
            os.makedirs(self.path(d), mode=0o700, exist_ok=True)
        # The "packaged" program, which the service manager starts; its
        # self-updates go to the install directory. Stripped, as a package
        # ships it: a build with debug information does not fit the
        # download tmpfs.
        subprocess.run(["strip", "-o", self.path("sbin", "tq-warden"), self.warden], check=True)
        self.warden_bytes = open(self.path("sbin", "tq-warden"), "rb").read()
        self.version = subprocess.run([self.warden, "--version"], capture_output=True, text=True,
                                      check=True).stdout.split()[-1]
        # Room for a release of the program and a little more (a sanitizer
        # build's program is large); a release past it is "oversized".
        self.tmpfs_mb = max(TMPFS_MB, 3 * (len(self.warden_bytes) >> 20))
        if os.geteuid() == 0:
            r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm,mode=0700" % self.tmpfs_mb, "tmpfs",
                                self.path("download")], capture_output=True)
            self.mounted = r.returncode == 0
        self.start_devapi()
        self.api_proxy = ChaosProxy("api", self.api_port)
        self.cdn_proxy = ChaosProxy("cdn", self.api_port)
        self.start_redis()

    def spawn(self, argv, log_name, env=None):
        out = open(self.path(log_name), "ab")
        p = subprocess.Popen(argv, stdout=out, stderr=out, stdin=subprocess.DEVNULL, env=env,
                             start_new_session=True)
        out.close()
        self.children.append(p)
        return p

    def start_devapi(self):
        env = dict(os.environ, TQ_DEVAPI_TOKEN=TOKEN)
        self.devapi = self.spawn([self.devapi_bin, "--listen=127.0.0.1:0", "--port-file=" + self.path("port"),
                                  "--download-dir=" + self.path("cdn"), "--workers=16",
                                  "--request-log=" + self.path("requests.log")], "devapi.out", env)
        for _ in range(200):
            if os.path.exists(self.path("port")) and open(self.path("port")).read().strip():
                break
            time.sleep(0.05)
        self.api_port = int(open(self.path("port")).read())
        self.admin = "http://127.0.0.1:%d" % self.api_port

    def api(self, method, path, body=None, ctype="application/json"):
        data = None
        if body is not None:
            data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        req = urllib.request.Request(self.admin + path, data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", ctype)
        with urllib.request.urlopen(req, timeout=20) as r:
            text = r.read()
        return json.loads(text) if text.strip() else None

    def start_redis(self):
        if self.redis and self.redis.poll() is None:
            return
        self.redis_port = getattr(self, "redis_port", None) or free_port()
        self.redis = self.spawn(["redis-server", "--port", str(self.redis_port), "--bind", "127.0.0.1",
                                 "--save", "", "--appendonly", "no", "--dir", self.path("redis")], "redis.out")
        self.redis_down_since = None
        self.note("redis started (pid %d, port %d)" % (self.redis.pid, self.redis_port))

    def stop_redis(self):
        if not self.redis or self.redis.poll() is not None:
            return
        self.redis.terminate()
        try:
            self.redis.wait(10)
        except subprocess.TimeoutExpired:
            self.redis.kill()
            self.redis.wait()
        self.redis_down_since = now()
        self.note("redis stopped")

    # ---- releases ----------------------------------------------------------

    def publish_file(self, name, data):
        self.variant_no += 1
        rel = "/releases/%s/%d/%s" % (name, self.variant_no, name)
        os.makedirs(os.path.dirname(self.path("cdn") + rel), exist_ok=True)
        with open(self.path("cdn") + rel, "wb") as f:
            f.write(data)
        return rel, hashlib.sha256(data).hexdigest()

    def agent_release(self, name, behaviour=""):
        base = open(self.agent_bin, "rb").read()
        # The options line must be the last one the agent reads: the
        # variant number goes before it.
        tail = "\n#soak %d\n#tq-sample-agent: %s\n" % (self.variant_no + 1, behaviour)
        rel, digest = self.publish_file(name, base + tail.encode())
        self.published[name].add(digest)
        return rel, digest

    def warden_release(self, never_reports=False):
        if never_reports:
            data = b"#!/bin/sh\n# a release that never reports back\nexec sleep 120\n"
        else:
            data = self.warden_bytes + ("\n#soak release %d\n" % (self.variant_no + 1)).encode()
        rel, digest = self.publish_file("tq-warden", data)
        self.published["tq-warden"].add(digest)
        return rel, digest

    def record(self, name, target, version, digest, rel):
        return {"agent": name, "osHost": self.os_host, "targetHost": target, "version": version,
                "checksumSha256": digest, "cdnPath": rel, "running": True}

    def push_wanted(self):
        records = []
        for name, (version, digest, rel) in sorted(self.wanted.items()):
            if name == DB_AGENT:
                if self.redis_host_id is None:
                    continue
                records.append(self.record(name, self.redis_host_id, version, digest, rel))
            else:
                records.append(self.record(name, self.os_host, version, digest, rel))
        self.api("PUT", "/admin/hosts/%d/agents" % self.os_host, records)

    def next_version(self):
        return "1.%d.%d" % (self.variant_no // 100, self.variant_no % 100)

    def release_agent(self, name, behaviour="", bad=None):
        """A new release of one agent; `bad`: None, "digest", "missing",
        "oversized"."""
        if bad == "missing":
            rel, digest = "/releases/%s/none/%s" % (name, name), hashlib.sha256(os.urandom(8)).hexdigest()
        elif bad == "oversized":
            self.variant_no += 1
            rel = "/releases/%s/%d/%s" % (name, self.variant_no, name)
            os.makedirs(os.path.dirname(self.path("cdn") + rel), exist_ok=True)
            with open(self.path("cdn") + rel, "wb") as f:
                f.truncate((self.tmpfs_mb + 16) << 20)
            digest = hashlib.sha256(os.urandom(8)).hexdigest()
        elif bad == "digest":
            rel, _ = self.publish_file(name, open(self.agent_bin, "rb").read() + os.urandom(16))
            digest = hashlib.sha256(os.urandom(8)).hexdigest()
        else:
            rel, digest = self.agent_release(name, behaviour)
        self.wanted[name] = (self.next_version(), digest, rel)
        self.note("release %s %s%s%s" % (name, digest[:6], (" [" + behaviour + "]") if behaviour else "",
                                       (" BAD:" + bad) if bad else ""))

    def release_warden(self, never_reports=False):
        rel, digest = self.warden_release(never_reports)
        self.wanted["tq-warden"] = (self.version, digest, rel)
        self.note("release tq-warden %s%s" % (digest[:6], " (never reports)" if never_reports else ""))

    # ---- the daemon ----------------------------------------------------------

    def warden_argv(self):
        return [self.path("sbin", "tq-warden"), "--config-file=",
                "--api-uri=http://127.0.0.1:%d/api" % self.api_proxy.port,
                "--cdn-uri=http://127.0.0.1:%d/cdn/" % self.cdn_proxy.port, "--checkin-interval=%ds" % CHECKIN,
                "--config-poll-interval=%ds" % POLL, "--config-poll-interval-hold=%ds" % POLL,
                "--host-discovery-interval=%ds" % DISCOVERY, "--lookup-retry-interval=1s",
                "--register-retry-interval=1s", "--restart-wait-interval=%ds" % HANDOFF_WAIT,
                "--startup-network-retry-interval=1s", "--lock-poll-interval=500",
                "--lock-dir=" + self.path("lock"), "--pid-dir=" + self.path("run"),
                "--agent-install-dir=" + self.path("bin"), "--download-dir=" + self.path("download"),
                "--log-type=file", "--log-dir=" + self.path("log"), "--log-level=6",
                "--log-max-size=%d" % LOG_MAX_MB, "--log-max-backups=%d" % LOG_BACKUPS,
                "--use-drivers=redis"]

    def pidfile_pid(self):
        try:
            return int(open(self.path("run", "tq-warden.pid")).read().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    def start_daemon(self, why):
        env = dict(os.environ, TQ_API_TOKEN=TOKEN)
        env.pop("TQ_FOREGROUND", None)
        self.launches.append(utc_seconds_of_day())
        launcher = subprocess.Popen(self.warden_argv(), env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            _, err = launcher.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            launcher.kill()
            _, err = launcher.communicate()
        self.faults["daemon starts"] += 1
        self.start_times.append(now())
        self.note("daemon started (%s): launcher status %s" % (why, launcher.returncode))
        said = err.decode(errors="replace").strip()[-500:]
        if launcher.returncode == 7 and ("apifault" in self.busy or "apiproxy" in self.busy):
            # The API cannot be reached at start: the program says so and
            # ends, and the service manager starts it again a little later
            # (Restart=on-failure; RestartSec, shortened here).
            self.restart_at = now() + RESTART_SEC
            self.faults["starts without the API"] += 1
        elif launcher.returncode != 0:
            self.violate(8, "the service manager's start failed with status %s: %s" % (launcher.returncode, said))
        for _ in range(100):
            pid = self.pidfile_pid()
            if pid and alive(pid):
                self.daemon_pid = pid
                return
            time.sleep(0.05)
        self.daemon_pid = self.pidfile_pid()

    def agent_processes(self):
        """(name, host) -> [pid] of live processes of installed agents."""
        found = collections.defaultdict(list)
        bindir = os.path.realpath(self.path("bin")) + "/"
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            pid = int(entry)
            try:
                exe = os.readlink("/proc/%d/exe" % pid)
                if not exe.startswith(bindir):
                    continue
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            name = exe[len(bindir):].replace(" (deleted)", "")
            if name == "tq-warden" or not alive(pid):
                continue
            host = None
            for a in args[1:]:
                if a.startswith(b"--host-id="):
                    host = int(a[10:])
            found[(name, host)].append(pid)
        # A child of an agent that shares its image (LeakSanitizer's tracer,
        # a fork) is not a second copy started by the supervisor.
        for pair, pids in found.items():
            found[pair] = [p for p in pids if parent_of(p) not in pids]
        return found

    def exe_digest(self, pid):
        key = (pid, proc_start_time(pid))
        if key not in self.digest_cache:
            try:
                self.digest_cache[key] = sha256_file("/proc/%d/exe" % pid)
            except OSError:
                return None
        return self.digest_cache[key]

    def kill_daemon(self, sig, why):
        pid = self.pidfile_pid()
        if not pid or not alive(pid):
            return False
        agents = {p: pair for pair, pids in self.agent_processes().items() for p in pids}
        self.expect_end = True
        os.kill(pid, sig)
        self.note("daemon pid %d %s (%s); agents %s" % (pid, signal.Signals(sig).name, why, sorted(agents)))
        for _ in range(400):
            if not alive(pid):
                break
            time.sleep(0.05)
        if alive(pid):
            self.violate(8, "daemon pid %d did not end after %s" % (pid, signal.Signals(sig).name))
            os.kill(pid, signal.SIGKILL)
        self.expect_end = False
        # A handover that completed before the signal took effect leaves
        # the new copy in the pid file, and the service manager follows it
        # (PIDFile=) rather than starting another. A child it was still
        # handing over to must not hold the lock against the next start.
        successor = self.pidfile_pid()
        if successor and successor != pid and alive(successor):
            self.note("the daemon handed over to pid %d before it ended" % successor)
            self.daemon_pid = successor
            return True
        self.start_daemon("after " + why)
        self.adoption_checks.append((now() + 3 * POLL + 8, now(), agents))
        return True

    # ---- sampling ------------------------------------------------------------

    def read_log(self):
        logpath = self.path("log", "tq-warden.log")
        try:
            st = os.stat(logpath)
        except OSError:
            return
        if self.log_fd is not None and self.log_ino != st.st_ino:
            self._drain_log()
            os.close(self.log_fd)
            self.log_fd = None
        if self.log_fd is None:
            try:
                self.log_fd = os.open(logpath, os.O_RDONLY)
            except OSError:
                return
            self.log_ino = os.fstat(self.log_fd).st_ino
        self._drain_log()
        # Rotation: the live file within its limit (plus one line), and no
        # more backups than asked.
        self.checks[8] += 1
        if st.st_size > (LOG_MAX_MB << 20) + LINE_LIMIT:
            self.violate(8, "log file %d bytes, past the %d MB limit" % (st.st_size, LOG_MAX_MB))
        backups = [f for f in os.listdir(self.path("log")) if f.startswith("tq-warden") and f != "tq-warden.log"]
        if len(backups) > LOG_BACKUPS:
            self.violate(8, "%d log backups kept (limit %d): %s" % (len(backups), LOG_BACKUPS, sorted(backups)))

    def _drain_log(self):
        while True:
            chunk = os.read(self.log_fd, 1 << 20)
            if not chunk:
                break
            self.log_buf += chunk
        *lines, self.log_buf = self.log_buf.split(b"\n")
        t = now()
        for raw in lines:
            if len(raw) > LINE_LIMIT:
                self.violate(8, "a log line of %d bytes" % len(raw))
            line = raw.decode(errors="replace")
            self.log_lines.append((t, line))
            if self.trigger and self.trigger[0].search(line):
                _, action = self.trigger
                self.trigger = None
                action(line)

    def sample(self):
        t = now()
        # 1 and 2: one process per pair, each running a published release.
        procs = self.agent_processes()
        self.checks[1] += 1
        self.checks[2] += 1
        for pair, pids in procs.items():
            if len(pids) > 1:
                self.violate(1, "%d live processes of %s host %s: pids %s" % (len(pids), pair[0], pair[1], pids))
            for pid in pids:
                d = self.exe_digest(pid)
                if d is not None and d not in self.published[pair[0]]:
                    self.violate(2, "%s pid %d runs an executable with digest %s, never published" %
                                 (pair[0], pid, d))
        bindir = self.path("bin")
        for name in os.listdir(bindir):
            p = os.path.join(bindir, name)
            if ASIDE.search(name):
                # A copy on its way in (from a download directory on another
                # file system): renamed into place once whole.
                self.watch_temporary("bin/" + name, t)
                continue
            try:
                st = os.lstat(p)
            except OSError:
                continue
            if not stat.S_ISREG(st.st_mode):
                self.violate(2, "install directory holds %s, not a regular file" % name)
                continue
            key = (name, st.st_ino, st.st_size, st.st_mtime_ns)
            if key not in self.digest_cache:
                try:
                    self.digest_cache[key] = sha256_file(p)
                except OSError:
                    continue
            d = self.digest_cache[key]
            # A file being written shows up once with its final size only
            # when complete: look again before calling it a violation.
            if d not in self.published.get(name, ()):
                time.sleep(0.05)
                try:
                    st2 = os.lstat(p)
                    if (st2.st_ino, st2.st_size, st2.st_mtime_ns) != key[1:]:
                        continue
                except OSError:
                    continue
                self.violate(2, "installed %s has digest %s, never published (size %d)" % (name, d, st.st_size))

        # 5: the daemon's resources, zombies, temporary downloads.
        pid = self.pidfile_pid()
        if pid and alive(pid):
            try:
                status = open("/proc/%d/status" % pid).read()
                threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
                rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
                fds = len(os.listdir("/proc/%d/fd" % pid))
                self.resources.append((t - self.started, threads, fds, rss))
            except (OSError, AttributeError):
                pass
            self.checks[5] += 1
            for child in self.children_of(pid):
                state = stat_field(child, 0)
                if state is None:
                    continue
                zombie = state == "Z"
                key = (child, proc_start_time(child))
                if zombie:
                    first = self.zombies_seen.setdefault(key, t)
                    if t - first > 2.0:
                        self.violate(5, "zombie child pid %d of the daemon for %.1fs" % (child, t - first))
                        self.zombies_seen[key] = t + 3600
        for name in os.listdir(self.path("download")):
            if ".tmp-" in name or ASIDE.search(name):
                self.watch_temporary("download/" + name, t)
        self.tmp_seen = {k: v for k, v in self.tmp_seen.items() if os.path.exists(self.path(k))}

        # 8: the daemon never ends unless asked.
        self.checks[8] += 1
        if not self.expect_end and (not pid or not alive(pid)):
            time.sleep(0.3)  # a handover writes the new pid just before the old copy exits
            pid = self.pidfile_pid()
            if pid and alive(pid):
                pass
            elif self.restart_at is not None:
                if now() >= self.restart_at:
                    self.restart_at = None
                    self.start_daemon("service manager restart after a start without the API")
            else:
                self.violate(8, "the daemon (pid %s) ended on its own" % self.daemon_pid)
                self.start_daemon("service manager restart")
        self.daemon_pid = self.pidfile_pid()

        # 4: agents survived the daemon and were adopted.
        for check in list(self.adoption_checks):
            deadline, restarted, agents = check
            # The next copy adopts once it has the agent list: not while the
            # API is down, and a few polls after it is back.
            api_down = "apifault" in self.busy or "apiproxy" in self.busy
            if t < deadline or api_down or t < self.api_back + 3 * POLL + HANDOFF_WAIT:
                continue
            self.adoption_checks.remove(check)
            self.checks[4] += 1
            text = "\n".join(line for lt, line in self.log_lines if lt >= restarted - 1)
            for apid, pair in agents.items():
                if alive(apid) and not re.search(r"found %s pid %d\b" % (re.escape(pair[0]), apid), text):
                    self.violate(4, "agent %s pid %d outlived the daemon but was not adopted" % (pair[0], apid))

    def watch_temporary(self, rel, t):
        first = self.tmp_seen.setdefault(rel, t)
        if t - first > 90:
            self.violate(5, "temporary file %s outlived its download or copy (%.0fs)" % (rel, t - first))
            self.tmp_seen[rel] = t + 3600

    def children_of(self, pid):
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                return [int(x) for x in f.read().split()]
        except OSError:
            return []

    def poll_api(self):
        """7: commands answered once, hosts registered once."""
        st = self.api("GET", "/admin/state")
        results = collections.Counter(r["command"]["id"] for r in st["commandResults"])
        self.checks[7] += 1
        for cid, n in results.items():
            if n > 1 and cid not in getattr(self, "dup_reported", set()):
                self.dup_reported = getattr(self, "dup_reported", set()) | {cid}
                self.violate(7, "command %d (%s) got %d results" % (cid, self.commands.get(cid), n))
        # Our Redis, whatever else listens on this machine: one host, ever.
        ours = [h for h in st["hosts"] if self.is_our_redis(h)]
        if len(ours) > 1 and not self.dup_reported_hosts:
            self.dup_reported_hosts = True
            self.violate(7, "our Redis registered as %d hosts: %s" % (len(ours), [h["id"] for h in ours]))
        regs = st["registrations"]
        for reg in regs[self.registrations_seen:]:
            for entry in reg.get("data") or []:
                host = entry.get("host", {})
                if self.is_our_redis(host) and self.redis_down_since and \
                        now() - self.redis_down_since > DISCOVERY + 2:
                    self.violate(7, "Redis registered again while stopped: %s" % json.dumps(host)[:300])
        self.registrations_seen = len(regs)
        if self.redis_host_id is None and ours:
            self.redis_host_id = ours[0]["id"]
            self.note("redis registered as host %d" % self.redis_host_id)
            self.push_wanted()
        return st

    def is_our_redis(self, host):
        return host.get("type") == "redis" and \
            (host.get("description") or "").endswith("listening on 127.0.0.1:%d" % self.redis_port)

    def read_requests(self):
        try:
            with open(self.path("requests.log")) as f:
                f.seek(self.request_log_pos)
                text = f.read()
                self.request_log_pos = f.tell()
        except OSError:
            return
        t = now()
        for line in text.splitlines():
            parts = line.split()
            if len(parts) == 4 and len(parts[0]) >= 23:
                # When the suite read it (for the storm windows) and when
                # tq-devapi answered it (for the gaps between retries).
                stamp = parts[0]
                seconds = int(stamp[11:13]) * 3600 + int(stamp[14:16]) * 60 + float(stamp[17:23])
                self.requests.append((t, parts[1], parts[2], int(parts[3]), seconds))

    # ---- the schedule --------------------------------------------------------
    #
    # Faults overlap: each takes the resources it changes (the API's faults,
    # the API proxy, the download proxy, one agent's releases, the
    # program's own releases, Redis, the download tmpfs) and gives them back
    # when its time is up, so that a kill can land in a 5xx storm during a
    # slow download of a release that crashes.

    KINDS = [
        ("api_5xx_storm", 3), ("api_401", 2), ("api_hang", 2), ("api_garbage", 2), ("api_reset", 2),
        ("api_slow", 1), ("dl_truncated", 2), ("dl_bad_digest", 2), ("dl_slow", 2), ("dl_404", 1),
        ("dl_oversized", 1), ("agent_release", 4), ("agent_misbehaves", 3), ("warden_release", 2),
        ("warden_never_reports", 1), ("kill9", 3), ("kill9_download", 1), ("kill9_install", 1),
        ("kill9_handoff", 1), ("sigint", 2), ("lock_delete", 2), ("lock_replace", 1), ("enospc", 2),
        ("redis_toggle", 2), ("command", 4),
    ]

    def fault(self):
        total = sum(w for _, w in self.KINDS)
        for _ in range(10):
            pick = self.rng.uniform(0, total)
            for kind, w in self.KINDS:
                pick -= w
                if pick <= 0:
                    break
            if getattr(self, "f_" + kind)() is not False:
                self.faults[kind] += 1
                return

    def take(self, *resources):
        """Takes the resources, or says False when one is taken."""
        if any(r in self.busy for r in resources):
            return False
        self.busy.update(resources)
        return True

    def later(self, seconds, action, *resources):
        """Runs `action` in `seconds`, then gives the resources back."""
        self.seq += 1
        heapq.heappush(self.pending, (now() + seconds, self.seq, action, resources))

    def run_pending(self, all_of_them=False):
        while self.pending and (all_of_them or self.pending[0][0] <= now()):
            _, _, action, resources = heapq.heappop(self.pending)
            action()
            self.busy.difference_update(resources)

    def api_fault(self, fault, seconds, what, on_end=None):
        if not self.take("apifault"):
            return False
        self.api("PUT", "/admin/faults", fault)
        self.note("API fault %s for %.0fs" % (what, seconds))
        self.faults["API faults"] += 1

        def end():
            self.api("DELETE", "/admin/faults")
            self.api_back = now()
            self.note("API fault %s over" % what)
            if on_end:
                on_end()
        self.later(seconds, end, "apifault")

    def f_api_5xx_storm(self):
        start = now()
        return self.api_fault({"path": "^/api/", "status": self.rng.choice([500, 502, 503])},
                              self.rng.uniform(10, 25), "5xx storm", lambda: self.storms.append((start, now())))

    def f_api_401(self):
        return self.api_fault({"path": "^/api/v2/hosts/[0-9]+/agents$", "status": 401, "count": 3}, 4, "401")

    def f_api_garbage(self):
        body = self.rng.choice(["<html>not json", '{"data": [{"id": 1,', "\u0000\u0001garbage", '{"data": 7}'])
        return self.api_fault({"path": "^/api/v2/hosts", "status": 200, "body": body, "count": 4}, 5, "garbage body")

    def f_api_slow(self):
        return self.api_fault({"path": "^/api/", "status": 0, "delayMs": 2500}, 8, "slow answers")

    def proxy_fault(self, proxy, mode, seconds):
        if not self.take(proxy.name + "proxy"):
            return False
        proxy.set(mode)
        self.note("%s connections %s for %.0fs" % (proxy.name, mode, seconds))

        def end():
            proxy.set("pass")
            if proxy is self.api_proxy:
                self.api_back = now()
            self.note("%s connections pass" % proxy.name)
        self.later(seconds, end, proxy.name + "proxy")

    def f_api_hang(self):
        # Now and then past the client's 30 s limit for an answer.
        seconds = self.rng.uniform(34, 40) if self.rng.random() < 0.3 else self.rng.uniform(5, 15)
        if self.proxy_fault(self.api_proxy, "hang", seconds) is False:
            return False
        self.faults["API faults"] += 1

    def f_api_reset(self):
        if self.proxy_fault(self.api_proxy, "reset", self.rng.uniform(3, 8)) is False:
            return False
        self.faults["API faults"] += 1

    def free_agent(self, names=OS_AGENTS):
        free = [n for n in names if "rel:" + n not in self.busy]
        return self.rng.choice(free) if free else None

    def dl_fault(self, mode, seconds):
        name = self.free_agent()
        if name is None or self.proxy_fault(self.cdn_proxy, mode, seconds) is False:
            return False
        self.release_agent(name)
        self.push_wanted()
        self.faults["download faults"] += 1

    def f_dl_truncated(self):
        return self.dl_fault("truncate", self.rng.uniform(4, 8))

    def f_dl_slow(self):
        return self.dl_fault("slow", self.rng.uniform(4, 10))

    def bad_release(self, kind):
        name = self.free_agent()
        if name is None or not self.take("rel:" + name):
            return False
        good = self.wanted[name]
        self.release_agent(name, bad=kind)
        self.push_wanted()
        self.faults["download faults"] += 1
        self.faults["roll-backs"] += 1

        def fixed():
            # A fixed release follows, as the service would publish it.
            if self.rng.random() < 0.5:
                self.wanted[name] = good
                self.note("%s back to %s" % (name, good[1][:6]))
            else:
                self.release_agent(name)
            self.push_wanted()
        self.later(self.rng.uniform(2 * POLL, 4 * POLL), fixed, "rel:" + name)

    def f_dl_bad_digest(self):
        return self.bad_release("digest")

    def f_dl_404(self):
        return self.bad_release("missing")

    def f_dl_oversized(self):
        return self.bad_release("oversized")

    def f_agent_release(self):
        names = [n for n in OS_AGENTS + (DB_AGENT,) if "rel:" + n not in self.busy]
        if not names:
            return False
        for name in self.rng.sample(names, self.rng.randint(1, len(names))):
            self.release_agent(name)
        self.push_wanted()

    def f_agent_misbehaves(self):
        name = self.free_agent(OS_AGENTS + (DB_AGENT,))
        if name is None or not self.take("rel:" + name):
            return False
        behaviour = self.rng.choice(["--exit-at-once", "--exit-at-once=3", "--crash-after=%dms" %
                                     self.rng.randint(300, 4000), "--ignore-term"])
        self.release_agent(name, behaviour)
        self.push_wanted()

        def fixed():
            self.release_agent(name)
            self.push_wanted()
        self.later(self.rng.uniform(6, 20), fixed, "rel:" + name)

    def f_warden_release(self):
        if "rel:tq-warden" in self.busy:
            return False
        self.release_warden()
        self.push_wanted()
        self.faults["handoffs"] += 1

    def f_warden_never_reports(self):
        if not self.take("rel:tq-warden"):
            return False
        good = self.wanted["tq-warden"]
        self.release_warden(never_reports=True)
        self.push_wanted()
        self.faults["failed handoffs"] += 1

        def back():
            self.wanted["tq-warden"] = good
            self.push_wanted()
            self.note("tq-warden release back to %s" % good[1][:6])
        self.later(HANDOFF_WAIT + 3 * POLL, back, "rel:tq-warden")

    def f_kill9(self):
        if self.kill_daemon(signal.SIGKILL, "kill -9"):
            self.faults["kills"] += 1

    def kill_on(self, pattern, why):
        fired = []
        self.trigger = (re.compile(pattern), fired.append)
        deadline = now() + 20
        while not fired and now() < deadline:
            self.tick()
        self.trigger = None
        if fired and self.kill_daemon(signal.SIGKILL, "kill -9 " + why):
            self.faults["kills"] += 1

    def f_kill9_download(self):
        name = self.free_agent()
        if name is None or self.proxy_fault(self.cdn_proxy, "slow", 15) is False:
            return False
        self.release_agent(name)
        self.push_wanted()
        self.kill_on(r"starting download of", "during a download")

    def f_kill9_install(self):
        name = self.free_agent()
        if name is None:
            return False
        self.release_agent(name)
        self.push_wanted()
        self.kill_on(r"installing new agents", "during an install")

    def f_kill9_handoff(self):
        if "rel:tq-warden" in self.busy:
            return False
        self.release_warden()
        self.push_wanted()
        # Either as the new copy starts, or while it waits for the answer
        # to its report (the parent checking it and writing the pid file).
        moment = self.rng.choice([r"spawned new supervisor with pid", r"syncWithParent awaiting parent response"])
        self.kill_on(moment, "during a handoff")
        self.faults["handoffs"] += 1

    def f_sigint(self):
        if self.kill_daemon(signal.SIGINT, "SIGINT"):
            self.faults["SIGINT"] += 1

    def lock_files(self):
        try:
            return [f for f in os.listdir(self.path("lock")) if re.match(r"tq-[a-z-]+_\d+$", f)
                    and not f.startswith("tq-warden")]
        except OSError:
            return []

    def f_lock_delete(self):
        locks = self.lock_files()
        if locks:
            name = self.rng.choice(locks)
            os.unlink(self.path("lock", name))
            self.note("lock file %s deleted" % name)

    def f_lock_replace(self):
        locks = self.lock_files()
        if locks:
            name = self.rng.choice(locks)
            aside = self.path("lock", ".soak-" + name)
            open(aside, "w").close()
            os.rename(aside, self.path("lock", name))
            self.note("lock file %s replaced" % name)

    def f_enospc(self):
        name = self.free_agent()
        if not self.mounted or name is None or not self.take("tmpfs"):
            return False
        filler = self.path("download", "zz-filler")
        st = os.statvfs(self.path("download"))
        with open(filler, "wb") as f:
            try:
                os.posix_fallocate(f.fileno(), 0, st.f_bavail * st.f_frsize)
            except OSError:
                pass
        self.note("download tmpfs filled")
        self.release_agent(name)
        self.push_wanted()
        self.faults["ENOSPC"] += 1

        def emptied():
            os.unlink(filler)
            self.note("download tmpfs emptied")
        self.later(self.rng.uniform(2 * POLL, 4 * POLL), emptied, "tmpfs")

    def f_redis_toggle(self):
        if not self.take("redis"):
            return False
        self.later(DISCOVERY, lambda: None, "redis")
        if self.redis and self.redis.poll() is None:
            self.stop_redis()
        else:
            self.start_redis()

    def f_command(self):
        procs = self.agent_processes()
        choices = ["fetchlog"]
        if procs:
            choices += ["killproc", "stacktrace"]
        kind = self.rng.choice(choices)
        if kind == "fetchlog":
            host, agent, line = self.os_host, "tq-warden", "fetchlog %d" % self.rng.randint(10, 5000)
        else:
            (name, hid), pids = self.rng.choice(sorted(procs.items()))
            host, agent = hid, name
            line = "stacktrace" if kind == "stacktrace" else "killproc %s %d %d" % (name, hid, pids[0])
        c = self.api("POST", "/admin/hosts/%d/agents/%s/commands" % (host, agent), line, "text/plain")
        self.commands[c["id"]] = line
        self.note("command %d queued for %s host %d: %s" % (c["id"], agent, host, line))
        self.faults["commands"] += 1

    # ---- the run -------------------------------------------------------------

    def tick(self):
        self.run_pending()
        self.read_log()
        self.sample()
        self.read_requests()
        if now() - getattr(self, "last_api_poll", 0) > 2:
            self.last_api_poll = now()
            self.poll_api()
        time.sleep(SAMPLE_EVERY)

    def run_for(self, seconds):
        end = now() + seconds
        while now() < end:
            self.tick()

    def wait_for(self, what, predicate, seconds):
        end = now() + seconds
        while now() < end:
            if predicate():
                return True
            self.tick()
        return False

    def begin(self):
        self.start_daemon("first start")
        self.note("waiting for the OS host")

        def registered():
            hosts = self.api("GET", "/admin/state")["hosts"]
            os_hosts = [h for h in hosts if h.get("type") == "os"]
            if os_hosts:
                self.os_host = os_hosts[0]["id"]
            return self.os_host is not None
        if not self.wait_for("OS host", registered, 60):
            raise Violation("the program never registered its OS host")
        rel, digest = self.publish_file("tq-warden", self.warden_bytes)
        self.wanted["tq-warden"] = (self.version, digest, rel)
        self.published["tq-warden"].add(digest)
        for name in OS_AGENTS + (DB_AGENT,):
            self.release_agent(name)
        self.push_wanted()
        self.note("OS host %d; agents wanted" % self.os_host)
        self.wait_for("agents", lambda: len(self.agent_processes()) >= len(OS_AGENTS), 60)

    def schedule(self, until):
        while now() < until:
            self.fault()
            self.run_for(self.rng.uniform(1.5, 5))

    def settle(self):
        """The quiet tail: faults off, good releases; everything must come right."""
        self.run_pending(all_of_them=True)
        self.api("DELETE", "/admin/faults")
        self.api_proxy.set("pass")
        self.cdn_proxy.set("pass")
        self.start_redis()
        for name in OS_AGENTS + (DB_AGENT,):
            self.release_agent(name)
        self.release_warden()
        self.push_wanted()
        last_fault = now()
        self.note("faults over: final releases published")
        # The last step of a fault may have been a restart whose agents are
        # still being adopted, and the Redis host may need a discovery round.
        deadline = last_fault + 3 * POLL + HANDOFF_WAIT + DISCOVERY + 10
        self.checks[3] += 1
        reason = ["not checked"]

        def converged():
            if self.redis_host_id is None:
                reason[0] = "redis not registered yet"
                return False
            procs = self.agent_processes()
            for name, (version, digest, rel) in self.wanted.items():
                if name == "tq-warden":
                    pid = self.pidfile_pid()
                    d = self.exe_digest(pid) if pid else None
                    if d != digest:
                        reason[0] = "tq-warden runs %s, not %s" % (d and d[:6], digest[:6])
                        return False
                    continue
                host = self.redis_host_id if name == DB_AGENT else self.os_host
                pids = procs.get((name, host), [])
                if len(pids) != 1:
                    reason[0] = "%s host %d: %d processes" % (name, host, len(pids))
                    return False
                if self.exe_digest(pids[0]) != digest:
                    reason[0] = "%s runs %s, not the wanted %s" % (name, self.exe_digest(pids[0])[:6], digest[:6])
                    return False
            r = subprocess.run([self.status_bin, "--pid-dir=" + self.path("run")], capture_output=True, text=True)
            if r.returncode != 0:
                reason[0] = "tq-warden-status: %s" % (r.stdout + r.stderr).strip()[-300:]
                return False
            return True
        if self.wait_for("convergence", converged, deadline - now()):
            self.note("converged %.1fs after the last fault" % (now() - last_fault))
            self.converged_after = now() - last_fault
        else:
            self.violate(3, "not converged %.0fs after the last fault: %s" % (now() - last_fault, reason[0]))
        # Give the commands queued last their answers, then look once more.
        self.run_for(2 * POLL + 2)
        while self.adoption_checks:
            self.run_for(1)

    def finish_checks(self):
        st = self.poll_api()
        results = collections.Counter(r["command"]["id"] for r in st["commandResults"])
        self.checks[7] += 1
        for cid, line in self.commands.items():
            if results[cid] != 1:
                self.violate(7, "command %d (%s) got %d results" % (cid, line, results[cid]))
        # 5: growth of the daemon's threads, descriptors and memory.
        n = len(self.resources)
        if n >= 8:
            q = n // 4
            first, last = self.resources[:q], self.resources[-q:]
            slack = {1: (1.25, 6), 2: (1.25, 12), 3: (1.25, 4096)}
            names = {1: "threads", 2: "descriptors", 3: "RSS (kB)"}
            for i, (factor, extra) in slack.items():
                a = max(r[i] for r in first)
                b = max(r[i] for r in last)
                self.checks[5] += 1
                if b > a * factor + extra:
                    self.violate(5, "%s grew: %d in the first quarter, %d in the last" % (names[i], a, b))
        leftovers = [d + "/" + f for d in ("download", "bin") for f in os.listdir(self.path(d))
                     if ".tmp-" in f or ASIDE.search(f)]
        if leftovers:
            self.violate(5, "temporary downloads left: %s" % leftovers)
        # 6: no retry storm.
        self.check_rates()

    def check_rates(self):
        api = [r for r in self.requests if r[2].startswith("/api/")]
        if not api:
            return
        self.checks[6] += 1

        def rate(start, end):
            n = sum(1 for r in api if start <= r[0] < end)
            return n * 60.0 / max(end - start, 1e-9)
        # Steady: the quiet tail (after the final releases settled).
        tail_start = self.settled_at if getattr(self, "settled_at", None) else api[-1][0] - 20
        steady = rate(tail_start, now())
        self.rates = {"steady": steady, "storm": []}
        for start, end in self.storms:
            # A copy starting up asks for everything once: that is not a
            # retry, and not what this measures.
            if end - start < 5 or any(start - 5 <= t <= end for t in self.start_times):
                continue
            r = rate(start + 1, end)
            self.rates["storm"].append(r)
            if r > 3 * steady + 30:
                self.violate(6, "%.0f API requests a minute during a 5xx storm, %.0f when steady" % (r, steady))
        # Retries wait: the same GET answered 5xx is not asked again at once
        # (by the answers' own times; across midnight the gap is skipped). A
        # copy the suite started in between (after a kill) asks for what it
        # needs once: that is not a retry.
        last = {}
        for t, m, p, s, answered in api:
            if m != "GET":
                continue
            if p in last and last[p][1] >= 500 and 0 <= answered - last[p][0] < 0.5:
                if not any(last[p][0] - 0.05 <= launch <= answered for launch in self.launches):
                    self.violate(6, "GET %s asked again %.2fs after a %d (read at %.1fs)"
                                 % (p, answered - last[p][0], last[p][1], t - self.started))
                    break
            last[p] = (answered, s)

    def teardown(self):
        self.expect_end = True
        pid = self.pidfile_pid()
        if pid and alive(pid):
            os.kill(pid, signal.SIGTERM)
            for _ in range(600):
                if not alive(pid):
                    break
                time.sleep(0.05)
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        # Agents the daemon should have stopped with it; any left are ours to end.
        for pids in self.agent_processes().values():
            for p in pids:
                try:
                    os.kill(p, signal.SIGKILL)
                except OSError:
                    pass
        self.api_proxy.stop()
        self.cdn_proxy.stop()
        for p in self.children:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if self.log_fd is not None:
            os.close(self.log_fd)
        if self.mounted:
            subprocess.run(["umount", self.path("download")])
        if not self.args.keep:
            shutil.rmtree(self.state, ignore_errors=True)
        else:
            print("soak: state kept in %s" % self.state, file=sys.stderr)

    def run(self):
        print("soak: seed %d, %d s, build %s" % (self.seed, self.args.seconds, self.build), file=sys.stderr,
              flush=True)
        self.setup()
        try:
            self.begin()
            quiet_tail = 3 * POLL + HANDOFF_WAIT + DISCOVERY + 20
            self.schedule(self.started + max(self.args.seconds - quiet_tail, 10))
            self.settle()
            self.settled_at = now() - 2 * POLL - 2
            self.finish_checks()
        except Violation as v:
            self.violate(3, str(v))
        finally:
            self.teardown()
        self.report()
        return 1 if self.violations else 0

    def report(self):
        names = {1: "one process per (agent, host)", 2: "only published executables",
                 3: "converged after the last fault", 4: "agents adopted, not restarted",
                 5: "bounded threads, fds, memory, zombies, temp files", 6: "no retry storm",
                 7: "commands answered once, hosts registered once", 8: "the daemon ends only when asked; log bounded"}
        counts = collections.Counter(v[0] for v in self.violations)
        out = ["", "soak: seed %d, %.0f s" % (self.seed, now() - self.started), "",
               "%-3s %-52s %8s %10s" % ("#", "invariant", "checks", "violations")]
        for i in range(1, 9):
            out.append("%-3d %-52s %8d %10d" % (i, names[i], self.checks[i], counts[i]))
        out.append("")
        if self.resources:
            n = len(self.resources)
            picks = [("start", self.resources[0]), ("middle", self.resources[n // 2]), ("end", self.resources[-1])]
            out.append("%-8s %8s %8s %10s" % ("daemon", "threads", "fds", "RSS kB"))
            for label, r in picks:
                out.append("%-8s %8d %8d %10d" % (label, r[1], r[2], r[3]))
            out.append("%-8s %8d %8d %10d" % ("max", max(r[1] for r in self.resources),
                                              max(r[2] for r in self.resources), max(r[3] for r in self.resources)))
            out.append("")
        if getattr(self, "rates", None):
            storms = self.rates["storm"]
            out.append("API requests a minute: steady %.0f, during 5xx storms %s" %
                       (self.rates["steady"], ", ".join("%.0f" % r for r in storms) or "none"))
        if getattr(self, "converged_after", None) is not None:
            out.append("converged %.1f s after the last fault" % self.converged_after)
        out.append("faults: " + ", ".join("%s %d" % (k, v) for k, v in sorted(self.faults.items())))
        out.append("proxy connections: " + ", ".join("%s %d" % (k, v) for k, v in sorted((self.api_proxy.counts + self.cdn_proxy.counts).items())))
        print("\n".join(out))
        sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=int, default=150)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--keep", action="store_true", help="keep the state directory")
    ap.add_argument("--verbose", action="store_true", help="print the schedule as it runs")
    ap.add_argument("build_dir")
    args = ap.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1, 1 << 31)
    soak = Soak(args)

    def interrupted(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupted)
    return soak.run()


if __name__ == "__main__":
    sys.exit(main())
