#pragma once
// The command service. The API does not push commands: the supervisor, after
// each configuration poll, notifies the service of every agent (this program
// included) with commands pending. One task then lists that agent's
// commands, runs them one at a time through the command table, and writes
// each outcome back. This program runs the commands on the agents' behalf:
// it owns their processes and log files.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lib/apiclient/client.h"
#include "lib/core/channel.h"
#include "lib/core/notification.h"
#include "warden/command/handlers.h"
#include "warden/config/views.h"
#include "warden/service/service.h"
#include "warden/supervisor/supervisor.h"

namespace tq::warden::command {

// Notifications kept while the loop is busy; more are dropped (the next
// configuration poll notifies again while commands stay pending).
inline constexpr size_t kQueueCapacity = 10;

// Commands are pending for `agent`, which works for `agentHostID`.
struct CmdEvent {
  std::uint64_t agentHostID = 0;
  std::string agent;
};

class CommandService final : public service::Service {
 public:
  // `cfg` and `agents` must outlive the service; `table` maps command names
  // to handlers.
  CommandService(config::CommandConfig& cfg, apiclient::AgentsService& agents, Tables tables,
                 std::map<std::string, CommandFunc> table = CommandTable());
  ~CommandService() override;
  CommandService(const CommandService&) = delete;
  CommandService& operator=(const CommandService&) = delete;

  void Init() override;
  // Never waits: called from the supervisor's main loop.
  void Notify(std::uint64_t host, const std::string& agent);
  // The supervisor handed to the handlers. Held weakly: the supervisor owns
  // the service set this service is in.
  void SetSupervisor(std::weak_ptr<supervisor::Supervisor> sup);
  // Notifications that arrived while stopped are handled from now on.
  void Start() override;
  // Waits for the command being run.
  void Stop() override;

 private:
  void loop(const core::Notification& quit);
  void runAll(const CmdEvent& event, const core::Notification& quit);
  void runCommand(std::uint64_t host, const std::string& agent, apiclient::Command command,
                  supervisor::Supervisor& sup);

  Context ctx_;
  const std::map<std::string, CommandFunc> table_;
  const std::shared_ptr<core::Channel<CmdEvent>> eventCh_;
  std::mutex supMu_;
  std::weak_ptr<supervisor::Supervisor> super_;
  std::mutex mu_;  // serialises Start and Stop
  core::Notification quit_;
  std::jthread task_;
};

}  // namespace tq::warden::command
