/*
 * Checks the logger from the outside: each test sets a level or destination, logs through the
 * public calls and compares the complete lines that arrive. ScopedCapture usually collects those
 * lines and also restores the process-wide level and destination, which the tests would otherwise
 * leak into one another. Fatal is made testable by an exit operation that throws, and the
 * destination tests read real files in a temporary directory.
 */
#include "lib/log/log.h"

#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>

#include <gtest/gtest.h>

#include "lib/log/capture.h"
#include "lib/log/log_test_util.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace tq::log {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string pid() { return std::to_string(::getpid()); }

// Thrown by the replacement exit operation, so that a Fatal call, which cannot return, unwinds
// into the test with its status.
struct ExitCalled {
  int status;
};

TEST(LogLevel, Names) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "DISABLED"}, {1, "FATAL"}, {2, "ERROR"},  {3, "WARN"},        {4, "INFO"},
      {5, "VERBOSE"},  {6, "DEBUG"}, {7, "SOURCE"}, {9, "LogLevel(9)"}, {-1, "LogLevel(-1)"},
  };
  for (const auto& [value, name] : cases) {
    EXPECT_EQ(String(static_cast<LogLevel>(value)), name);
  }
  EXPECT_EQ(fmt::format("log level set to {}", LogLevel::Warn), "log level set to WARN");
}

TEST(SetLevel, ClampsAndSwitchesSourceLocations) {
  // Nothing is logged here; the capture is present so that its destructor undoes the level changes
  // below.
  ScopedCapture capture;
  struct Case {
    int requested;
    LogLevel stored;
    bool source;
  };
  // 9 is clamped to 7, which is stored as DEBUG with source locations on; -3 is clamped to 0. The
  // plain 6 shows that DEBUG alone leaves the locations off.
  const std::vector<Case> cases = {
      {9, LogLevel::Debug, true}, {7, LogLevel::Debug, true},     {6, LogLevel::Debug, false},
      {4, LogLevel::Info, false}, {0, LogLevel::Disabled, false}, {-3, LogLevel::Disabled, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    SetLevel(c.requested);
    EXPECT_EQ(GetLevel(), c.stored);
    EXPECT_EQ(SourceLocations(), c.source);
  }
}

TEST(LineFormat, PidOnlyAtInfoAndAbove) {
  struct Case {
    int level;
    std::vector<std::string> lines;
  };
  // Levels 0 and 1 expect nothing because no call below logs at FATAL. At 2 and 3 the lines lack
  // the pid, since the process-wide level is below INFO (4); from 4 on even the ERROR line carries
  // it.
  const std::vector<Case> cases = {
      {0, {}},
      {1, {}},
      {2, {"[ERROR] broken"}},
      {3, {"[ERROR] broken", "[WARN] careful"}},
      {4, {"[ERROR] pid[" + pid() + "] broken", "[WARN] pid[" + pid() + "] careful", "[INFO] pid[" + pid() + "] note"}},
      {5,
       {"[ERROR] pid[" + pid() + "] broken", "[WARN] pid[" + pid() + "] careful", "[INFO] pid[" + pid() + "] note",
        "[VERBOSE] pid[" + pid() + "] chatty"}},
      {6,
       {"[ERROR] pid[" + pid() + "] broken", "[WARN] pid[" + pid() + "] careful", "[INFO] pid[" + pid() + "] note",
        "[VERBOSE] pid[" + pid() + "] chatty", "[DEBUG] pid[" + pid() + "] detail 42"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    ScopedCapture capture(c.level);
    Write(LogLevel::Error, "broken");
    Warnf("careful");
    Printf("note");
    Writef(LogLevel::Verbose, "chatty");
    Debugf("detail {}", 42);
    EXPECT_EQ(capture.Lines(), c.lines);
  }
}

TEST(LineFormat, PrintRulesOfTheThreeForms) {
  ScopedCapture capture(6);
  std::string text = "t";
  // A space appears only between 1 and 2 and between 4.5 and true, the neighbours where neither is
  // text. The std::string counts as text just like a literal, because it converts to string_view,
  // so the result is "a1 2b3t4.5 true".
  Print("a", 1, 2, "b", 3, text, 4.5, true);
  Println("a", 1, 2, "b");
  Printf("{}-{}", "x", 7);
  Debug(1, 2);
  Debugln("d", 3);
  Warn("w", 5, 6);
  Warnln("w", 5, 6);
  EXPECT_THAT(capture.Lines(), ElementsAre("[INFO] pid[" + pid() + "] a1 2b3t4.5 true",  //
                                           "[INFO] pid[" + pid() + "] a 1 2 b",          //
                                           "[INFO] pid[" + pid() + "] x-7",              //
                                           "[DEBUG] pid[" + pid() + "] 1 2",             //
                                           "[DEBUG] pid[" + pid() + "] d 3",             //
                                           "[WARN] pid[" + pid() + "] w5 6",             //
                                           "[WARN] pid[" + pid() + "] w 5 6"));
}

TEST(LineFormat, NewlineAddedOnlyWhenMissing) {
  // Level 3 leaves out the pid, which lets the whole text be compared with a fixed string.
  ScopedCapture capture(3);
  Warnf("one\n");
  Warnf("two");
  Warnln("three");
  // An empty message still gives a line, made of the level tag, its trailing space and the added
  // newline.
  Warnf("");
  EXPECT_EQ(capture.Text(), "[WARN] one\n[WARN] two\n[WARN] three\n[WARN] \n");
}

// Lines carry agents' output and texts from the network: whoever reads the
// log in a terminal must not have it act on their screen.
TEST(LineFormat, ControlCharactersAreEscaped) {
  ScopedCapture capture(3);
  Warnf("status {}", "200 OK\x1b[2J\x1b[H\rforged\x07");
  // Newline and tab are the two control characters that Output lets through, so this one call
  // fills two lines of the log and only the first has the level tag.
  Warnf("two\nlines\tkept");
  EXPECT_EQ(capture.Text(), "[WARN] status 200 OK\\x1b[2J\\x1b[H\\rforged\\x07\n[WARN] two\nlines\tkept\n");
}

TEST(LineFormat, DatePrefixInLocalTime) {
  ScopedCapture capture;
  // The inner call installs standard error for a moment and returns the capture's writer; the
  // outer call puts that writer back with the date on.
  SetDestination({SetDestination({}).writer, true});  // the capture's writer, with the date on
  Printf("log level set to {}", GetLevel());
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[INFO\] pid\[\d+\] log level set to INFO\n)");
  EXPECT_TRUE(std::regex_match(capture.Text(), line)) << capture.Text();
}

TEST(LineFormat, SourceLocationOfTheCaller) {
  ScopedCapture capture(7);
  // The expected numbers count from here, so the four logging calls must stay on consecutive lines
  // directly below; a line inserted between them breaks the test.
  const int line = __LINE__ + 1;
  Printf("formatted {}", 1);
  Print("plain ", 2);
  Debugln("ln", 3);
  Logger{}.Warnf("via {}", "Logger");
  std::string where = "log_test.cc:";
  EXPECT_THAT(capture.Lines(),
              ElementsAre(where + std::to_string(line) + ": [INFO] pid[" + pid() + "] formatted 1",
                          where + std::to_string(line + 1) + ": [INFO] pid[" + pid() + "] plain 2",
                          where + std::to_string(line + 2) + ": [DEBUG] pid[" + pid() + "] ln 3",
                          where + std::to_string(line + 3) + ": [WARN] pid[" + pid() + "] via Logger"));
}

// Counts how often it is formatted.
struct Expensive {
  static inline std::atomic<int> formatted{0};
};

}  // namespace
}  // namespace tq::log

// A specialisation of fmt::formatter cannot be declared inside tq::log, so the namespaces are
// closed before it and reopened afterwards. It has to come before the first call that formats an
// Expensive.
template <>
struct fmt::formatter<tq::log::Expensive> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const tq::log::Expensive&, Context& ctx) const {
    ++tq::log::Expensive::formatted;
    return fmt::formatter<std::string_view>::format("expensive", ctx);
  }
};

namespace tq::log {
namespace {

TEST(LevelTest, SuppressedCallsFormatNothing) {
  ScopedCapture capture(3);
  Expensive e;
  // The counter is static and outlives a single run of the test, so it is reset before counting.
  Expensive::formatted = 0;
  Debugf("{}", e);
  Debug(e);
  Printf("{}", e);
  Println(e);
  Writef(LogLevel::Verbose, "{}", e);
  EXPECT_EQ(Expensive::formatted, 0);
  EXPECT_THAT(capture.Lines(), IsEmpty());
  // WARN equals the level in force and passes the test, which shows that the counter does move,
  // and exactly once for one written line.
  Warnf("{}", e);
  EXPECT_EQ(Expensive::formatted, 1);
  EXPECT_THAT(capture.Lines(), ElementsAre("[WARN] expensive"));
}

TEST(Fatal, WritesUnlessDisabledAndAlwaysExitsWithStatusOne) {
  // 0 suppresses the message but must still end the process, 1 writes it without the pid, and 4
  // writes it with the pid.
  for (int level : {0, 1, 4}) {
    SCOPED_TRACE(level);
    ScopedCapture capture(level);
    ScopedExit exit([](int status) { throw ExitCalled{status}; });
    int status = -1;
    try {
      Fatalf("couldn't get os info: {}", "no such file");
    } catch (const ExitCalled& e) {
      status = e.status;
    }
    EXPECT_EQ(status, 1);
    try {
      Fatal("plain");
    } catch (const ExitCalled& e) {
      // Adding one makes the second result 2, so a 1 left over from the Fatalf call cannot pass
      // for the result of Fatal.
      status = e.status + 1;
    }
    EXPECT_EQ(status, 2);
    std::vector<std::string> expected;
    if (level == 1) expected = {"[FATAL] couldn't get os info: no such file", "[FATAL] plain"};
    if (level == 4) {
      expected = {"[FATAL] pid[" + pid() + "] couldn't get os info: no such file", "[FATAL] pid[" + pid() + "] plain"};
    }
    EXPECT_EQ(capture.Lines(), expected);
  }
}

// Records every Write call, to check that each line arrives in one piece.
class recordingWriter final : public Writer {
 public:
  core::Result<std::size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    // The view points into a string local to Output, so the text is copied to outlive the call.
    writes_.emplace_back(data);
    return data.size();
  }
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
};

TEST(Logger, ConcurrentCallsWriteWholeLines) {
  ScopedCapture capture;  // restores level and destination
  auto writer = std::make_shared<recordingWriter>();
  SetDestination({writer, false});
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  {
    // The jthreads join when this block ends, so all lines have been written before the recorder
    // is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          Printf("thread {} line {} {}", t, i, std::string(100, 'x'));
          // The level alternates between 4 and 5: 4 at i = 0 and 100, 5 at 50 and 150. Both let
          // INFO through and both show the pid, so the count of 800 writes and the pattern hold
          // however the threads interleave.
          if (i % 50 == 0) SetLevel(i % 100 == 0 ? 4 : 5);  // level changes race with the level tests
        }
      });
    }
  }
  auto writes = writer->Writes();
  ASSERT_EQ(writes.size(), static_cast<std::size_t>(kThreads * kLines));
  std::regex line(R"(\[INFO\] pid\[\d+\] thread \d line \d+ x{100}\n)");
  for (const auto& w : writes) EXPECT_TRUE(std::regex_match(w, line)) << w;
}

TEST(SetupFromOptions, ChoosesTheDestination) {
  tq::testing::TempDir dir;
  // Declared before the capture and therefore destroyed after it: the logger's destination is
  // restored first, then the standard descriptors that the log file took over.
  testutil::StdioGuard stdio;
  ScopedCapture capture;  // restores destination and level afterwards

  // The rejected options ask for level 6, so finding INFO afterwards proves that an error leaves
  // the level alone.
  EXPECT_ERROR(SetupFromOptions({.LogType = "bogus", .LogDir = dir.Path(), .Level = 6}),
               "illegal value for log-type: bogus");
  EXPECT_EQ(GetLevel(), LogLevel::Info);
  // A missing directory is created; one that cannot be (a file is in the way) is an error.
  ASSERT_EQ(::close(::open(dir.File("plain").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  EXPECT_ERROR(SetupFromOptions({.LogType = "file", .LogDir = dir.File("plain/sub"), .Program = "prog"}),
               "unable to create log directory " + dir.File("plain/sub") + ": Not a directory");

  // "stderr" keeps whatever writer is installed, here the capture, which is why the warning still
  // arrives there.
  ASSERT_OK(SetupFromOptions({.LogType = "stderr", .Level = 3}));
  EXPECT_EQ(GetLevel(), LogLevel::Warn);
  Warnf("still captured");
  EXPECT_THAT(capture.Lines(), ElementsAre("[WARN] still captured"));

  // The trailing slash must not change the resulting path, and level 9 acts as 7.
  ASSERT_OK(SetupFromOptions({.LogType = "file", .LogDir = dir.Path() + "/", .Program = "prog", .Level = 9}));
  EXPECT_EQ(GetLevel(), LogLevel::Debug);
  EXPECT_TRUE(SourceLocations());
  // Turns the source prefix off again, so the expected line holds only level, pid and text; the
  // date is off because the capture's flag is kept.
  SetLevel(4);
  Printf("to the file");
  // Writing to the descriptors directly avoids stdio buffering, so the bytes reach the file in the
  // order of the calls.
  ASSERT_EQ(::write(STDOUT_FILENO, "stdout\n", 7), 7);
  ASSERT_EQ(::write(STDERR_FILENO, "stderr\n", 7), 7);
  EXPECT_EQ(testutil::ReadFile(dir.File("prog.log")), "[INFO] pid[" + pid() + "] to the file\nstdout\nstderr\n");
  EXPECT_THAT(capture.Lines(), ElementsAre("[WARN] still captured"));
}

TEST(UseLogfile, KeepsTheDateFlag) {
  tq::testing::TempDir dir;
  ScopedCapture capture;
  for (bool date : {false, true}) {
    SCOPED_TRACE(date);
    // The null writer stands for standard error and is replaced at once by UseLogfile; only the
    // date flag matters here.
    SetDestination({nullptr, date});
    std::string path = dir.File(date ? "dated.log" : "plain.log");
    ASSERT_OK(UseLogfile(path, {}));
    Printf("x");
    std::regex line(std::string(date ? R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" : "") + R"(\[INFO\] pid\[\d+\] x\n)");
    EXPECT_TRUE(std::regex_match(testutil::ReadFile(path), line)) << testutil::ReadFile(path);
  }
}

}  // namespace
}  // namespace tq::log
