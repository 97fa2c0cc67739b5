#pragma once
// One-off notes to the service's users: sent at once (Send) or through a
// queue of ten served by one background task (SendFireAndForget).

#include <cstdint>
#include <string>

namespace tq::warden::event {

// Returns the event's UUID, or "" when it could not be sent.
std::string Send(std::uint64_t host, const std::string& type, const std::string& level, const std::string& message);
// Returns the event's UUID at once, or "" when the queue is full; a later
// sending failure is only logged.
std::string SendFireAndForget(std::uint64_t host, const std::string& type, const std::string& level,
                              const std::string& message);

}  // namespace tq::warden::event
