/*
 * Lets a test fill public fields with the answers it wants, run a command handler or the service,
 * and then read back which calls arrived. The recorders append under a mutex and hand out copies,
 * so a test can look while another thread is still calling. To give an agent a process, the same
 * pid goes into FakeSupervisor::Add and into the map for PsWith; the signals sent then show on the
 * FakeProcess the test kept. The answer fields are written without the lock, so they are set
 * before other threads start.
 */
#pragma once
// In-memory stand-ins for what the command service and its handlers talk
// to: the API's agent operations, the supervisor with its instances, and
// processes found by pid.

#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/apiclient/client.h"
#include "lib/core/error.h"
#include "warden/command/handlers.h"
#include "warden/supervisor/supervisor.h"

namespace tq::warden::command::testing {

// FakeSupervisor answers this as its own host. Shutdown compares the two, so a request for host
// 1000 passes that check and one for 1001 is refused.
inline constexpr std::uint64_t kOsHost = 1000;

// A line of this process's log at `level` ("WARN", "INFO").
inline std::string LogLine(const std::string& level, const std::string& text) {
  // The pid is that of the caller, so the text matches only lines logged by the test's own
  // process. In process 42, "WARN" and "x" give "[WARN] pid[42] x".
  return fmt::format("[{}] pid[{}] {}", level, ::getpid(), text);
}

// The default name is the one Shutdown must be addressed to; it is also among the default osAgents
// of FakeSupervisor, so a test that changes one may need to change the other.
struct FakeConfig final : config::CommandConfig {
  std::string appName = "tq-warden";
  std::string logDir = "/nonexistent";
  std::string AppName() const override { return appName; }
  std::string LogDir() const override { return logDir; }
};

// Puts the error in the first member and leaves the second empty, as the successful answers below
// do too. T is void for calls that return Done.
template <class T>
apiclient::Answer<T> failed(const std::string& text) {
  return apiclient::Answer<T>{core::Fail(text), std::nullopt};
}

// The operations that record do so before they look at their error text, so a call that was made
// to fail still counts.
class FakeAgents final : public apiclient::AgentsService {
 public:
  struct Log {
    std::uint64_t host;
    std::string agent;
    std::uint64_t id;
    std::string text;
  };
  struct Update {
    std::uint64_t host;
    std::string agent;
    apiclient::Command command;
  };

  // What the API answers; an error text makes the call fail with it.
  std::map<std::pair<std::uint64_t, std::string>, std::vector<apiclient::Command>> commands;
  // Only the presence of a text is tested: an empty string still makes the call fail.
  std::optional<std::string> listError, updateError, sendLogError, currentConfigError;
  apiclient::StringMap currentConfig;

  // Returns a copy made under the lock; a reference would let the vector grow while the test reads
  // it.
  std::vector<Log> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  std::vector<Update> Updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }
  int Lists() {
    std::lock_guard lock(mu_);
    return lists_;
  }
  int ConfigRequests() {
    std::lock_guard lock(mu_);
    return configRequests_;
  }

  apiclient::Answer<std::vector<apiclient::Command>> ListCommands(std::uint64_t host,
                                                                  const std::string& agent) override {
    std::lock_guard lock(mu_);
    ++lists_;
    if (listError) return failed<std::vector<apiclient::Command>>(*listError);
    // A pair nobody filled in gets an empty list and success, because operator[] inserts it. The
    // list is not used up: the same commands come back on the next call.
    return {commands[{host, agent}], std::nullopt};
  }
  apiclient::Done UpdateCommand(std::uint64_t host, const std::string& agent,
                                const apiclient::Command& command) override {
    std::lock_guard lock(mu_);
    // Only records. The entry in commands stays as it was, so ListCommands keeps returning the
    // command with its old content.
    updates_.push_back({host, agent, command});
    if (updateError) return failed<void>(*updateError);
    return {{}, std::nullopt};
  }
  apiclient::Answer<apiclient::StringMap> GetCurrentConfig(std::uint64_t, const std::string&) override {
    std::lock_guard lock(mu_);
    ++configRequests_;
    if (currentConfigError) return failed<apiclient::StringMap>(*currentConfigError);
    return {currentConfig, std::nullopt};
  }
  apiclient::Done SendLog(std::uint64_t host, const std::string& agent, std::uint64_t id,
                          const std::string& text) override {
    std::lock_guard lock(mu_);
    logs_.push_back({host, agent, id, text});
    if (sendLogError) return failed<void>(*sendLogError);
    return {{}, std::nullopt};
  }

  // From here on the operations fail, so code that strays into one gets an error instead of a
  // plausible answer.
  apiclient::Done CheckIn(std::uint64_t, const std::string&, const apiclient::AgentStatus&) override {
    return failed<void>("not used");
  }
  apiclient::Answer<apiclient::StringMap> GetConfig(std::uint64_t, const std::string&) override {
    return failed<apiclient::StringMap>("not used");
  }
  apiclient::Answer<apiclient::AgentList> List(std::uint64_t, const std::string&) override {
    return failed<apiclient::AgentList>("not used");
  }
  apiclient::Answer<apiclient::StringMap> Put(std::uint64_t, const std::vector<apiclient::Agent>&) override {
    return failed<apiclient::StringMap>("not used");
  }
  apiclient::Done ReportConfig(std::uint64_t, const std::string&, const apiclient::ConfigData&) override {
    return failed<void>("not used");
  }
  apiclient::Done SendProfile(std::uint64_t, const std::string&, const std::string&, const std::string&) override {
    return failed<void>("not used");
  }

 private:
  std::mutex mu_;
  std::vector<Log> logs_;
  std::vector<Update> updates_;
  int lists_ = 0;
  int configRequests_ = 0;
};

class FakeInstance final : public supervisor::InstanceSafe {
 public:
  // An error as pid stands for an instance that cannot name its process; Pid then repeats that
  // error on every call.
  FakeInstance(std::string name, std::uint64_t host, core::Result<int> pid)
      : name_(std::move(name)), host_(host), pid_(std::move(pid)) {}
  std::uint64_t HostID() const override { return host_; }
  bool Managed() override { return true; }
  const std::string& Name() const override { return name_; }
  core::Result<int> Pid() override { return pid_; }

 private:
  std::string name_;
  std::uint64_t host_;
  core::Result<int> pid_;
};

class FakeSupervisor final : public supervisor::Supervisor {
 public:
  // An instance of `agent` for `host` whose Pid answers `pid`; a null
  // instance with `present` false.
  void Add(const std::string& agent, std::uint64_t host, core::Result<int> pid, bool present = true) {
    // The key is agent first, then host, the reverse of GetInstance's parameters. Adding the same
    // pair again replaces the earlier instance.
    instances[{agent, host}] = present ? std::make_shared<FakeInstance>(agent, host, std::move(pid)) : nullptr;
  }

  core::Result<std::shared_ptr<supervisor::InstanceSafe>> GetInstance(std::uint64_t host,
                                                                      const std::string& agent) override {
    // Three outcomes for callers to handle: an error for a pair never added, success with a null
    // pointer for one added with present false, and a usable instance.
    auto found = instances.find({agent, host});
    if (found == instances.end()) return core::Fail(supervisor::ErrUnknownInstance);
    return found->second;
  }
  std::uint64_t HostID() const override { return kOsHost; }
  bool IsOsAgent(const std::string& name) const override { return osAgents.count(name) > 0; }
  core::Status Start() override { return core::Ok(); }
  // Nothing is stopped; the request is only noted. After "shutdown false" Stops() holds one entry
  // whose first member is false.
  void Stop(bool serviceStop, std::string reason) override {
    std::lock_guard lock(mu_);
    stops_.push_back({serviceStop, std::move(reason), std::nullopt});
  }
  supervisor::StopReport Wait() override { return {}; }
  void Failed(const std::string&) override {}
  supervisor::CyclePhase Phase() const override { return supervisor::CyclePhase::kIdle; }
  std::map<supervisor::InstanceID, std::shared_ptr<supervisor::Instance>> Instances() const override { return {}; }

  std::vector<supervisor::StopReport> Stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }

  std::set<std::string> osAgents{"tq-warden", "tq-aggregator", "tq-os-metrics"};
  std::map<std::pair<std::string, std::uint64_t>, std::shared_ptr<supervisor::InstanceSafe>> instances;

 private:
  // Guards stops_ alone. The public instances and osAgents are read without it, so they must not
  // change while handlers run.
  std::mutex mu_;
  std::vector<supervisor::StopReport> stops_;
};

// A process that records the signals it gets.
class FakeProcess final : public provider::ps::Process {
 public:
  FakeProcess(int pid, std::string name, std::vector<std::string> args)
      : pid_(pid), name_(std::move(name)), args_(std::move(args)) {}

  // Errors (errno) for the signals that fail, and for Wait.
  std::map<int, int> killErrno;
  // Zero means success. ECHILD here is an error that KillProc accepts without a warning.
  int waitErrno = 0;

  std::vector<int> Signals() {
    std::lock_guard lock(mu_);
    return signals_;
  }
  int Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

  const std::vector<std::string>& Args() const override { return args_; }
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
  // "/opt/tq-x" has its last slash at 4, so the result starts at 5: "tq-x".
  std::string BaseName() const override { return name_.substr(name_.rfind('/') + 1); }
  bool IsAlive() override { return true; }
  // A failing signal is recorded as well. With EPERM set for SIGKILL, KillProc returns before
  // waiting: Signals() holds SIGKILL and Waits() stays 0. IsAlive remains true whatever was sent.
  core::Status Kill(provider::ps::Signal sig) override {
    std::lock_guard lock(mu_);
    signals_.push_back(sig);
    if (auto err = killErrno.find(sig); err != killErrno.end())
      return core::Fail(core::Error::FromErrno("kill", err->second));
    return core::Ok();
  }
  const std::string& Name() const override { return name_; }
  int PPid() const override { return 1; }
  int Pid() const override { return pid_; }
  core::Result<digest::Bytes> Sum(digest::Hash&) override { return core::Fail("not used"); }
  std::string TCPBindings(int, bool) override { return ""; }
  core::Result<provider::ps::ProcessStatePtr> Wait() override {
    std::lock_guard lock(mu_);
    ++waits_;
    if (waitErrno != 0) return core::Fail(core::Error::FromErrno("wait", waitErrno));
    return provider::ps::ProcessStatePtr();
  }
  std::string String() const override { return name_; }

 private:
  // Fixed at construction, which is why the getters can return references without taking the lock.
  const int pid_;
  const std::string name_;
  const std::vector<std::string> args_;
  std::mutex mu_;
  std::vector<int> signals_;
  int waits_ = 0;
};

// A ps table whose FindProcess knows only `procs`; every other pid is
// missing.
inline provider::ps::Table PsWith(std::map<int, std::shared_ptr<FakeProcess>> procs) {
  // The lambda owns the map but shares the processes, so signals reach the objects the test holds.
  // Lookup goes by the map's key, not by FakeProcess::Pid(), so the two should agree.
  provider::ps::Table t;
  t.FindProcess = [procs = std::move(procs)](int pid) -> core::Result<provider::ps::ProcessPtr> {
    auto found = procs.find(pid);
    if (found == procs.end()) return core::Fail(core::Error::FromErrno("no process", ESRCH));
    return provider::ps::ProcessPtr(found->second);
  };
  return t;
}

}  // namespace tq::warden::command::testing
