// What a discovery round costs on a loaded machine, side by side with
// `ss -ltnpH` (which answers "who listens where" for every process):
//
//   holder    sys_test_listener with N sockets on 127.0.0.1 and N on ::1
//   idle      a few hundred `sleep` processes
//   servers   a real MariaDB, PostgreSQL and Redis on loopback ports with
//             throwaway data directories (PostgreSQL needs root)
//
// The round is the program's own: the registered drivers through the
// process-name finder and the driver registry, with the discovery service as
// registrar. The goals are measured with the API's hosts service faked in
// memory, so the figures are the program's own work; one more row registers
// with tq-devapi on loopback through the program's HTTP transport. Every
// child is started here and ended by its pid.
//
//   discovery_bench [--listeners N] [--idle N] [--rounds N]
//
// Each round runs ss, then every measurement once (interleaved), so each
// meets the caches ss left behind, as a round in the daemon does. Figures
// are medians, wall and CPU (user + system) time; ss is a whole process, a
// round is measured in this process, whose CPU time then counts its work
// only: tq-devapi and the servers are processes of their own. Goals: a
// first round (three new servers) at most 0.25 times ss's wall time; a
// round that finds nothing new under 2 ms of CPU; the holder's addresses at
// most 0.15 times ss. Exits 2 when a goal is missed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/fixture.h"
#include "lib/apiclient/client.h"
#include "lib/inventory/bindings.h"
#include "lib/inventory/inventory.h"
#include "lib/log/log.h"
#include "testing/devapi_process.h"
#include "testing/fake_clock.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "tests/integration/real_servers.h"
#include "warden/checkin/checkin.h"
#include "warden/discovery/discovery_service.h"
#include "warden/discovery/drivers/drivers.h"
#include "warden/event/event.h"

namespace {

using namespace tq;
namespace discovery = tq::warden::discovery;
namespace provider = tq::warden::provider;
namespace fs = std::filesystem;
using bench::Clock;
using bench::Sample;

constexpr double kRoundGoal = 0.25;      // x ss wall
constexpr double kUnchangedCpuMs = 2.0;  // CPU of a round that finds nothing new
constexpr double kHolderGoal = 0.15;     // x ss wall

struct benchConfig final : warden::config::DiscoveryConfig {
  core::Duration HostDiscoveryInterval() const override { return std::chrono::minutes(10); }
  std::int64_t HostDiscoveryLimit() const override { return -1; }
  std::vector<std::string> IgnoreBindings() const override { return {}; }
  const robust::RunOptions& RobustRunOpts() override { return robust; }
  std::string Version() const override { return "1.0.0"; }
  robust::RunOptions robust;
};

// The API's hosts service in memory, answering at once: a round's figures
// are then the program's own work. (tq-devapi's answers each wait about
// 40 ms on loopback: it writes the head and the body of an answer apart
// without TCP_NODELAY, and the client's delayed acknowledgement holds the
// body; the row "with tq-devapi" shows that.)
class memoryHosts final : public apiclient::HostsService {
 public:
  apiclient::Answer<apiclient::Host> Create(const apiclient::Host&) override { return {unsupported(), {}}; }
  apiclient::Done Delete(std::uint64_t) override { return {unsupported(), {}}; }
  apiclient::Answer<apiclient::StringMap> GetConfig(std::uint64_t id) override {
    std::lock_guard lock(mu_);
    for (const auto& [uuid, host] : hosts_) {
      if (host.ID == id) return {host.Options, ok()};
    }
    return {core::Fail("404 Not Found"), apiclient::ApiResponse{404, "404 Not Found", {}}};
  }
  apiclient::Answer<std::vector<apiclient::Host>> List(const std::vector<apiclient::Filter>& filters) override {
    std::lock_guard lock(mu_);
    std::vector<apiclient::Host> out;
    for (const auto& [uuid, host] : hosts_) {
      for (const auto& filter : filters) {
        bool match = !filter.empty();
        for (const auto& [key, value] : filter) {
          const auto* text = std::get_if<std::string>(&value);
          const auto* number = std::get_if<std::uint64_t>(&value);
          if (key == "uuid") match = match && text != nullptr && *text == host.UUID;
          else if (key == "parent") match = match && number != nullptr && *number == host.Parent;
          else match = false;
        }
        if (match) {
          out.push_back(host);
          break;
        }
      }
    }
    return {out, ok()};
  }
  apiclient::Done ModifyProperties(std::uint64_t, const apiclient::HostProperties&) override {
    return {unsupported(), {}};
  }
  apiclient::Answer<apiclient::HostAgentsResponse> RegisterMultiple(
      const apiclient::HostAgentsRequest& request) override {
    std::lock_guard lock(mu_);
    apiclient::HostAgentsResponse response;
    response.Data.emplace();
    response.Results.emplace();
    for (const auto& entry : request.Data.value_or(std::vector<apiclient::HostAgents>{})) {
      apiclient::Host& host = hosts_[entry.Host.UUID];
      if (host.ID == 0) {
        host = entry.Host;
        host.ID = nextID_++;
      }
      apiclient::HostAgents answered = entry;
      answered.Host.ID = host.ID;
      response.Data->push_back(std::move(answered));
      response.Results->push_back({200, ""});
    }
    return {response, ok()};
  }
  // The type registered under `uuid`, or "" when none is.
  std::string Type(const std::string& uuid) {
    std::lock_guard lock(mu_);
    auto it = hosts_.find(uuid);
    return it == hosts_.end() ? "" : it->second.Type;
  }

 private:
  static tl::unexpected<core::Error> unsupported() { return core::Fail("not used by discovery"); }
  static apiclient::ApiResponse ok() { return {200, "200 OK", {}}; }

  std::mutex mu_;
  std::map<std::string, apiclient::Host> hosts_;  // by UUID
  std::uint64_t nextID_ = 100;
};

// The discovery service of one OS host with its own registry and the
// drivers the program registers, as the entry point builds them.
class roundRunner {
 public:
  roundRunner(std::uint64_t osHost, apiclient::HostsService& hosts, apiclient::Client& api,
              const provider::ps::Table& ps)
      : checkins_("tq-warden", "1.0.0", "# bench", api.Agents(), core::SystemClock()),
        events_(api.Events(), core::SystemClock(), eventThreads_) {
    discovery::drivers::RegisterDatabaseDrivers(registry_);
    discovery::drivers::RegisterServiceDrivers(registry_);
    svc_ = std::make_shared<discovery::DiscoverService>(discovery::OsHost{osHost, "bench-host", "linux", "amd64"}, cfg_,
                                                        registry_, ps, hosts, checkins_, events_, core::SystemClock(),
                                                        seconds_, threads_);
    registry_.SetRegistrar(svc_);
  }
  void Round() { svc_->Discover(); }

 private:
  benchConfig cfg_;
  rt::Threads threads_;
  tick::ClockSeconds seconds_{core::SystemClock()};  // the service is never started: nothing ticks
  discovery::Registry registry_{provider::sys::Table::Default(), [](std::string_view) {}};
  warden::checkin::Checkin checkins_;
  rt::Threads eventThreads_;
  warden::event::Sender events_;
  std::shared_ptr<discovery::DiscoverService> svc_;
};

// A round in this process: wall time and the process's CPU time.
Sample measure(const std::function<void()>& f) {
  auto t0 = Clock::now();
  double c0 = bench::CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  f();
  return {std::chrono::duration<double>(Clock::now() - t0).count(), bench::CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - c0};
}

bool accepting(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(s);
  return ok;
}

// What any lookup built from the holder's descriptors costs at least: one
// readlinkat per descriptor and nothing else.
void readEveryLink(pid_t pid) {
  int dir = open(fmt::format("/proc/{}/fd", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  struct stat st {};
  fstat(dir, &st);
  char link[64];
  for (off_t fd = 0, found = 0; found < st.st_size && fd < 100000; ++fd) {
    if (readlinkat(dir, std::to_string(fd).c_str(), link, sizeof link) > 0) ++found;
  }
  close(dir);
}

int processCount() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) n += std::isdigit(e.path().filename().string()[0]) != 0;
  return n;
}

struct series {
  const char* what;
  std::function<Sample()> measure;
  std::vector<double> wall, cpu;
};

}  // namespace

int main(int argc, char** argv) {
  int listeners = 1000, idle = 350, rounds = 21;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (flag == "--listeners") listeners = value;
    if (flag == "--idle") idle = value;
    if (flag == "--rounds") rounds = value;
  }
  if (listeners <= 0 || idle < 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: discovery_bench [--listeners N] [--idle N] [--rounds N]\n");
    return 2;
  }
  const std::string ss = "/usr/bin/ss";
  if (access(ss.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "%s is needed for the comparison (package iproute2)\n", ss.c_str());
    return 1;
  }
  log::SetLevel(log::LogLevel::Error);

  testing::TempDir dir("discovery-bench");
  // PostgreSQL runs as postgres and must reach its data directory.
  fs::permissions(dir.Path(), fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
  testing::MariaDBServer maria(dir.File("maria"), "127.0.0.1");
  testing::PostgresServer postgres(dir.File("pg"), "127.0.0.1");
  testing::RedisServer redis(dir.File("redis"), "127.0.0.1");
  for (const testing::RealServer* s : std::initializer_list<const testing::RealServer*>{&maria, &postgres, &redis}) {
    if (!s->Unavailable().empty()) {
      std::fprintf(stderr, "%s\n", s->Unavailable().c_str());
      return 1;
    }
  }
  if (!testing::Eventually(
          [&] { return accepting(maria.Port()) && accepting(postgres.Port()) && accepting(redis.Port()); },
          std::chrono::seconds(120))) {
    std::fprintf(stderr, "the servers did not start:\n%s%s%s\n", maria.Log().c_str(), postgres.Log().c_str(),
                 redis.Log().c_str());
    return 1;
  }

  bench::Child holder = bench::Start({SYS_TEST_LISTENER, "--count", std::to_string(listeners)}, true);
  if (bench::ReadLine(holder.out).rfind("ports", 0) != 0) {
    std::fprintf(stderr, "the listener did not start\n");
    return 1;
  }
  std::vector<bench::Child> sleepers;
  for (int i = 0; i < idle; ++i) sleepers.push_back(bench::Start({"/bin/sleep", "3600"}, false));
  auto stopChildren = [&] {
    for (auto& c : sleepers) bench::Stop(c);
    bench::Stop(holder);
  };

  testing::DevApiProcess devapi(TQ_DEVAPI, dir.File("devapi"));
  if (!devapi.Ok()) {
    std::fprintf(stderr, "tq-devapi did not start\n");
    stopChildren();
    return 1;
  }
  apiclient::Client api(devapi.APIURI(), testing::kDevToken);
  // As the program builds the discovery's table, the drivers of a round
  // sharing one scan of the process table and one dump of the listening
  // sockets. Rounds are minutes apart in the program: each measured round
  // starts ten minutes after the last on this clock, so it pays for its own
  // scan and dump.
  testing::FakeClock roundClock;
  const provider::ps::Table ps =
      provider::ps::Table::Default(provider::file::Table::Default(), provider::kernel::Table::Default(),
                                   provider::ps::Inventory::Default()
                                       .WithListenerReuse(roundClock, std::chrono::seconds(1))
                                       .WithScanReuse(roundClock, std::chrono::seconds(1)));
  auto nextRound = [&] { roundClock.Advance(std::chrono::minutes(10)); };

  // The OS host whose servers are known after its first round; every
  // first round below uses a host of its own, so its servers are new.
  constexpr std::uint64_t kKnownHost = 1;
  memoryHosts hosts;
  roundRunner known(kKnownHost, hosts, api, ps);
  known.Round();
  std::string servers;
  for (auto [server, type] : std::initializer_list<std::pair<const testing::RealServer*, const char*>>{
           {&maria, "mysql"}, {&postgres, "pgsql"}, {&redis, "redis"}}) {
    const std::string bindings = fmt::format("127.0.0.1:{}", server->Port());
    if (hosts.Type(inventory::md5Helper(fmt::format("{}/{}", kKnownHost, bindings))) != type) {
      std::fprintf(stderr, "the round did not find the %s server on %s; it found:\n", type, bindings.c_str());
      for (const auto& h : hosts.List({{{"parent", kKnownHost}}}).result.value_or(std::vector<apiclient::Host>{})) {
        std::fprintf(stderr, "  %s\n", h.Description.c_str());
      }
      stopChildren();
      return 1;
    }
    servers += fmt::format(" {} {}", type, bindings);
  }
  const size_t found = hosts.List({{{"parent", kKnownHost}}}).result.value_or(std::vector<apiclient::Host>{}).size();
  // The same rounds registering with tq-devapi through the program's HTTP
  // transport.
  constexpr std::uint64_t kOverHTTPHost = 2;
  roundRunner overHTTP(kOverHTTPHost, api.Hosts(), api, ps);
  overHTTP.Round();
  auto holderBindings = inventory::LookupProcessBindings(holder.pid, 0, "", true);
  const size_t holderCount = holderBindings && *holderBindings ? (*holderBindings)->Bind.size() : 0;
  std::printf("fixture: %d processes, holder pid %d with %zu listening sockets; a round finds%s (%zu hosts in all)\n",
              processCount(), holder.pid, holderCount, servers.c_str(), found);
  if (holderCount != static_cast<size_t>(2 * listeners)) {
    std::fprintf(stderr, "holder bindings: expected %d\n", 2 * listeners);
    stopChildren();
    return 1;
  }

  std::uint64_t nextHost = 1000;
  std::vector<series> all = {
      {"ss -ltnpH (process)",
       [&] {
         return bench::Run({ss, "-ltnpH"});
       },
       {},
       {}},
      // Right after ss, as the daemon meets it: ss has walked every
      // process's descriptors.
      {"bindings, holder of 2000 sockets (per call)",
       [&] { return measure([&] { (void)inventory::LookupProcessBindings(holder.pid, 0, "", true); }); },
       {},
       {}},
      {"floor: bare readlinkat of the holder's fds",
       [&] { return measure([&] { readEveryLink(holder.pid); }); },
       {},
       {}},
      {"round, 3 servers new (first round)",
       [&] {
         roundRunner fresh(nextHost++, hosts, api, ps);
         nextRound();
         return measure([&] { fresh.Round(); });
       },
       {},
       {}},
      {"round, nothing changed (hosts known)",
       [&] {
         nextRound();
         return measure([&] { known.Round(); });
       },
       {},
       {}},
      {"  the same, with tq-devapi over loopback HTTP",
       [&] {
         nextRound();
         return measure([&] { overHTTP.Round(); });
       },
       {},
       {}},
  };
  for (int r = 0; r < rounds + 1; ++r) {
    for (auto& one : all) {
      Sample sample = one.measure();
      if (r == 0) continue;  // warm-up
      one.wall.push_back(sample.wall);
      one.cpu.push_back(sample.cpu);
    }
  }
  stopChildren();

  const double ssWall = bench::Median(all[0].wall), ssCpu = bench::Median(all[0].cpu);
  struct goal {
    std::string text;
    bool met;
  };
  std::vector<goal> goals(all.size());
  auto ratioGoal = [&](size_t i, double limit) {
    const bool met = bench::Median(all[i].wall) <= limit * ssWall;
    goals[i] = {fmt::format("wall <= {:.2f} x ss {}", limit, met ? "ok" : "MISSED"), met};
  };
  ratioGoal(1, kHolderGoal);
  ratioGoal(3, kRoundGoal);
  {
    const bool met = bench::Median(all[4].cpu) * 1e3 < kUnchangedCpuMs;
    goals[4] = {fmt::format("cpu < {:.0f} ms {}", kUnchangedCpuMs, met ? "ok" : "MISSED"), met};
  }
  std::printf("\ninterleaved: medians of %d; ratios to ss -ltnpH, a whole process\n", rounds);
  std::printf("%-44s %10s %8s %10s %8s  %s\n", "measurement", "wall", "x ss", "cpu", "x ss", "goal");
  bool met = true;
  for (size_t i = 0; i < all.size(); ++i) {
    const double wall = bench::Median(all[i].wall), cpu = bench::Median(all[i].cpu);
    std::printf("%-44s %8.3fms %8.4f %8.3fms %8.4f  %s\n", all[i].what, wall * 1e3, wall / ssWall, cpu * 1e3,
                cpu / ssCpu, goals[i].text.c_str());
    met = met && (goals[i].text.empty() || goals[i].met);
  }
  std::printf("\ngoals %s\n", met ? "met" : "MISSED");
  return met ? 0 : 2;
}
