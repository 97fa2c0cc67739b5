// Decoding of /proc/<pid>/net/tcp{,6}, the answer for processes in another
// network namespace. The texts are what a little-endian kernel prints.

#include <sys/socket.h>

#include <bit>

#include <gtest/gtest.h>

#include "lib/inventory/bindings.h"
#include "lib/inventory/proc_linux.h"

namespace tq::inventory {
namespace {

constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000   106        0 31001 1 "
    "0000000000000000 100 0 0 10 0\n"
    "   1: 00000000:1538 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 31002 1 "
    "0000000000000000 100 0 0 10 0\n"
    // An accepted connection of the same process: not a listener.
    "   2: 0100007F:0CEA 0100007F:D431 01 00000000:00000000 00:00000000 00000000   106        0 31003 1 "
    "0000000000000000 20 4 30 10 -1\n"
    // Another process's listener.
    "   3: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 99999 1 "
    "0000000000000000 100 0 0 10 0\n"
    "   4: truncated line\n";

// An IPv6 address is four such words, each reversed on its own: B80D0120 gives the bytes 20 01 0d
// b8 and a closing 01000000 gives 00 00 00 01, hence 2001:db8::1.
constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:0CEA 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000   106        0 31004 1 0000000000000000 100 0 0 10 0\n"
    "   1: 00000000000000000000000000000000:0050 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000   106        0 31005 1 0000000000000000 100 0 0 10 0\n"
    "   2: B80D0120000000000000000001000000:01BB 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000   106        0 31006 1 0000000000000000 100 0 0 10 0\n";

TEST(ProcNetTcpTest, ListenersOfTheProcessOnly) {
  // The parser stores each word in host byte order, so a big-endian machine would read 0100007F as
  // 1.0.0.127.
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "texts of a little-endian kernel";
  // Kept ascending because the parser uses a binary search. 31003 is listed so that only its
  // state, 01, excludes that row; 99999 is absent, so its row fails on the inode alone.
  const std::vector<std::uint64_t> inodes = {31001, 31002, 31003, 31004, 31005, 31006};
  std::vector<platform::Listener> out;
  procfs::AppendNetTcpListeners(kTcp, AF_INET, inodes, 42, out);
  // Appends to the same vector, so the IPv6 listeners follow the IPv4 ones.
  procfs::AppendNetTcpListeners(kTcp6, AF_INET6, inodes, 42, out);

  std::vector<std::string> got;
  for (const auto& l : out) {
    EXPECT_EQ(l.pid, 42);
    got.push_back(ListenerText(l));
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{"127.0.0.1:3306", "0.0.0.0:5432", "[::1]:3306", "[::]:80", "[2001:db8::1]:443"}));
}

}  // namespace
}  // namespace tq::inventory
