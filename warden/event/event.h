#pragma once
// One-off notes to the service's users: sent at once (Send) or through a
// queue of ten served by one background task (SendFireAndForget).

#include <cstdint>
#include <string>

#include "lib/apiclient/client.h"
#include "lib/core/channel.h"
#include "lib/core/clock.h"
#include "lib/rt/threads.h"

namespace tq::warden::event {

// An event record stamped now on `clock`, with a fresh UUID.
apiclient::Event Build(core::Clock& clock, std::uint64_t host, const std::string& type, const std::string& level,
                       const std::string& message);

class Sender {
 public:
  // The queue's task is a thread of `threads`.
  Sender(apiclient::EventsService& events, core::Clock& clock, rt::Threads& threads);
  // Ends the queue's task once it has sent what is queued.
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Returns the event's UUID, or "" when it could not be sent.
  std::string Send(std::uint64_t host, const std::string& type, const std::string& level, const std::string& message);
  // Returns the event's UUID at once, or "" when the queue is full; a later
  // sending failure is only logged.
  std::string SendFireAndForget(std::uint64_t host, const std::string& type, const std::string& level,
                                const std::string& message);

 private:
  apiclient::EventsService& events_;
  core::Clock& clock_;
  core::Channel<apiclient::Event> queue_;
  rt::Thread task_;
};

}  // namespace tq::warden::event
