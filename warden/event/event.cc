/*
 * Builds event records and delivers them to the events service by two paths. Send calls the
 * service on the caller's thread, while SendFireAndForget queues the record for the one task
 * started by the constructor. Callers and that task share only the queue and the service, and
 * closing the queue ends the task.
 */
#include "warden/event/event.h"

#include "lib/ident/ident.h"
#include "lib/log/log.h"

namespace tq::warden::event {
namespace {
constexpr size_t kQueueCapacity = 10;
}  // namespace

apiclient::Event Build(core::Clock& clock, std::uint64_t host, const std::string& type, const std::string& level,
                       const std::string& message) {
  apiclient::Event e;
  e.Start = core::TsFromTime(clock.Now());
  e.UUID = ident::Rand();
  e.Host = host;
  e.Type = type;
  e.Level = level;
  e.Message = message;
  return e;
}

Sender::Sender(apiclient::EventsService& events, core::Clock& clock, rt::Threads& threads)
    : events_(events), clock_(clock), queue_(kQueueCapacity) {
  task_ = threads.Start("events", [this](std::stop_token) {
    while (auto e = queue_.Recv()) {
      auto done = events_.Create(*e);
      if (!done.ok())
        log::Warnf("failed to async-send '{}' event ({}): {}", e->Type, e->Message, done.result.error().Message());
    }
  });
}

Sender::~Sender() {
  // Close must precede Join: the task would otherwise stay blocked in Recv and Join would never
  // return.
  queue_.Close();
  task_.Join();
}

std::string Sender::Send(std::uint64_t host, const std::string& type, const std::string& level,
                         const std::string& message) {
  auto e = Build(clock_, host, type, level, message);
  auto done = events_.Create(e);
  if (!done.ok()) {
    log::Warnf("failed to send '{}' event ({}): {}", type, message, done.result.error().Message());
    return "";
  }
  return e.UUID;
}

std::string Sender::SendFireAndForget(std::uint64_t host, const std::string& type, const std::string& level,
                                      const std::string& message) {
  auto e = Build(clock_, host, type, level, message);
  // Copied first, because the move below may leave e.UUID empty.
  std::string uuid = e.UUID;
  // TrySend does not wait for room: with ten events queued, an eleventh is dropped and logged.
  if (queue_.TrySend(std::move(e)) != core::ChannelStatus::kOk) {
    log::Warnf("failed to queue '{}' event ({})", type, message);
    return "";
  }
  return uuid;
}

}  // namespace tq::warden::event
