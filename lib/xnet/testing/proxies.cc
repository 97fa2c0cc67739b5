/*
 * Starts each proxy program as a child process and hands it out only once its port accepts
 * connections. Both Start functions pick the port first, because the config file or command line
 * must name it, then spawn the child and poll. If polling fails, the half-built object is
 * destroyed on return, and its destructor stops the child along the same path as an explicit Stop.
 */
#include "lib/xnet/testing/proxies.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

namespace tq::xnet::testing {

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The stream's destructor flushes and closes, so the content is handed to the system before a
  // child is started to read it.
  out << content;
}

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  int port = -1;
  // sin_port is still 0 here, which makes the kernel choose a free port; getsockname then reads
  // back which one. If either call fails, the result stays -1.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) == 0) {
    port = ntohs(sin.sin_port);
  }
  ::close(fd);
  return port;
}

bool WaitForPort(int port, std::chrono::milliseconds limit) {
  return tq::testing::Eventually(
      [port] {
        // Each attempt uses a fresh socket, since one whose connect failed cannot portably be
        // reused.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(static_cast<std::uint16_t>(port));
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
        ::close(fd);
        return ok;
      },
      limit);
}

namespace {

void stopProcess(std::unique_ptr<tq::testing::BackgroundProcess>& process) {
  // Null after an earlier stop, so calling Stop and then running the destructor is fine.
  if (!process) return;
  process->Signal(SIGTERM);
  process->Wait(std::chrono::seconds(2));
  process.reset();  // SIGKILL by pid if it is still there
}

}  // namespace

core::Result<std::unique_ptr<Tinyproxy>> Tinyproxy::Start(const std::string& dir) {
  int port = FreeLoopbackPort();
  std::string config = dir + "/tinyproxy.conf";
  WriteFile(config, fmt::format("Port {}\n"
                                "Listen 127.0.0.1\n"
                                "Timeout 30\n"
                                "MaxClients 32\n"
                                "Allow 127.0.0.1\n"
                                "LogFile \"{}/tinyproxy.log\"\n"
                                "LogLevel Connect\n",
                                port, dir));
  std::unique_ptr<Tinyproxy> proxy(new Tinyproxy(dir, port));
  // With -d tinyproxy stays in the foreground, so the spawned pid is the proxy itself and
  // stopProcess signals the right process.
  proxy->process_ = std::make_unique<tq::testing::BackgroundProcess>(
      tq::testing::ProcessSpec({kTinyproxyPath, "-d", "-c", config}), dir);
  if (!WaitForPort(port)) {
    std::string why = proxy->process_->Stderr() + proxy->Log();
    return core::Fail("tinyproxy did not start: " + why);
  }
  return proxy;
}

std::string Tinyproxy::Log() const { return tq::testing::ReadFile(dir_ + "/tinyproxy.log"); }
void Tinyproxy::Stop() { stopProcess(process_); }

core::Result<std::unique_ptr<Microsocks>> Microsocks::Start(const std::string& dir, const std::string& user,
                                                            const std::string& password) {
  int port = FreeLoopbackPort();
  std::unique_ptr<Microsocks> proxy(new Microsocks(dir, port));
  proxy->process_ = std::make_unique<tq::testing::BackgroundProcess>(
      tq::testing::ProcessSpec(
          {kMicrosocksPath, "-i", "127.0.0.1", "-p", std::to_string(port), "-u", user, "-P", password}),
      dir);
  if (!WaitForPort(port)) return core::Fail("microsocks did not start: " + proxy->process_->Stderr());
  return proxy;
}

std::string Microsocks::Output() const {
  // Reads files under dir_ and never touches process_, so it can also be called after Stop.
  return tq::testing::ReadFile(dir_ + "/stdout") + tq::testing::ReadFile(dir_ + "/stderr");
}
void Microsocks::Stop() { stopProcess(process_); }

}  // namespace tq::xnet::testing
