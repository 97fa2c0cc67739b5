// Whether a fleet of tq-wardens spreads its load on the API. Every customer
// machine runs one daemon, so at fleet scale what matters is that their
// check-ins do not pile up on the same seconds, in the steady state and
// after they all restart at once (a package upgrade rolled out fleet-wide, a
// network outage that ends).
//
// The benchmark starts one tq-devapi on loopback, logging every request, and
// N real tq-wardens against it, each with a host name of its own (so a host
// of its own), its own lock, pid, log and download directories, no
// configuration file, no discovery and a short check-in interval. Once all
// have started (each has made its start-up check-in), it lets two periods
// pass (a daemon's ticker starts at the first period boundary after its
// check-in service does, which can be a period after the start-up check-in,
// and ticks differently in its first period) and watches `--steady` periods;
// then it stops them all by pid (SIGTERM) and starts them all again at once,
// and watches every period from the restart until `--after` periods after
// the last start-up check-in.
//
// Measured from tq-devapi's request log, per check-in period [k·I, (k+1)·I)
// of Unix time (the periods the daemon's ticker uses): the check-ins in each
// second of the period. Goal, for every period watched, in the steady state
// and after the restart: the busiest second holds at most twice the mean
// (the period's check-ins / I). The start-up requests (everything up to each
// daemon's start-up check-in, which it sends at once on start) are left out
// of the goal after the restart: a simultaneous start sends them
// simultaneously by definition. Every request (check-ins, configuration
// polls, ...) is shown per period too, without a goal, as is the busiest
// second of the start-ups.
//
// Figures are whole processes: tq-devapi's requests per second, the
// daemons' summed resident size (VmRSS; and Pss, which shares the common
// pages out) just before each stop, and their summed CPU time (user +
// system, all threads, from wait4) per run. Every process is started here
// and ended by its pid, also on SIGINT/SIGTERM. Exits 2 when a goal is
// missed, 1 when the fleet could not be run.
//
// The interval defaults to 10 s: the daemon ticks in whole seconds, so a
// shorter period has too few seconds to tell a spread from a burst, and with
// 200 hosts a mean of 20 check-ins a second leaves chance alone above twice
// the mean about once in 10000 periods (once in 40 at 20 s).
//
//   fleet_bench [--hosts N] [--interval SECONDS] [--steady N] [--after N] [--keep]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

namespace {

namespace fs = std::filesystem;
using Ms = std::int64_t;  // milliseconds since the epoch, as tq-devapi logs them

const std::string kToken = "0123456789abcdef0123456789abcdef";

volatile sig_atomic_t interrupted = 0;
void onSignal(int) { interrupted = 1; }

Ms nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sleeps until `until` in short steps; false when a signal asks to stop.
bool pauseUntil(Ms until) {
  while (!interrupted && nowMs() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<Ms>(100, std::max<Ms>(1, until - nowMs()))));
  return !interrupted;
}

// Starts argv with an environment of its own, standard input from /dev/null
// and standard output and error appended to `output`; -1 when it fails.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = -1;
  int err = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    std::fprintf(stderr, "spawn %s: %s\n", args[0], std::strerror(err));
    return -1;
  }
  return pid;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }

// Stops every process in `pids` with SIGTERM, all at once, and reaps them;
// those still there after `patience` get SIGKILL. Returns their summed CPU
// time (user + system, every thread) in seconds and empties `pids`.
double stopAll(std::vector<pid_t>& pids, std::chrono::seconds patience) {
  for (pid_t p : pids) kill(p, SIGTERM);
  double cpu = 0;
  auto reap = [&](int flags) {
    std::vector<pid_t> left;
    for (pid_t p : pids) {
      int status = 0;
      rusage usage{};
      pid_t r = wait4(p, &status, flags, &usage);
      if (r == p || (r < 0 && errno == ECHILD)) {
        if (r == p) cpu += seconds(usage.ru_utime) + seconds(usage.ru_stime);
      } else {
        left.push_back(p);
      }
    }
    pids = left;
  };
  Ms deadline = nowMs() + std::chrono::milliseconds(patience).count();
  for (reap(WNOHANG); !pids.empty() && nowMs() < deadline; reap(WNOHANG))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!pids.empty()) {
    std::fprintf(stderr, "%zu processes ignored SIGTERM for %llds: killed\n", pids.size(),
                 static_cast<long long>(patience.count()));
    for (pid_t p : pids) kill(p, SIGKILL);
    reap(0);
  }
  return cpu;
}

// A kB figure of /proc/<pid>/<file> ("VmRSS:", "Pss:"); 0 when absent.
long long procKB(pid_t pid, const char* file, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/{}", pid, file));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + field.size());
  return 0;
}

struct Request {
  Ms at = 0;
  std::string method, path;
  int status = 0;
  std::uint64_t checkinHost = 0;  // the host whose check-in this is; 0: another request
};

// tq-devapi's request log, read as it grows: "<RFC 3339 ms> <method> <path> <status>".
class RequestLog {
 public:
  explicit RequestLog(std::string path) : path_(std::move(path)) {}
  const std::vector<Request>& Poll() {
    std::ifstream in(path_);
    in.seekg(offset_);
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written: read again next time
      offset_ += static_cast<std::streamoff>(line.size() + 1);
      if (auto r = parse(line)) all_.push_back(*r);
    }
    return all_;
  }

 private:
  static std::optional<Request> parse(const std::string& line) {
    std::istringstream fields(line);
    std::string time;
    Request r;
    if (!(fields >> time >> r.method >> r.path >> r.status) || time.size() != 24) return std::nullopt;
    std::tm tm{};
    if (!strptime(time.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return std::nullopt;
    r.at = static_cast<Ms>(timegm(&tm)) * 1000 + std::atoi(time.c_str() + 20);
    const std::string prefix = "/api/v2/hosts/", suffix = "/agents/tq-warden/checkin";
    if (r.method == "POST" && r.path.rfind(prefix, 0) == 0 && r.path.size() > prefix.size() + suffix.size() &&
        r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0)
      r.checkinHost = std::strtoull(r.path.c_str() + prefix.size(), nullptr, 10);
    return r;
  }
  std::string path_;
  std::streamoff offset_ = 0;
  std::vector<Request> all_;
};

// Each host's first check-in at or after `from`: the one it sends at start-up.
std::map<std::uint64_t, Ms> startupCheckins(const std::vector<Request>& log, Ms from) {
  std::map<std::uint64_t, Ms> first;
  for (const auto& r : log)
    if (r.checkinHost && r.at >= from) first.emplace(r.checkinHost, r.at);
  return first;
}

struct Period {
  Ms start = 0;
  int checkins = 0, busiestCheckins = 0;
  std::size_t hosts = 0;                   // hosts with a check-in counted in the period
  int requests = -1, busiestRequests = 0;  // requests -1: the period is not wholly after the start-ups
};

double ratio(int busiest, int count, int interval) {
  return count <= 0 ? 0 : busiest / (static_cast<double>(count) / interval);
}

// The periods [from, to) of `interval` seconds: the check-ins since
// `checkinsFrom` but the start-up ones, and every request in the periods
// that start at or after `requestsFrom`, per second.
std::vector<Period> periods(const std::vector<Request>& log, Ms from, Ms to, int interval,
                            const std::map<std::uint64_t, Ms>& startup, Ms checkinsFrom, Ms requestsFrom) {
  std::vector<Period> out;
  const Ms length = Ms{interval} * 1000;
  for (Ms p = from; p + length <= to; p += length) {
    Period period{p};
    std::vector<int> checkins(static_cast<std::size_t>(interval)), requests(checkins.size());
    std::set<std::uint64_t> hosts;
    for (const auto& r : log) {
      if (r.at < p || r.at >= p + length) continue;
      auto second = static_cast<std::size_t>((r.at - p) / 1000);
      ++requests[second];
      auto first = startup.find(r.checkinHost);
      bool startupCheckin = first != startup.end() && first->second == r.at;
      if (r.checkinHost && r.at >= checkinsFrom && !startupCheckin) {
        ++checkins[second];
        hosts.insert(r.checkinHost);
      }
    }
    period.hosts = hosts.size();
    for (std::size_t s = 0; s < checkins.size(); ++s) {
      period.checkins += checkins[s];
      period.busiestCheckins = std::max(period.busiestCheckins, checkins[s]);
    }
    if (p >= requestsFrom) {
      period.requests = 0;
      for (int n : requests) {
        period.requests += n;
        period.busiestRequests = std::max(period.busiestRequests, n);
      }
    }
    out.push_back(period);
  }
  return out;
}

// Prints the periods and whether each meets the goal; true when all do.
// "silent": hosts of the fleet without a check-in counted in the period.
bool report(const char* title, const std::vector<Period>& ps, Ms origin, int interval, int fleet) {
  std::printf("\n%s\n", title);
  std::printf("%7s | %9s %7s %7s %6s %6s | %8s %7s %7s %6s\n", "period", "check-ins", "mean/s", "busiest", "ratio",
              "silent", "requests", "mean/s", "busiest", "ratio");
  bool met = true;
  for (const auto& p : ps) {
    double r = ratio(p.busiestCheckins, p.checkins, interval);
    bool ok = r <= 2.0;
    met = met && ok;
    std::string requests = p.requests < 0 ? fmt::format("{:>8} {:>7} {:>7} {:>6}", "-", "-", "-", "-")
                                          : fmt::format("{:8} {:7.1f} {:7} {:6.2f}", p.requests,
                                                        static_cast<double>(p.requests) / interval, p.busiestRequests,
                                                        ratio(p.busiestRequests, p.requests, interval));
    std::printf("%+6.0fs | %9d %7.1f %7d %6.2f %6zu | %s  %s\n", static_cast<double>(p.start - origin) / 1000,
                p.checkins, static_cast<double>(p.checkins) / interval, p.busiestCheckins, r,
                static_cast<std::size_t>(fleet) - p.hosts, requests.c_str(), ok ? "" : "MISSED");
  }
  return met;
}

// The busiest second of the requests in [from, to).
int busiestSecond(const std::vector<Request>& log, Ms from, Ms to) {
  std::map<Ms, int> perSecond;
  int busiest = 0;
  for (const auto& r : log)
    if (r.at >= from && r.at < to) busiest = std::max(busiest, ++perSecond[r.at / 1000]);
  return busiest;
}

Ms ceilTo(Ms t, Ms length) { return (t + length - 1) / length * length; }

// One run of the whole fleet, from start to stop.
struct Run {
  Ms start = 0, lastStartup = 0, stop = 0, stopped = 0;
  std::map<std::uint64_t, Ms> startup;  // each host's start-up check-in
  long long rss = 0, pss = 0;           // summed, kB, just before the stop
  double cpu = 0;                       // summed, seconds, whole processes
};

struct Fleet {
  std::string warden, dir, apiURL;
  int hosts = 0, interval = 0;
  std::vector<pid_t> pids;

  bool Start() {
    for (int i = 0; i < hosts; ++i) {
      auto home = fmt::format("{}/host-{:03}", dir, i);
      fs::create_directories(home);
      std::vector<std::string> argv = {warden,
                                       "--config-file=",
                                       "--foreground",
                                       "--silent",
                                       "--hostname=" + fmt::format("fleet-{:03}", i),
                                       "--api-uri=" + apiURL + "/api",
                                       "--cdn-uri=" + apiURL + "/cdn/",
                                       fmt::format("--checkin-interval={}s", interval),
                                       "--host-discovery-interval=0",
                                       "--log-type=file",
                                       "--log-dir=" + home + "/log",
                                       "--lock-dir=" + home + "/lock",
                                       "--pid-dir=" + home + "/run",
                                       "--download-dir=" + home + "/download",
                                       "--agent-install-dir=" + home + "/bin"};
      // The token through the environment, as installations give it.
      pid_t pid = spawn(argv, {"PATH=/usr/bin:/bin", "TQ_API_TOKEN=" + kToken}, home + "/output");
      if (pid < 0) return false;
      pids.push_back(pid);
    }
    return true;
  }

  // Summed VmRSS and Pss of the running daemons, in kB.
  std::pair<long long, long long> Resident() const {
    long long rss = 0, pss = 0;
    for (pid_t p : pids) {
      rss += procKB(p, "status", "VmRSS:");
      pss += procKB(p, "smaps_rollup", "Pss:");
    }
    return {rss, pss};
  }

  // Starts every daemon and waits (bounded) until each host has sent its
  // start-up check-in; false (said on standard error) when some did not.
  bool Begin(RequestLog& log, Run& run) {
    run.start = nowMs();
    if (!Start()) return false;
    Ms deadline = nowMs() + 120'000;
    while (!interrupted && nowMs() < deadline) {
      run.startup = startupCheckins(log.Poll(), run.start);
      if (run.startup.size() >= static_cast<std::size_t>(hosts)) break;
      for (pid_t p : pids) {
        int status = 0;
        if (waitpid(p, &status, WNOHANG) == p) {
          std::fprintf(stderr, "tq-warden pid %d ended early (status %d); see %s/host-*/\n", p, status, dir.c_str());
          pids.erase(std::find(pids.begin(), pids.end(), p));
          return false;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (run.startup.size() < static_cast<std::size_t>(hosts)) {
      std::fprintf(stderr, "only %zu of %d hosts checked in\n", run.startup.size(), hosts);
      return false;
    }
    for (const auto& [host, at] : run.startup) run.lastStartup = std::max(run.lastStartup, at);
    return true;
  }

  // Takes the daemons' resident size, then stops them all by pid.
  void End(Run& run) {
    std::tie(run.rss, run.pss) = Resident();
    run.stop = nowMs();
    run.cpu = stopAll(pids, std::chrono::seconds(20));
    run.stopped = nowMs();
  }
};

}  // namespace

int main(int argc, char** argv) {
  int hosts = 200, interval = 10, steady = 6, after = 3;
  bool keep = false, usage = false;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    int* value = flag == "--hosts"      ? &hosts
                 : flag == "--interval" ? &interval
                 : flag == "--steady"   ? &steady
                 : flag == "--after"    ? &after
                                        : nullptr;
    if (flag == "--keep") keep = true;
    else if (value && i + 1 < argc) *value = std::atoi(argv[++i]);
    else usage = true;
  }
  if (usage || hosts < 1 || interval < 2 || steady < 1 || after < 1) {
    std::fprintf(stderr,
                 "usage: fleet_bench [--hosts N] [--interval SECONDS>=2] [--steady N] [--after N] [--keep]\n"
                 "  --keep: keep the run's files (request log, the daemons' logs) in /tmp\n");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);

  char dirTemplate[] = "/tmp/tq-fleet-bench.XXXXXX";
  if (!mkdtemp(dirTemplate)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = dirTemplate;
  const std::string logPath = dir + "/requests.log";
  std::vector<pid_t> server;
  Fleet fleet{TQ_WARDEN, dir, "", hosts, interval, {}};
  // Whatever happens below, everything started is stopped by pid here.
  auto finish = [&](int status) {
    if (!fleet.pids.empty()) stopAll(fleet.pids, std::chrono::seconds(20));
    if (!server.empty()) stopAll(server, std::chrono::seconds(5));
    if (interrupted) {
      std::fprintf(stderr, "interrupted\n");
      status = 1;
    }
    if ((status == 0 || status == 2) && !keep) fs::remove_all(dir);
    else std::fprintf(stderr, "the run's files are kept in %s\n", dir.c_str());
    return status;
  };

  // A worker per kept-alive connection (a daemon may hold a few at once):
  // requests must not queue in the server, or its log shows its queue
  // rather than when the daemons asked.
  pid_t devapi = spawn({TQ_DEVAPI, "--listen=127.0.0.1:0", "--port-file=" + dir + "/port", "--request-log=" + logPath,
                        fmt::format("--workers={}", 3 * hosts + 16)},
                       {"TQ_DEVAPI_TOKEN=" + kToken}, dir + "/devapi.output");
  if (devapi < 0) return finish(1);
  server.push_back(devapi);
  std::string port;
  for (Ms deadline = nowMs() + 10'000; port.empty() && nowMs() < deadline && !interrupted;) {
    std::ifstream(dir + "/port") >> port;
    if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (port.empty()) {
    std::fprintf(stderr, "tq-devapi did not start\n");
    return finish(1);
  }
  fleet.apiURL = "http://127.0.0.1:" + port;
  RequestLog log(logPath);
  const Ms length = Ms{interval} * 1000;
  std::printf("fleet: %d tq-wardens, check-in interval %ds, against tq-devapi on %s\n", hosts, interval,
              fleet.apiURL.c_str());
  std::fflush(stdout);

  // The first run: hosts register, then the steady state.
  Run first, second;
  if (!fleet.Begin(log, first)) return finish(1);
  const Ms steadyFrom = ceilTo(first.lastStartup + 1, length) + 2 * length;
  const Ms steadyTo = steadyFrom + steady * length;
  std::printf("all started in %.1fs; watching %d periods of %ds from +%.0fs\n",
              static_cast<double>(first.lastStartup - first.start) / 1000, steady, interval,
              static_cast<double>(steadyFrom - first.start) / 1000);
  std::fflush(stdout);
  // A check-in ticked at a period's last second is answered just after it.
  if (!pauseUntil(steadyTo + 1500)) return finish(1);
  fleet.End(first);

  // The second run: all restart at once.
  if (!fleet.Begin(log, second)) return finish(1);
  const Ms afterFrom = second.start / length * length;
  const Ms afterTo = ceilTo(second.lastStartup + 1, length) + after * length;
  std::printf("stopped in %.1fs, restarted; all started in %.1fs; watching from +%.0fs to +%.0fs\n",
              static_cast<double>(first.stopped - first.stop) / 1000,
              static_cast<double>(second.lastStartup - second.start) / 1000,
              static_cast<double>(afterFrom - second.start) / 1000, static_cast<double>(afterTo - second.start) / 1000);
  std::fflush(stdout);
  if (!pauseUntil(afterTo + 1500)) return finish(1);
  fleet.End(second);
  const auto& all = log.Poll();

  auto steadyPeriods = periods(all, steadyFrom, steadyTo, interval, first.startup, 0, 0);
  auto afterPeriods = periods(all, afterFrom, afterTo, interval, second.startup, second.start, second.lastStartup + 1);
  bool steadyMet =
      report("steady state (period start from the first start)", steadyPeriods, first.start, interval, hosts);
  bool afterMet = report(
      "after the simultaneous restart (period start from the restart; start-up check-ins left out, "
      "requests only in periods after every start-up)",
      afterPeriods, second.start, interval, hosts);

  int steadyRequests = 0;
  for (const auto& p : steadyPeriods) steadyRequests += std::max(p.requests, 0);
  int statusErrors = 0;
  for (const auto& r : all) statusErrors += r.status >= 400;
  std::printf("\ntq-devapi: %.1f requests/s in the steady state; %zu requests in all (%d answered >= 400)\n",
              static_cast<double>(steadyRequests) / (static_cast<double>(steadyTo - steadyFrom) / 1000), all.size(),
              statusErrors);
  std::printf("start-ups after the restart: %d requests in the busiest second, all %d hosts started within %.1fs\n",
              busiestSecond(all, second.start, second.lastStartup + 1), hosts,
              static_cast<double>(second.lastStartup - second.start) / 1000);
  double cpu = 0, daemonMinutes = 0;
  for (const Run* run : {&first, &second}) {
    std::printf("daemons, whole processes, %s run (%.0fs): resident %.1f MiB (Pss %.1f MiB), CPU %.2fs\n",
                run == &first ? "first" : "second", static_cast<double>(run->stop - run->start) / 1000,
                static_cast<double>(run->rss) / 1024, static_cast<double>(run->pss) / 1024, run->cpu);
    cpu += run->cpu;
    daemonMinutes += hosts * static_cast<double>(run->stop - run->start) / 60000;
  }
  std::printf("daemons, total CPU %.2fs (%.1f ms per daemon-minute)\n", cpu, cpu * 1000 / daemonMinutes);
  auto worstRequests = [&](const std::vector<Period>& ps) {
    double worst = 0;
    for (const auto& p : ps) worst = std::max(worst, ratio(p.busiestRequests, p.requests, interval));
    return worst;
  };
  std::printf(
      "every request (no goal): busiest second up to %.2fx the period's mean in the steady state, %.2fx after "
      "the restart\n",
      worstRequests(steadyPeriods), worstRequests(afterPeriods));
  bool met = steadyMet && afterMet;
  std::printf("\ngoals (busiest second of check-ins at most 2x the period's mean): steady state %s, after restart %s\n",
              steadyMet ? "met" : "MISSED", afterMet ? "met" : "MISSED");
  return finish(met ? 0 : 2);
}
