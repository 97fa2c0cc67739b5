#include "warden/command/command_service.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/log/log.h"

namespace tq::warden::command {
namespace {

// The words of a command line, split at runs of white space.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  while (true) {
    const size_t begin = line.find_first_not_of(core::kAsciiSpace);
    if (begin == std::string_view::npos) return out;
    line.remove_prefix(begin);
    const size_t end = std::min(line.find_first_of(core::kAsciiSpace), line.size());
    out.emplace_back(line.substr(0, end));
    line.remove_prefix(end);
  }
}

// A command line comes from the service's users: one with control bytes is
// logged quoted, so that it cannot pass for lines of its own.
std::string loggable(const std::string& line) {
  const bool plain = std::none_of(line.begin(), line.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && c != '\t') || b == 0x7f;
  });
  return plain ? line : core::Quote(line);
}

}  // namespace

std::map<std::string, CommandFunc> CommandTable() {
  return {
      {"fetchlog", FetchLog}, {"killproc", KillProc},     {"sampling", Sampling},
      {"shutdown", Shutdown}, {"stacktrace", StackTrace},
  };
}

void Inbox::Notify(std::uint64_t host, const std::string& agent) {
  if (events_->TrySend(CmdEvent{host, agent}) != core::ChannelStatus::kOk)
    log::Warnf("unable to notify command for {}({})", agent, host);
}

CommandService::CommandService(config::CommandConfig& cfg, apiclient::AgentsService& agents, Tables tables,
                               Inbox& inbox, supervisor::Supervisor& sup, rt::Threads& threads,
                               std::map<std::string, CommandFunc> table)
    : ctx_{cfg, agents, std::move(tables)},
      table_(std::move(table)),
      eventCh_(inbox.events_),
      sup_(sup),
      threads_(threads) {}

CommandService::~CommandService() { Stop(); }

void CommandService::Init() { log::Debug("initializing commands service"); }

void CommandService::Start() {
  std::lock_guard lock(mu_);
  if (task_.Running()) return;
  log::Debug("starting commands service");
  quit_ = core::Notification();
  task_ = threads_.Start("commands", [this, quit = quit_](std::stop_token) { loop(quit); });
}

void CommandService::Stop() {
  std::lock_guard lock(mu_);
  if (!task_.Running()) return;
  quit_.Fire();
  task_.Join();
  log::Debug("commands service stopped");
}

void CommandService::loop(const core::Notification& quit) {
  while (true) {
    // A stop wins over waiting notifications, which stay for the next start.
    if (core::WaitAny({&quit, eventCh_.get()}) == 0 || quit.Fired()) return;
    auto event = eventCh_->TryRecv();
    if (event) runAll(*event, quit);
  }
}

void CommandService::runAll(const CmdEvent& event, const core::Notification& quit) {
  auto listed = ctx_.agents.ListCommands(event.agentHostID, event.agent);
  if (!listed.ok()) {
    log::Warnf("error fetching commands for {}({}): {}", event.agent, event.agentHostID,
               listed.result.error().Message());
    return;
  }
  for (auto& command : *listed.result) {
    // Commands not run yet stay queued at the API for the next start.
    if (quit.Fired()) return;
    runCommand(event.agentHostID, event.agent, std::move(command));
  }
}

void CommandService::runCommand(std::uint64_t host, const std::string& agent, apiclient::Command command) {
  log::Printf("command for {}({}): {}", agent, host, loggable(command.Command));
  std::vector<std::string> args = words(command.Command);
  if (args.empty()) {
    log::Debug("empty command received");
    return;
  }
  const std::string name = args.front();
  args.erase(args.begin());
  std::string result;
  if (auto handler = table_.find(name); handler == table_.end()) {
    log::Warnf("unknown command: {}", loggable(name));
    result = "unknown command";
  } else if (auto done = handler->second(ctx_, host, agent, args, sup_); !done) {
    log::Warnf("command failed: {}", loggable(done.error().Message()));
    result = done.error().Message();
  } else {
    log::Print("command finished successfully");
  }
  command.Result = std::move(result);
  if (auto updated = ctx_.agents.UpdateCommand(host, agent, command); !updated.ok())
    log::Warnf("can't update command: {}", updated.result.error().Message());
}

}  // namespace tq::warden::command
