#pragma once
// For the tests of network probes: a server on several loopback ports
// that accepts every connection and never says a word. It holds each
// connection as long as it lives (as a stalled server does), or closes it
// at once; it counts what it accepted.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/core/text.h"

namespace tq::testing {

class SilentServer {
 public:
  enum class Then { kHold, kClose };

  SilentServer(int ports, Then then) : then_(then) {
    for (int i = 0; i < ports; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      (void)::listen(fd, 16);
      listeners_.push_back(fd);
      bindings_.push_back(fmt::format("127.0.0.1:{}", ntohs(addr.sin_port)));
    }
    serving_ = std::thread([this] { serve(); });
  }
  ~SilentServer() {
    stop_ = true;
    serving_.join();
    for (int fd : listeners_) ::close(fd);
    for (int fd : held_) ::close(fd);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  // "127.0.0.1:<port>" of each port, joined with ",".
  std::string Bindings() const { return core::Join(bindings_, ","); }
  const std::vector<std::string>& EachBinding() const { return bindings_; }
  int Accepted() const { return accepted_; }

 private:
  // At most two minutes, in turns of 50 ms.
  void serve() {
    std::vector<pollfd> fds;
    for (int fd : listeners_) fds.push_back(pollfd{fd, POLLIN, 0});
    for (int turn = 0; turn < 2400 && !stop_; ++turn) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (auto& p : fds) {
        if ((p.revents & POLLIN) == 0) continue;
        const int c = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted_;
        if (then_ == Then::kHold) {
          held_.push_back(c);
        } else {
          ::close(c);
        }
      }
    }
  }

  const Then then_;
  std::vector<int> listeners_;
  std::vector<std::string> bindings_;
  std::vector<int> held_;  // touched by the serving task only, until it ends
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread serving_;
};

}  // namespace tq::testing
