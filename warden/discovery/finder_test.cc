/*
 * Runs the finder against an in-memory process table and a registrar that remembers hosts, then
 * checks what was registered and what was logged. The harness replaces two lookups of the process
 * table and hands that table over inside a Round, so a search reads the processes the test has
 * added. Hosts derived from them reach the registrar, whose handles record the agents set up on
 * them. The registrar keeps its state between searches, which lets a second search on the same
 * harness meet a known host. A table of cases covers the rewriting of bindings on its own.
 */
#include "warden/discovery/finder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/digest/digest.h"
#include "lib/log/capture.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"

namespace tq::warden::discovery {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class fakeProc final : public provider::ps::Process {
 public:
  fakeProc(int pid, int ppid, std::string name, std::vector<std::string> args, std::string bindings)
      : pid_(pid), ppid_(ppid), name_(std::move(name)), args_(std::move(args)), bindings_(std::move(bindings)) {}
  const std::vector<std::string>& Args() const override { return args_; }
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept;
  // "/sbin/init" gives "init".
  std::string BaseName() const override { return name_.substr(name_.rfind('/') + 1); }
  bool IsAlive() override { return true; }
  core::Status Kill(provider::ps::Signal) override { return core::Ok(); }
  const std::string& Name() const override { return name_; }
  int PPid() const override { return ppid_; }
  int Pid() const override { return pid_; }
  core::Result<digest::Bytes> Sum(digest::Hash&) override { return core::Fail("no"); }
  // Both arguments are ignored: the bindings are the text the test gave, whatever address families
  // or order the finder asks for.
  std::string TCPBindings(int, bool) override { return bindings_; }
  core::Result<provider::ps::ProcessStatePtr> Wait() override { return core::Fail("no"); }
  // Needs at least one argument, since at(0) throws on an empty list; pid 10 prints as
  // "postgres:10".
  std::string String() const override { return fmt::format("{}:{}", args_.at(0), pid_); }

 private:
  int pid_, ppid_;
  std::string name_;
  std::vector<std::string> args_;
  std::string bindings_;
};

// A registered host that records the agents it accepted, in order and with repeats, so that a
// second round shows up as further entries.
struct handle final : HostHandle {
  explicit handle(std::uint64_t id) : id_(id) {}
  std::uint64_t ID() override { return id_; }
  // A fixed answer, unlike the options the host was registered with, so the two sources can be
  // told apart.
  core::Result<StringMap> Options() override { return StringMap{{"query-capture", "slowlog"}}; }
  core::Status SetCredentials(const StringMap&) override { return core::Ok(); }
  core::Status SetupAgent(const Agent& agent) override {
    // One name is refused so that a search has a failed agent to count.
    if (agent.Name == "tq-unknown") return core::Fail("agent not defined");
    agents.push_back(agent.Name);
    return core::Ok();
  }
  std::string String() override { return fmt::format("host{}", id_); }
  std::uint64_t id_;
  std::vector<std::string> agents;
};

// The driver's view of a registrar that remembers the hosts by uuid.
struct registrar final : DriverRegistrar {
  std::string DriverName() override { return "pgsql"; }
  std::vector<std::string> IgnoredBindings() override { return ignored; }
  // A negative limit stays unlimited; otherwise known hosts use up the slots, so a limit of 1
  // gives 0 once one host is registered.
  int MaxAvailableSlots() override { return slots < 0 ? -1 : slots - static_cast<int>(known.size()); }
  std::uint64_t OsHostID() override { return 1234; }
  std::string OsHostName() override { return "db1"; }
  Registration RegisterHost(const Host& host) override {
    // Recorded before the lookup, so a repeated registration is visible here too, although it adds
    // nothing to the known hosts.
    hosts.push_back(host);
    if (auto k = known.find(host.UUID); k != known.end()) return {k->second, ErrAlreadyRegistered};
    // The id is taken before the insertion, so the first host gets 100 and the second 101.
    auto h = std::make_shared<handle>(100 + known.size());
    known[host.UUID] = h;
    return {h, std::nullopt};
  }
  std::vector<std::string> ignored;
  int slots = -1;
  std::map<std::string, std::shared_ptr<handle>> known;
  std::vector<Host> hosts;
};

// The table's functions capture this, so a harness has to stay where it was built. The constructor
// body runs after all members are initialised, which is why it can use the table, finder and
// registrar declared below it.
struct Harness {
  Harness() {
    // Returns the added processes without matching them against the names; the names are kept for
    // the test to compare.
    ps.FindProcsByName = [this](int, const std::vector<std::string>& names) {
      searched = names;
      return procs;
    };
    // Pid 1 is init and any other pid is a postgres process. A candidate with parent 1 therefore
    // passes the parent check, and one with parent 10 fails it.
    ps.FindProcess = [this](int pid) -> core::Result<provider::ps::ProcessPtr> {
      ++parentLookups;
      if (pid == 1)
        return provider::ps::ProcessPtr(
            std::make_shared<fakeProc>(1, 0, "/sbin/init", std::vector<std::string>{"init"}, ""));
      return provider::ps::ProcessPtr(std::make_shared<fakeProc>(pid, 1, "/usr/lib/postgresql/bin/postgres",
                                                                 std::vector<std::string>{"postgres"}, ""));
    };
    finder.SetRegistrar(reg);
  }
  void Add(int pid, int ppid, std::string bindings) {
    procs.push_back(std::make_shared<fakeProc>(pid, ppid, "/usr/lib/postgresql/bin/postgres",
                                               std::vector<std::string>{"postgres", "-D", "/var/lib/pg"},
                                               std::move(bindings)));
  }
  void Discover() {
    finder.Discover(
        [](int, const std::string& bindings, const StringMap& options) -> core::Result<std::vector<Agent>> {
          // The second agent carries the options the finder passed in, and the third is the one
          // the handle refuses.
          return std::vector<Agent>{
              {"tq-pgsql-metrics", {{"binding", bindings}}}, {"tq-pgsql-query", options}, {"tq-unknown", {}}};
        },
        {{"driver", "pgsql"}}, Round({}, {}, nullptr, ps));
  }

  provider::ps::Table ps = provider::ps::Table::Default();
  std::vector<provider::ps::ProcessPtr> procs;
  std::vector<std::string> searched;
  int parentLookups = 0;
  std::shared_ptr<registrar> reg = std::make_shared<registrar>();
  // Postgres workers are children of the postmaster: only processes whose
  // parent is not postgres count.
  Finder finder{"PostgreSQL",
                {"postgres", "postmaster"},
                {[](const std::string& parent) { return parent != "postgres"; }, nullptr, nullptr}};
};

TEST(Finder, RegistersEachServerOnceWithItsAgents) {
  Harness h;
  h.Add(10, 1, "127.0.0.1:5432");
  h.Add(11, 10, "");  // a worker: dropped by its parent
  h.Add(12, 10, "");  // another one, same parent: no second lookup
  log::ScopedCapture capture{static_cast<int>(log::LogLevel::Debug)};
  h.Discover();
  EXPECT_THAT(h.searched, ElementsAre("postgres", "postmaster"));
  EXPECT_EQ(h.parentLookups, 2) << "init and the postmaster, once each";
  ASSERT_EQ(h.reg->hosts.size(), 1u);
  // A copy, because the next search appends to the vector and may move its elements.
  const Host host = h.reg->hosts[0];
  // The identity is the digest of the OS host id, a slash and the bindings. Changing that text
  // would give every known server a new UUID.
  EXPECT_EQ(host.UUID, digest::MD5Hex("1234/127.0.0.1:5432"));
  EXPECT_EQ(host.Name, "db1");
  EXPECT_EQ(host.Type, "pgsql");
  EXPECT_EQ(host.Description, "PostgreSQL on db1 listening on 127.0.0.1:5432");
  EXPECT_EQ(host.Options, (StringMap{{"driver", "pgsql"}}));
  const std::string log = capture.Text();
  EXPECT_THAT(log, HasSubstr(fmt::format("postgres [PostgreSQL], pid 10 scheduled for registration with uuid {} @ "
                                         "127.0.0.1:5432",
                                         host.UUID)));
  // Three agents are offered and one is refused, hence 2 and 1.
  EXPECT_THAT(log, HasSubstr("2 agent(s) registered for PostgreSQL host host100 (1 failed)"));

  // The next round: the same identity, already known; the agents are set
  // up again with the options the service holds.
  h.Discover();
  EXPECT_EQ(h.reg->hosts.back().UUID, host.UUID);
  // The log is read anew, as the text taken earlier ends with the first search.
  EXPECT_THAT(capture.Text(), HasSubstr(fmt::format("uuid {} (postgres 10) is already known with id 100", host.UUID)));
  EXPECT_THAT(h.reg->known.begin()->second->agents,
              ElementsAre("tq-pgsql-metrics", "tq-pgsql-query", "tq-pgsql-metrics", "tq-pgsql-query"));
}

// Four candidates compete for one slot: pid 10 falls to an ignored address, pid 11 has no
// bindings, pid 12 takes the slot and pid 13 finds none left. The dropped ones use no slot, since
// slots are counted from registered hosts.
TEST(Finder, IgnoredBindingsSlotsAndEmptyBindings) {
  Harness h;
  // The malformed entry must not keep the valid one beside it from being applied.
  h.reg->ignored = {"10.0.0.5:5432", "not a binding"};
  // One ignored address among several is enough to drop the whole candidate.
  h.Add(10, 0, "127.0.0.1:5432,10.0.0.5:5432");
  h.Add(11, 0, "");
  h.Add(12, 0, "127.0.0.1:5433");
  h.Add(13, 0, "127.0.0.1:5434");
  h.reg->slots = 1;
  log::ScopedCapture capture{static_cast<int>(log::LogLevel::Debug)};
  h.Discover();
  ASSERT_EQ(h.reg->hosts.size(), 1u);
  EXPECT_EQ(h.reg->hosts[0].Description, "PostgreSQL on db1 listening on 127.0.0.1:5433");
  const std::string log = capture.Text();
  EXPECT_THAT(log, HasSubstr("postgres, pid 10 listening on ignored binding 10.0.0.5:5432"));
  EXPECT_THAT(log, HasSubstr("no bindings found for postgres, pid 11"));
  EXPECT_THAT(log, HasSubstr("no slots available; aborting PostgreSQL discovery"));
  EXPECT_EQ(h.parentLookups, 0) << "a parent pid of 0 keeps the candidate without a lookup";
}

TEST(Finder, ConnectableHostAndPort) {
  struct connectCase {
    const char* binding;
    const char* connectable;  // null: refused
  } cases[] = {{"0.0.0.0:3306", "127.0.0.1:3306"},   {"[::]:6379", "[::1]:6379"}, {"10.1.2.3:5432", "10.1.2.3:5432"},
               {"[fd00::2]:9200", "[fd00::2]:9200"}, {"127.0.0.1", nullptr},      {"127.0.0.1:0", nullptr},
               {"127.0.0.1:65535", nullptr},         {":3306", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binding);
    auto got = GetConnectableHostAndPort(c.binding);
    if (c.connectable != nullptr) {
      // The fallback text turns an unexpected refusal into a readable mismatch instead of reading
      // a value that is not there.
      EXPECT_EQ(got.value_or("refused"), c.connectable);
    } else {
      EXPECT_ERROR(got, fmt::format("cannot parse host:port from {{{}}}", c.binding));
    }
  }
}

}  // namespace
}  // namespace tq::warden::discovery
