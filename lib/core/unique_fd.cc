/*
 * Transfers and closes the held descriptor, with fd_ updated before the old one is closed.
 */
#include "lib/core/unique_fd.h"

#include <unistd.h>

#include <utility>

namespace tq::core {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int UniqueFd::Release() { return std::exchange(fd_, -1); }

void UniqueFd::Reset(int fd) {
  int old = std::exchange(fd_, fd);
  // Resetting to the same number must leave it open.
  if (old >= 0 && old != fd) ::close(old);
}

}  // namespace tq::core
