/*
 * Checks UniqueFd by asking the kernel whether a real descriptor is still open. Each guard lives
 * inside its case's lambda, so its destructor has run by the time the loop looks.
 */
#include "lib/core/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <utility>

#include <gtest/gtest.h>

namespace tq::core {
namespace {

// F_GETFD changes nothing and fails on a closed number. The answer holds only while no other open
// call reuses that number.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhatItStillHolds) {
  // Each case gets a fresh descriptor, does something with guards, and says
  // whether the descriptor is open afterwards.
  struct Case {
    const char* name;
    std::function<void(int fd)> run;
    bool openAfter;
  } cases[] = {
      {"destroyed", [](int fd) { UniqueFd guard(fd); }, false},
      {"released",
       [](int fd) {
         UniqueFd guard(fd);
         EXPECT_EQ(guard.Release(), fd);
         EXPECT_FALSE(guard.Valid());
       },
       true},
      {"reset to none",
       [](int fd) {
         UniqueFd guard(fd);
         guard.Reset();
         EXPECT_EQ(guard.Get(), -1);
       },
       false},
      {"reset to itself",
       [](int fd) {
         UniqueFd guard(fd);
         guard.Reset(fd);
         EXPECT_TRUE(isOpen(fd));
         // Without this the guard's destructor would close fd and the row's expected true would
         // fail.
         guard.Release();
       },
       true},
      {"moved out",
       [](int fd) {
         UniqueFd from(fd);
         UniqueFd to(std::move(from));
         EXPECT_EQ(from.Get(), -1);
         EXPECT_EQ(to.Get(), fd);
         to.Release();
       },
       true},
      {"moved over a held one",
       [](int fd) {
         UniqueFd other(::dup(fd));
         // Saved first, because the assignment closes this descriptor and the guard then no longer
         // knows its number.
         int replaced = other.Get();
         other = UniqueFd(fd);
         EXPECT_FALSE(isOpen(replaced));
         EXPECT_EQ(other.Get(), fd);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    c.run(fd);
    EXPECT_EQ(isOpen(fd), c.openAfter);
    // These cases gave up ownership, so nobody else would close it.
    if (c.openAfter) ::close(fd);
  }
}

}  // namespace
}  // namespace tq::core
