/*
 * Checks the syslog writer over a real Unix datagram socket in a temporary directory. Tests that
 * expect delivery bind the socket before dialing, because dialing a missing path is an error, then
 * write a line and read one datagram back. With a fake clock and a fixed time zone the whole text
 * is compared, otherwise only what does not depend on the time.
 */
#include "lib/log/syslog_writer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "lib/log/capture.h"
#include "lib/log/log_test_util.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace tq::log {
namespace {

std::string pid() { return std::to_string(::getpid()); }

// A bound datagram socket standing in for the syslog daemon.
class fakeSyslogd {
 public:
  explicit fakeSyslogd(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
    timeval tv{.tv_sec = 5, .tv_usec = 0};  // a missing datagram fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  // Closing a Unix socket leaves its file behind, and bind refuses an existing path, so the unlink
  // lets a successor take the same path.
  ~fakeSyslogd() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Takes one datagram per call; a timeout or error yields a marker text, so the caller's
  // comparison fails readably.
  std::string Receive() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string path_;
  int fd_;
};

// Fixes the local time zone for stamps that are compared as text.
class ScopedUtc {
 public:
  ScopedUtc() {
    // Copied at once, since the setenv below may invalidate the pointer getenv returned.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  ~ScopedUtc() {
    if (saved_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", saved_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string saved_;
};

TEST(SyslogWriter, SendsBsdSyslogDatagrams) {
  ScopedUtc utc;
  tq::testing::TempDir dir;
  fakeSyslogd syslogd(dir.File("log"));
  testing::FakeClock clock(core::TimePoint(std::chrono::seconds(1691226423)));  // 2023-08-05 09:07:03 UTC
  auto w = DialSyslog("tq-warden", dir.File("log"), clock);
  ASSERT_OK(w);
  ASSERT_OK((*w)->Write("[INFO] pid[1] hello\n"));
  EXPECT_EQ(syslogd.Receive(), "<6>Aug  5 09:07:03 tq-warden[" + pid() + "]: [INFO] pid[1] hello\n");
  // Aug 5 plus 23 days is Aug 28 at the same time of day: the first stamp pads a one-digit day
  // with a space, this one fills both columns.
  clock.Advance(std::chrono::hours(24 * 23));
  ASSERT_OK((*w)->Write("no newline"));
  EXPECT_EQ(syslogd.Receive(), "<6>Aug 28 09:07:03 tq-warden[" + pid() + "]: no newline\n");
}

TEST(SyslogWriter, ReconnectsAfterTheDaemonRestarts) {
  tq::testing::TempDir dir;
  auto syslogd = std::make_unique<fakeSyslogd>(dir.File("log"));
  auto w = DialSyslog("t", dir.File("log"));
  ASSERT_OK(w);
  // Destroy first, then create: assigning the new daemon directly would construct it while the old
  // file still exists, so its bind would fail, and the old destructor would then unlink the path.
  syslogd = nullptr;
  syslogd = std::make_unique<fakeSyslogd>(dir.File("log"));
  ASSERT_OK((*w)->Write("after restart\n"));
  EXPECT_NE(syslogd->Receive().find("]: after restart\n"), std::string::npos);
}

TEST(SyslogWriter, DialFailure) {
  tq::testing::TempDir dir;
  EXPECT_ERROR(DialSyslog("t", dir.File("none")), "dial unixgram " + dir.File("none") + ": No such file or directory");
  ScopedCapture capture;
  EXPECT_ERROR(SetupFromOptions({.LogType = "syslog", .Program = "prog", .Level = 6, .SyslogSocket = dir.File("none")}),
               "dial unixgram " + dir.File("none") + ": No such file or directory");
  EXPECT_EQ(GetLevel(), LogLevel::Info);
}

TEST(SetupFromOptions, SyslogLinesCarryNoDate) {
  tq::testing::TempDir dir;
  fakeSyslogd syslogd(dir.File("log"));
  ScopedCapture capture;
  SetDestination({nullptr, true});
  ASSERT_OK(SetupFromOptions({.LogType = "syslog", .Program = "prog", .Level = 3, .SyslogSocket = dir.File("log")}));
  Warnf("disk {}% full", 91);
  std::string got = syslogd.Receive();
  std::string tail = " prog[" + pid() + "]: [WARN] disk 91% full\n";
  EXPECT_EQ(got.substr(0, 3), "<6>");
  // Guards the subtraction below, which would wrap around for a shorter text and make substr
  // throw.
  ASSERT_GE(got.size(), tail.size());
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail) << got;
  // With pid 1234 the tail is 34 characters, so 52 in all; an extra date between stamp and tail
  // would make it longer.
  EXPECT_EQ(got.size(), 3 + 15 + tail.size()) << got;  // "<6>" + "Mmm dd hh:mm:ss" + the rest
}

}  // namespace
}  // namespace tq::log
