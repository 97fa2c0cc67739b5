#include "warden/event/event.h"

#include <thread>

#include "lib/core/channel.h"
#include "lib/ident/ident.h"
#include "lib/log/log.h"
#include "warden/provider/api/api.h"
#include "warden/provider/sys/sys.h"

namespace tq::warden::event {
namespace {

constexpr size_t kQueueCapacity = 10;

apiclient::Event build(std::uint64_t host, const std::string& type, const std::string& level,
                       const std::string& message) {
  apiclient::Event e;
  e.Start = core::TsFromTime(provider::sys::Sys().Now());
  e.UUID = ident::Rand();
  e.Host = host;
  e.Type = type;
  e.Level = level;
  e.Message = message;
  return e;
}

class asyncSender {
 public:
  asyncSender() {
    // Runs from the first queued event to the end of the process.
    std::thread([this] {
      while (auto e = queue_.Recv()) {
        auto done = provider::api::API().Events->Create(*e);
        if (!done.ok())
          log::Warnf("failed to async-send '{}' event ({}): {}", e->Type, e->Message, done.result.error().Message());
      }
    }).detach();
  }
  std::string Send(apiclient::Event e) {
    std::string uuid = e.UUID;
    std::string type = e.Type, message = e.Message;
    if (queue_.TrySend(std::move(e)) != core::ChannelStatus::kOk) {
      log::Warnf("failed to queue '{}' event ({})", type, message);
      return "";
    }
    return uuid;
  }

 private:
  core::Channel<apiclient::Event> queue_{kQueueCapacity};
};

}  // namespace

std::string Send(std::uint64_t host, const std::string& type, const std::string& level, const std::string& message) {
  auto e = build(host, type, level, message);
  auto done = provider::api::API().Events->Create(e);
  if (!done.ok()) {
    log::Warnf("failed to send '{}' event ({}): {}", type, message, done.result.error().Message());
    return "";
  }
  return e.UUID;
}

std::string SendFireAndForget(std::uint64_t host, const std::string& type, const std::string& level,
                              const std::string& message) {
  static auto* sender = new asyncSender;  // its task outlives every caller
  return sender->Send(build(host, type, level, message));
}

}  // namespace tq::warden::event
