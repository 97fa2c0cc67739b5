/*
 * Runs WriteStream on pipes, a directory and a scripted reader, and compares the captured log
 * lines with the expected ones. Most tests join the task before looking at the capture, so no line
 * can still be on its way. The last one instead destroys the task while the pipe is open, to show
 * that stopping needs no end of input.
 */
#include "lib/log/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/log/capture.h"

namespace tq::log {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string pid() { return std::to_string(::getpid()); }

// A pipe whose read end goes to WriteStream; the test writes and closes.
struct Pipe {
  // Only the write end is closed by this struct. The read end belongs to the reader it is given
  // to, and closing it here as well could hit a reused descriptor number.
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() { CloseWrite(); }
  void Send(std::string_view data) const {
    ASSERT_EQ(::write(write, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  void CloseWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  int read;
  int write;
};

TEST(WriteStream, ForwardsLinesWithTheNamePrefix) {
  struct Case {
    std::string name;
    int level;
    LogLevel streamLevel;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"(stdout)",
       4,
       LogLevel::Warn,
       {"[WARN] pid[" + pid() + "] (stdout)  hello", "[WARN] pid[" + pid() + "] (stdout)  crlf",
        "[WARN] pid[" + pid() + "] (stdout)  ", "[WARN] pid[" + pid() + "] (stdout)  no newline"}},
      {"", 3, LogLevel::Warn, {"[WARN] hello", "[WARN] crlf", "[WARN] ", "[WARN] no newline"}},
      {"(stderr)", 4, LogLevel::Debug, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " at " + std::to_string(c.level));
    ScopedCapture capture(c.level);
    Pipe p;
    auto task = WriteStream(c.streamLevel, p.read, c.name);
    // Four lines: a plain one, one whose \r is stripped, an empty one that is still logged, and
    // one ended only by the end of input. In the third case level 4 does not admit Debug, so
    // nothing is logged.
    p.Send("hello\ncrlf\r\n\nno newline");
    p.CloseWrite();
    task.join();
    EXPECT_EQ(capture.Lines(), c.lines);
  }
}

TEST(WriteStream, LongLines) {
  ScopedCapture capture(3);
  Pipe p;
  std::string longest(kMaxStreamLine, 'a');
  std::string tooLong(kMaxStreamLine + 1, 'b');
  auto task = WriteStream(LogLevel::Warn, p.read, "");
  // The doubled text is 131074 bytes without a newline. At most 65536 buffered bytes plus a read
  // of 65536 make 131072, so the limit is passed before the newline can arrive, and there is one
  // error however the reads are split. The whole text exceeds a pipe's usual capacity, so the task
  // must already be reading.
  p.Send(longest + "\n" + tooLong + tooLong + "\nafter\n");
  p.CloseWrite();
  task.join();
  EXPECT_THAT(capture.Lines(),
              ElementsAre("[WARN] " + longest, "[ERROR] error in log stream scanner: token too long", "[WARN] after"));
}

// Plays back a script of read results: a text, or an error when empty.
class scriptedReader final : public Reader {
 public:
  explicit scriptedReader(std::deque<std::string> script, int* reads) : script_(std::move(script)), reads_(reads) {}
  core::Result<std::size_t> Read(char* buf, std::size_t size) override {
    ++*reads_;
    if (script_.empty()) return 0;
    std::string next = std::move(script_.front());
    script_.pop_front();
    if (next.empty()) return core::Fail("input/output error");
    EXPECT_LE(next.size(), size);
    next.copy(buf, next.size());
    return next.size();
  }

 private:
  std::deque<std::string> script_;
  int* reads_;
};

TEST(WriteStream, GivesUpAfterFiveErrorsInARow) {
  ScopedCapture capture(3);
  int reads = 0;
  // Four errors, a line (resets the count), five errors: the task ends
  // before the last line is read.
  std::deque<std::string> script = {"", "", "", "", "one\n", "", "", "", "", "", "never\n"};
  WriteStream(LogLevel::Warn, std::make_unique<scriptedReader>(script, &reads), "").join();
  const std::string scanner = "[ERROR] error in log stream scanner: input/output error";
  EXPECT_THAT(capture.Lines(), ElementsAre(scanner, scanner, scanner, scanner, "[WARN] one", scanner, scanner, scanner,
                                           scanner, "[ERROR] too many errors reading stream: input/output error"));
  EXPECT_EQ(reads, 10);
}

TEST(WriteStream, ReadErrorsOfADescriptor) {
  ScopedCapture capture(3);
  // A directory polls as readable and fails every read.
  int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  WriteStream(LogLevel::Warn, dir, "").join();
  const std::string scanner = "[ERROR] error in log stream scanner: read: Is a directory";
  EXPECT_THAT(capture.Lines(), ElementsAre(scanner, scanner, scanner, scanner,
                                           "[ERROR] too many errors reading stream: read: Is a directory"));
}

TEST(WriteStream, StopsWhenDestroyedWhileTheWriterStaysOpen) {
  ScopedCapture capture(3);
  Pipe p;
  {
    // The inner scope ends the task before p, so the write end is still open when the destructor
    // asks for the stop.
    auto task = WriteStream(LogLevel::Warn, p.read, "");
    // The wait that follows is bounded at 500 rounds of 2 ms; without it the stop could come
    // before the line is read, and nothing would be logged.
    p.Send("seen\n");
    // Destroying the task must not wait for the end of input.
    for (int i = 0; i < 500 && capture.Lines().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_THAT(capture.Lines(), ElementsAre("[WARN] seen"));
}

}  // namespace
}  // namespace tq::log
