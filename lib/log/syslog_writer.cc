/*
 * Sends log lines to a local syslog socket, one datagram each. DialSyslog returns a writer only
 * once it is connected; Write then formats the message, sends it, and on failure calls connect for
 * a fresh socket and sends once more. connect and send both work on fd_, so they are called with
 * mu_ held. fd_ is -1 while there is no connection, which send reports as a failure, so the next
 * Write dials again.
 */
#include "lib/log/syslog_writer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace tq::log {
namespace {

// RFC 3164 stamp "Mmm dd hh:mm:ss" in local time, day padded with a space;
// month names fixed rather than taken from the locale.
std::string stamp(core::TimePoint t) {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return fmt::format("{} {:>2} {:02d}:{:02d}:{:02d}", kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

SyslogWriter::SyslogWriter(std::string tag, std::string socketPath, core::Clock& clock)
    : tag_(std::move(tag)), socketPath_(std::move(socketPath)), clock_(clock) {}

SyslogWriter::~SyslogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<std::unique_ptr<SyslogWriter>> DialSyslog(std::string tag, std::string socketPath, core::Clock& clock) {
  std::unique_ptr<SyslogWriter> w(new SyslogWriter(std::move(tag), std::move(socketPath), clock));
  // Declared after w, so on failure the mutex is unlocked before the writer that holds it is
  // destroyed.
  std::lock_guard lock(w->mu_);
  if (auto st = w->connect(); !st) return core::Fail(st.error());
  return w;
}

core::Status SyslogWriter::connect() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  std::string context = "dial unixgram " + socketPath_;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL, which the copy below includes, so a length equal
  // to the array is already too long.
  if (socketPath_.size() >= sizeof(addr.sun_path)) return core::Fail(core::Error::FromErrno(context, ENAMETOOLONG));
  std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail(core::Error::FromErrno(context, errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // close may overwrite errno, so the cause of the failed connect is saved first.
    int err = errno;
    ::close(fd);
    return core::Fail(core::Error::FromErrno(context, err));
  }
  fd_ = fd;
  return core::Ok();
}

bool SyslogWriter::send(const std::string& message) {
  if (fd_ < 0) return false;
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a broken connection into an error return instead of SIGPIPE, which by
    // default would end the process.
    n = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n >= 0;
}

core::Result<std::size_t> SyslogWriter::Write(std::string_view line) {
  std::string message = fmt::format("<{}>{} {}[{}]: {}", kSyslogPriority, stamp(clock_.Now()), tag_, ::getpid(), line);
  if (message.back() != '\n') message += '\n';
  std::lock_guard lock(mu_);
  if (!send(message)) {
    if (auto st = connect(); !st) return core::Fail(st.error());
    if (!send(message)) return core::Fail(core::Error::FromErrno("write " + socketPath_, errno));
  }
  // Counts the caller's bytes, not the header or an added newline.
  return line.size();
}

}  // namespace tq::log
