#pragma once
// The command service. The API does not push commands: the supervisor, after
// each configuration poll, notifies the service's inbox of every agent (this
// program included) with commands pending. One task then lists that agent's
// commands, runs them one at a time through the command table, and writes
// each outcome back. This program runs the commands on the agents' behalf:
// it owns their processes and log files.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lib/apiclient/client.h"
#include "lib/core/channel.h"
#include "lib/core/notification.h"
#include "lib/rt/threads.h"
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

// Where the supervisor tells of pending commands. It is made before both
// the supervisor, which notifies it, and the service, which empties it, so
// neither needs the other to exist first. Notify may be called from any
// thread and never waits.
class Inbox {
 public:
  void Notify(std::uint64_t host, const std::string& agent);

 private:
  friend class CommandService;
  const std::shared_ptr<core::Channel<CmdEvent>> events_ = std::make_shared<core::Channel<CmdEvent>>(kQueueCapacity);
};

class CommandService final : public service::Service {
 public:
  // Every reference must outlive the service; `sup` is what the handlers
  // act on, `table` maps command names to handlers, and the service's task
  // is a thread of `threads`.
  CommandService(config::CommandConfig& cfg, apiclient::AgentsService& agents, Tables tables, Inbox& inbox,
                 supervisor::Supervisor& sup, rt::Threads& threads,
                 std::map<std::string, CommandFunc> table = CommandTable());
  ~CommandService() override;
  CommandService(const CommandService&) = delete;
  CommandService& operator=(const CommandService&) = delete;

  void Init() override;
  // Notifications that arrived while stopped are handled from now on.
  void Start() override;
  // Waits for the command being run.
  void Stop() override;

 private:
  void loop(const core::Notification& quit);
  void runAll(const CmdEvent& event, const core::Notification& quit);
  void runCommand(std::uint64_t host, const std::string& agent, apiclient::Command command);

  Context ctx_;
  const std::map<std::string, CommandFunc> table_;
  const std::shared_ptr<core::Channel<CmdEvent>> eventCh_;
  supervisor::Supervisor& sup_;
  rt::Threads& threads_;
  std::mutex mu_;  // serialises Start and Stop
  core::Notification quit_;
  rt::Thread task_;
};

}  // namespace tq::warden::command
