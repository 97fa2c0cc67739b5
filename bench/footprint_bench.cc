// The program's footprint while it supervises agents: tq-warden running 5
// tq-sample-agents against tq-devapi on loopback, beside runit (runsvdir
// and one runsv per agent) running the same 5 agents, each for the same
// fixed time in the same run. Measured per supervisor (its agents are not
// counted): resident size and proportional set size (smaps_rollup), CPU
// time, and wake-ups (voluntary context switches of all its threads).
//
// Goals for tq-warden: RSS <= 13 MB, PSS <= 4.5 MB (Debian's libcurl and
// OpenSSL alone cost about 10 MB of RSS), CPU <= 0.05 % of one core, at most
// 65 wake-ups a minute (one a second for all its tickers, and the
// check-ins) and at most 10 threads. Exit status 1 when one is
// missed. Every process is started here and ended by pid.
//
//   footprint_bench [--seconds N]

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/digest/digest.h"
#include "testing/devapi_process.h"
#include "testing/subprocess.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tq::testing::BackgroundProcess;
using tq::testing::Eventually;
using tq::testing::ReadFile;

// The same name goes into the CDN file name, the assignment's "agent" and "cdnPath" values and the
// AgentPid lookup, so those places must keep agreeing.
constexpr const char* kAgent = "tq-os-metrics";
constexpr int kAgents = 5;
// Agent i is given host kFirstHost + i, so the five agents serve hosts 7 to 11 under both
// supervisors.
constexpr std::uint64_t kFirstHost = 7;

// The memory figures are momentary, while cpuSeconds and wakeups are running totals as measure()
// and sum() fill them. They become figures for a window only once over() has subtracted an earlier
// sample.
struct Sample {
  double rssKB = 0, pssKB = 0;
  double cpuSeconds = 0;
  double wakeups = 0;
};

// Returns the number after the first occurrence of `name` in `text`, or 0 when there is none. atof
// skips the padding and stops at the unit, so "Rss:    9216 kB" gives 9216. Since the first match
// wins, "voluntary_ctxt_switches:" finds the voluntary count, which the kernel prints before the
// nonvoluntary line that contains the same words.
double field(const std::string& text, const std::string& name) {
  const auto at = text.find(name);
  return at == std::string::npos ? 0 : std::atof(text.c_str() + at + name.size());
}

// One process: its memory now, its CPU time and its threads' voluntary
// context switches so far.
Sample measure(int pid) {
  Sample s;
  const std::string rollup = ReadFile(fmt::format("/proc/{}/smaps_rollup", pid));
  // The leading newline ties the match to the start of a line, so "SwapPss:" is not taken for
  // "Pss:". It works for the first field too, because smaps_rollup opens with an address line.
  s.rssKB = field(rollup, "\nRss:");
  s.pssKB = field(rollup, "\nPss:");
  std::istringstream stat(ReadFile(fmt::format("/proc/{}/stat", pid)));
  std::string text = stat.str();
  // The command name stands in parentheses and may itself hold spaces or a ')', so fields are
  // counted from the last ')'. Skipping two characters makes the process state fields[0].
  const auto close = text.rfind(')');
  std::istringstream rest(close == std::string::npos ? "" : text.substr(close + 2));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
  // With the state, field 3 of stat, at index 0, user time (field 14) is at index 11 and system
  // time (field 15) at 12. Both are in clock ticks: 150 + 50 ticks at 100 a second make 2.0 s. A
  // stat that could not be read in full leaves the CPU time at 0.
  if (fields.size() > 13) {
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    s.cpuSeconds = (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / ticks;
  }
  // /proc/<pid>/status counts the switches of the main thread alone, so each task's own status is
  // added up. With the error code, a process that has gone gives an empty listing when it is
  // opened rather than an exception.
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec))
    s.wakeups += field(ReadFile((task.path() / "status").string()), "voluntary_ctxt_switches:");
  return s;
}

// Added up over several processes, RSS counts a shared page once for each process that maps it,
// while PSS counts only each one's share. This matters for runsvdir with its runsv children, which
// share libraries and program text.
Sample sum(const std::vector<int>& pids) {
  Sample total;
  for (int pid : pids) {
    const Sample s = measure(pid);
    total.rssKB += s.rssKB;
    total.pssKB += s.pssKB;
    total.cpuSeconds += s.cpuSeconds;
    total.wakeups += s.wakeups;
  }
  return total;
}

// Memory at the end; CPU and wake-ups over the window.
Sample over(const std::vector<int>& pids, std::chrono::seconds window) {
  const Sample before = sum(pids);
  std::this_thread::sleep_for(window);
  Sample after = sum(pids);
  // Both samples cover the same pids, so the difference is what those processes used meanwhile:
  // totals of 0.42 s and 0.45 s give 0.03 s. The memory fields are left as the second sample read
  // them.
  after.cpuSeconds -= before.cpuSeconds;
  after.wakeups -= before.wakeups;
  return after;
}

std::string sha256Hex(const std::string& bytes) {
  auto h = tq::digest::NewSHA256();
  h->Update(bytes);
  return tq::digest::Hex(h->Sum());
}

int threadsOf(int pid) {
  int n = 0;
  std::error_code ec;
  for ([[maybe_unused]] const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) ++n;
  return n;
}

// Keyed by thread id, so that two snapshots can be subtracted thread by thread.
std::map<int, double> threadWakeups(int pid) {
  std::map<int, double> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec))
    out[std::stoi(task.path().filename())] =
        field(ReadFile((task.path() / "status").string()), "voluntary_ctxt_switches:");
  return out;
}

// Resident and proportional size by mapped file (anonymous memory as
// "[anon]"), largest first: where the resident size goes.
void printMappings(int pid) {
  // Several mappings of one file (code, read-only data, writable data) are added together under
  // its path.
  std::map<std::string, std::pair<double, double>> byFile;
  std::istringstream lines(ReadFile(fmt::format("/proc/{}/smaps", pid)));
  std::string line, current;
  while (std::getline(lines, line)) {
    // A mapping starts with a line such as "7f12a000-7f12b000 r-xp ...", and an address has at
    // most 16 hex digits, so its dash is at index 16 or before. The dash test is needed because
    // field names like "AnonHugePages:" also begin with a hex digit. The Rss and Pss lines that
    // follow are charged to `current` until the next such line.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
      std::istringstream f(line);
      std::string range, perms, offset, dev, inode, file;
      f >> range >> perms >> offset >> dev >> inode;
      // The rest of the line is taken whole because a path may contain spaces. An anonymous
      // mapping has nothing there, which leaves `file` empty.
      std::getline(f >> std::ws, file);
      current = file.empty() ? "[anon]" : file;
    } else if (line.starts_with("Rss:")) {
      byFile[current].first += field(line, "Rss:");
    } else if (line.starts_with("Pss:")) {
      byFile[current].second += field(line, "Pss:");
    }
  }
  std::vector<std::pair<std::string, std::pair<double, double>>> sorted(byFile.begin(), byFile.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  // Entries under 64 kB of RSS are not printed, so the printed lines can add up to less than the
  // process total.
  for (const auto& [file, kb] : sorted)
    if (kb.first >= 64) std::fprintf(stderr, "%8.0f kB RSS %8.0f kB PSS  %s\n", kb.first, kb.second, file.c_str());
}

struct Result {
  std::string name;
  Sample sample;
  int processes = 0;
  int threads = 0;
};

// The order matters: the server must be up before the daemon gets its address, and the daemon must
// have registered before agents can be assigned to its host id. A step that times out throws,
// which main turns into exit status 2.
Result runWarden(const fs::path& dir, std::chrono::seconds warmup, std::chrono::seconds window) {
  fs::create_directories(dir / "cdn" / "agents" / "1.0.0");
  // These bytes are both written to the CDN directory and hashed for the assignment, so the
  // checksum matches the download.
  const std::string agent = ReadFile(TQ_SAMPLE_AGENT);
  {
    // The inner scope closes the stream, so the whole binary is on disk before the server starts.
    std::ofstream out(dir / "cdn" / "agents" / "1.0.0" / kAgent, std::ios::binary);
    out << agent;
  }
  tq::testing::DevApiProcess api(TQ_DEVAPI, (dir / "devapi").string(), (dir / "cdn").string());
  if (!api.Ok()) throw std::runtime_error("tq-devapi did not start");
  fs::create_directories(dir / "out");
  const fs::path bin = dir / "bin";
  BackgroundProcess warden(
      tq::testing::ProcessSpec({TQ_WARDEN, "--config-file=", "--api-token=" + tq::testing::kDevToken,
                                "--api-uri=" + api.APIURI(), "--cdn-uri=" + api.URL() + "/cdn/",
                                "--lock-dir=" + (dir / "lock").string(), "--pid-dir=" + (dir / "run").string(),
                                "--log-dir=" + (dir / "log").string(), "--agent-install-dir=" + bin.string(),
                                "--download-dir=" + (dir / "download").string(), "--foreground",
                                "--hostname=footprint-bench-host"}),
      (dir / "out").string());
  // The host list must hold its one entry before hosts[0] is read below.
  if (!Eventually([&] { return api.State()["hosts"].size() == 1; }, std::chrono::seconds(20)))
    throw std::runtime_error("tq-warden did not register: " + ReadFile((dir / "log" / "tq-warden.log").string()));
  const auto hostID = api.State()["hosts"][0]["id"].get<std::uint64_t>();
  const std::string sum = sha256Hex(agent);
  json list = json::array();
  // The entries differ only in targetHost; osHost is the one machine on which all of them run.
  for (int i = 0; i < kAgents; ++i) {
    list.push_back({{"agent", kAgent},
                    {"osHost", hostID},
                    {"targetHost", kFirstHost + i},
                    {"version", "1.0.0"},
                    {"checksumSha256", sum},
                    {"cdnPath", fmt::format("/agents/1.0.0/{}", kAgent)},
                    {"running", true}});
  }
  api.Put(fmt::format("/admin/hosts/{}/agents", hostID), list.dump());
  // A pid of 0 means that agent is not running yet, so a single missing agent keeps the wait
  // going.
  auto allRunning = [&] {
    for (int i = 0; i < kAgents; ++i)
      if (tq::testing::AgentPid(bin.string(), kAgent, kFirstHost + i) == 0) return false;
    return true;
  };
  if (!Eventually(allRunning, std::chrono::seconds(60)))
    throw std::runtime_error("the agents did not start: " + ReadFile((dir / "log" / "tq-warden.log").string()));
  // Keeps the downloads and agent starts out of the measured window.
  std::this_thread::sleep_for(warmup);
  const auto perThreadBefore = threadWakeups(warden.Pid());
  // Braced initializers are evaluated left to right, so the threads are counted after the window
  // has ended. The optional printouts below also come after it, and their reads of /proc do not
  // add to the figures.
  Result r{"tq-warden", over({warden.Pid()}, window), 1, threadsOf(warden.Pid())};
  if (std::getenv("FOOTPRINT_MAPS") != nullptr) printMappings(warden.Pid());
  if (std::getenv("FOOTPRINT_THREADS") != nullptr) {
    // A thread that began during the window has no earlier count and is reported from 0; one that
    // ended is not listed.
    for (const auto& [tid, after] : threadWakeups(warden.Pid())) {
      auto before = perThreadBefore.find(tid);
      std::string name = ReadFile(fmt::format("/proc/{}/task/{}/comm", warden.Pid(), tid));
      if (!name.empty() && name.back() == '\n') name.pop_back();
      std::fprintf(stderr, "thread %d (%s): %.0f wake-ups\n", tid, name.c_str(),
                   after - (before == perThreadBefore.end() ? 0 : before->second));
    }
  }
  // The daemon gets up to 30 s to exit before main goes on to the runit run.
  warden.Signal(SIGTERM);
  warden.Wait(std::chrono::seconds(30));
  return r;
}

// Gives each agent a service directory with a `run` script, for which runsvdir starts one runsv.
// The binary and host ids are those of the tq-warden run, but no API server is involved.
Result runRunit(const fs::path& dir, std::chrono::seconds warmup, std::chrono::seconds window) {
  const fs::path services = dir / "sv";
  for (int i = 0; i < kAgents; ++i) {
    const fs::path service = services / fmt::format("agent-{}", i);
    fs::create_directories(service);
    const fs::path run = service / "run";
    {
      // The agent keeps descriptor 3 open, as under tq-warden.
      std::ofstream out(run);
      // exec replaces the shell, so the pid that runsv records is the agent's own and no shell
      // stays behind. For i = 2 the script opens lock-2 for reading and writing, creating it if
      // needed, and passes --host-id=9.
      out << fmt::format("#!/bin/sh\nexec 3<>{}/lock-{} {} --host-id={} 2>/dev/null\n", dir.string(), i,
                         TQ_SAMPLE_AGENT, kFirstHost + i);
    }
    // runsv executes this file directly, and a new ofstream file has no execute permission.
    fs::permissions(run, fs::perms::owner_all);
  }
  fs::create_directories(dir / "out");
  BackgroundProcess runsvdir(tq::testing::ProcessSpec({"/usr/bin/runsvdir", "-P", services.string()}),
                             (dir / "out").string());
  // Pid files without a positive number are skipped, so the count reaches kAgents only when every
  // service has a running agent.
  auto agentPids = [&] {
    std::vector<int> pids;
    for (int i = 0; i < kAgents; ++i) {
      const std::string pid = ReadFile((services / fmt::format("agent-{}", i) / "supervise" / "pid").string());
      if (std::atoi(pid.c_str()) > 0) pids.push_back(std::atoi(pid.c_str()));
    }
    return pids;
  };
  if (!Eventually([&] { return agentPids().size() == kAgents; }, std::chrono::seconds(20)))
    throw std::runtime_error("runit did not start the agents");
  // runsvdir and its runsv children.
  std::vector<int> supervisors{runsvdir.Pid()};
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    // Only the numeric names under /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile((entry.path() / "stat").string());
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(runsv)") == std::string::npos) continue;
    // After the name come the state and the parent's pid: "4321 (runsv) S 4300 ..." gives ppid
    // 4300. Checking the parent leaves out runsv processes that belong to another runsvdir on the
    // machine.
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == runsvdir.Pid()) supervisors.push_back(std::stoi(name));
  }
  std::this_thread::sleep_for(warmup);
  int threads = 0;
  for (int pid : supervisors) threads += threadsOf(pid);
  Result r{"runsvdir + runsv", over(supervisors, window), static_cast<int>(supervisors.size()), threads};
  // Read while the services are still up, since the pids are needed once their supervisors have
  // been told to stop.
  const auto agents = agentPids();
  // runsvdir stops its runsv children (and they their agents) on SIGHUP.
  runsvdir.Signal(SIGHUP);
  runsvdir.Wait(std::chrono::seconds(10));
  // Signal 0 only tests whether the pid exists. The agents are not children of this process and
  // cannot be waited for, so they are polled for up to 5 s each, and those left are killed.
  for (int pid : agents) Eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(5));
  for (int pid : agents)
    if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: footprint_bench [--seconds N]\n");
      return 2;
    }
  }
  // atoi gives 0 for text that is not a number, so "--seconds abc" runs the default 60 s, as does
  // a negative value.
  if (seconds <= 0) seconds = 60;
  const auto window = std::chrono::seconds(seconds);
  const auto warmup = std::chrono::seconds(5);
  // The pid in the name keeps simultaneous runs apart; what an earlier process with the same pid
  // left there is removed first.
  const fs::path dir = fs::temp_directory_path() / fmt::format("tq-footprint-{}", ::getpid());
  fs::remove_all(dir);
  std::vector<Result> results;
  try {
    // tq-warden must come first, because the goals below are checked against results[0]. The two
    // run one after the other, so neither is measured under the other's load.
    results.push_back(runWarden(dir / "warden", warmup, window));
    results.push_back(runRunit(dir / "runit", warmup, window));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "footprint_bench: %s\n", e.what());
    fs::remove_all(dir);
    return 2;
  }
  fs::remove_all(dir);

  // Scales wake-ups to a minute whatever the window: 20 in a 30 s run are shown as 40.
  const double minutes = static_cast<double>(seconds) / 60;
  std::printf("%d agents supervised for %d s (after %d s of warm-up); the agents themselves not counted\n\n", kAgents,
              seconds, static_cast<int>(warmup.count()));
  std::printf("%-18s %9s %9s %9s %11s %12s %8s\n", "supervisor", "processes", "RSS MB", "PSS MB", "CPU %",
              "wake-ups/min", "threads");
  for (const auto& r : results) {
    std::printf("%-18s %9d %9.2f %9.2f %11.4f %12.0f %8d\n", r.name.c_str(), r.processes, r.sample.rssKB / 1024,
                r.sample.pssKB / 1024, 100 * r.sample.cpuSeconds / static_cast<double>(seconds),
                r.sample.wakeups / minutes, r.threads);
  }
  const Sample& w = results[0].sample;
  const int threads = results[0].threads;
  // Every one-second ticker of the program shares one timer on the whole
  // seconds: an idle supervisor wakes once a second, plus its check-ins.
  const double allowed = 65;
  // Sizes are compared in kB, so 13 MB is 13312 and 4.5 MB is 4608. The CPU goal is a fraction of
  // one core: 0.0005 over 60 s allows 0.03 s of CPU time.
  struct Goal {
    const char* what;
    bool met;
    std::string figure;
  } goals[] = {
      {"RSS <= 13 MB", w.rssKB <= 13 * 1024, fmt::format("{:.2f} MB", w.rssKB / 1024)},
      {"PSS <= 4.5 MB", w.pssKB <= 4.5 * 1024, fmt::format("{:.2f} MB", w.pssKB / 1024)},
      {"CPU <= 0.05 %", w.cpuSeconds / static_cast<double>(seconds) <= 0.0005,
       fmt::format("{:.4f} %", 100 * w.cpuSeconds / static_cast<double>(seconds))},
      {"wake-ups <= 65/min", w.wakeups / minutes <= allowed, fmt::format("{:.0f}/min", w.wakeups / minutes)},
      {"threads <= 10", threads <= 10, fmt::format("{}", threads)},
  };
  bool all = true;
  std::printf("\n");
  // The loop does not stop at a missed goal, so every figure is printed before the exit status is
  // decided.
  for (const auto& g : goals) {
    std::printf("%-32s %-7s %s\n", g.what, g.met ? "met" : "MISSED", g.figure.c_str());
    all &= g.met;
  }
  return all ? 0 : 1;
}
