// The real tq-proc fed records made to crash it: it must answer what it can
// and end with its bad-request status, never by a signal.

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/wire/protocol.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace tq {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

// One frame around a record body: its 4-byte big-endian length first.
Bytes framed(Bytes body) {
  const auto size = static_cast<std::uint32_t>(body.size());
  body.insert(body.begin(), {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                             static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
  return body;
}

TEST(TqProc, CraftedRecordsEndItCleanlyAfterTheAnswersItOwes) {
  Bytes deep(100000, 0x81);  // 100 000 nested one-item arrays, about 100 KB
  deep.push_back(0x00);
  const Bytes huge{0x9b, 0x80, 0, 0, 0, 0, 0, 0, 0};  // an array header of 2^63 items
  struct Case {
    const char* name;
    Bytes crafted;
    const char* logged;
  } cases[] = {
      {"deep nesting", framed(deep), "tq-proc: reading request: malformed record: nested deeper than 32 levels"},
      {"array of 2^63 items", framed(huge),
       "tq-proc: reading request: malformed record: declares 9223372036854775808 where 0 bytes follow"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A version request first: its answer comes before the crafted record
    // is read.
    const std::string input = dir.Path() + "/input";
    {
      int fd = ::open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_OK(wire::RecordWriter(fd).Write(wire::GetVersionArgs{}));
      ASSERT_EQ(::write(fd, c.crafted.data(), c.crafted.size()), static_cast<ssize_t>(c.crafted.size()));
      ::close(fd);
    }
    auto run = testing::RunProcess({{"/bin/sh", "-c", "exec \"$0\" < \"$1\"", TQ_PROC_PATH, input}});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 2) << "128 + n is death by signal n; stderr: " << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.logged));
    EXPECT_THAT(run.out, HasSubstr(std::string(wire::GetVersionResponse::kTypeName)));
  }
}

}  // namespace
}  // namespace tq
