/*
 * Drives the size-rotating log writer against real files in a temporary directory and compares
 * contents, permissions and directory listings with what each step should leave behind. The
 * fixture supplies the directory, the live path and a fake clock standing at 12:38:05 UTC, so
 * backup names are predictable and a test reaches another minute by advancing the clock. Tests
 * write lines of known length against a small MaxSize, then look at what lies beside the live log.
 * Backup listing is also tested alone, on empty files with hand-made names.
 */
#include "lib/log/logfile/logfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/log/log_test_util.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace tq::log::logfile {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testutil::ReadFile;

// 2023-08-28 12:38:05 UTC
const core::TimePoint kStart{std::chrono::seconds(1693226285)};

void touch(const std::string& path, std::string_view content = "") { std::ofstream(path) << content; }

// Names in `dir` other than the live log, sorted.
std::vector<std::string> others(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename() != "tq-warden.log") names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class LogFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<LogFileWriter> open(Options opts) {
    auto w = New(path, opts, clock);
    EXPECT_OK(w);
    return w ? std::move(*w) : nullptr;
  }

  // Members initialise in this order, as path is built from dir. The writer keeps a reference to
  // clock, and a writer local to a test body is gone before the fixture's members are.
  tq::testing::TempDir dir;
  std::string path = dir.File("tq-warden.log");
  testing::FakeClock clock{kStart};
};

TEST_F(LogFileTest, AppendsToACreatedOrExistingFile) {
  touch(path, "old\n");
  ::chmod(path.c_str(), 0600);
  auto w = open({});
  ASSERT_OK(w->Write("new\n"));
  EXPECT_EQ(ReadFile(path), "old\nnew\n");
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600));

  std::string created = dir.File("created.log");
  // A mask of 022 clears only the write bits of group and others, so 0640 stays 0640 whatever
  // umask the tests were started with. The old mask is put back before the first assertion, which
  // could leave the test early.
  mode_t old = ::umask(022);
  auto w2 = New(created, {}, clock);
  ::umask(old);
  ASSERT_OK(w2);
  EXPECT_EQ(std::filesystem::status(created).permissions(), std::filesystem::perms(0640));
}

TEST_F(LogFileTest, OpenFailure) {
  EXPECT_ERROR(New(dir.File("no/such/dir.log"), {}, clock),
               "open " + dir.File("no/such/dir.log") + ": No such file or directory");
}

TEST_F(LogFileTest, NeverRotatesWithoutMaxSize) {
  auto w = open({.MaxSize = 0, .MaxBackups = 5});
  for (int i = 0; i < 100; ++i) ASSERT_OK(w->Write(std::string(1000, 'x') + "\n"));
  EXPECT_EQ(std::filesystem::file_size(path), 100u * 1001);
  EXPECT_THAT(others(dir.Path()), IsEmpty());
}

TEST_F(LogFileTest, RotatesBeforeALineThatWouldPassMaxSize) {
  auto w = open({.MaxSize = 20});
  ASSERT_OK(w->Write("0123456789\n"));  // 11 bytes
  ASSERT_OK(w->Write("abcdefghi\n"));   // 21 > 20: rotate first
  EXPECT_EQ(ReadFile(path), "abcdefghi\n");
  EXPECT_THAT(others(dir.Path()), ElementsAre("tq-warden.log.20230828.1238"));
  EXPECT_EQ(ReadFile(path + ".20230828.1238"), "0123456789\n");
  ASSERT_OK(w->Write("012345678\n"));  // exactly 20: no rotation
  EXPECT_EQ(ReadFile(path), "abcdefghi\n012345678\n");
  EXPECT_THAT(others(dir.Path()), ElementsAre("tq-warden.log.20230828.1238"));
}

TEST_F(LogFileTest, SameMinuteRotationsGetIndexes) {
  auto w = open({.MaxSize = 5});
  auto rotateOnce = [&] { ASSERT_OK(w->Write("123456\n")); };
  rotateOnce();  // 7 > 5 already rotates the empty first file
  rotateOnce();
  rotateOnce();
  clock.Advance(std::chrono::seconds(54));  // 12:38:59
  rotateOnce();
  clock.Advance(std::chrono::seconds(1));  // 12:39:00
  rotateOnce();
  rotateOnce();
  // Four rotations fall in 12:38 and two in 12:39: the first of a minute has no index, later ones
  // count up from 1, and a new minute starts over.
  EXPECT_THAT(others(dir.Path()), ElementsAre("tq-warden.log.20230828.1238", "tq-warden.log.20230828.1238.1",
                                              "tq-warden.log.20230828.1238.2", "tq-warden.log.20230828.1238.3",
                                              "tq-warden.log.20230828.1239", "tq-warden.log.20230828.1239.1"));
}

TEST_F(LogFileTest, IndexContinuesFromExistingBackups) {
  // Only the indexes of the current minute matter: 3 is taken for 12:38, so the next backup is .4,
  // while the 9 of 12:37 has no say.
  touch(path + ".20230828.1238.3");
  touch(path + ".20230828.1237.9");
  auto w = open({.MaxSize = 1});
  ASSERT_OK(w->Write("a\n"));
  ASSERT_OK(w->Write("b\n"));
  EXPECT_TRUE(std::filesystem::exists(path + ".20230828.1238.4"));
}

TEST_F(LogFileTest, PrunesToMaxBackupsAndSparesOtherNames) {
  const std::vector<std::string> existing = {
      "tq-warden.log.20230801.0000",   "tq-warden.log.20230802.0000", "tq-warden.log.20230803.0000",
      "tq-warden.log.20230803.0000.1", "tq-warden.log.20230804.0000",
  };
  for (const auto& name : existing) touch(dir.File(name));
  touch(dir.File("tq-warden.log.20230828.1238.x"));
  touch(dir.File("tq-warden.log.20230701.0000.gz"));
  auto w = open({.MaxSize = 1, .MaxBackups = 5});
  // This makes a sixth backup beside the five existing ones, so the oldest, 20230801.0000, is
  // removed. The .x and .gz names do not have the backup form and are neither counted nor deleted.
  ASSERT_OK(w->Write("a\n"));  // rotates the empty file
  EXPECT_THAT(others(dir.Path()),
              ElementsAre("tq-warden.log.20230701.0000.gz", "tq-warden.log.20230802.0000",
                          "tq-warden.log.20230803.0000", "tq-warden.log.20230803.0000.1", "tq-warden.log.20230804.0000",
                          "tq-warden.log.20230828.1238", "tq-warden.log.20230828.1238.x"));

  auto one = New(dir.File("one.log"), {.MaxSize = 1, .MaxBackups = 1}, clock);
  ASSERT_OK(one);
  for (int i = 0; i < 4; ++i) {
    ASSERT_OK((*one)->Write("line\n"));
    clock.Advance(std::chrono::minutes(1));
  }
  EXPECT_EQ(ListBackups(dir.File("one.log")).size(), 1u);
}

TEST(ListBackups, FiltersAndSortsNewestFirst) {
  tq::testing::TempDir dir;
  std::string base = dir.File("x.log");
  // Five of the suffixes are valid. The others fail on a non-numeric index, seven date digits,
  // three or five time digits, a dash for the dot, or a trailing dot with no index. Index 10 must
  // come before 2, which a comparison as text would get wrong, and a missing index reads as 0.
  for (const char* suffix : {".20230828.1238", ".20230828.1238.2", ".20230828.1238.10", ".20230101.0000",
                             ".20231231.2359.0", ".20230828.1238.x", ".2023082.12389", ".20230828.123",
                             ".20230828-1238", ".20230828.1238.", ".20230828.12380"}) {
    touch(base + suffix);
  }
  std::vector<std::string> got;
  for (const auto& b : ListBackups(base))
    got.push_back(b.path.substr(base.size()) + "|" + b.ts + "|" + std::to_string(b.index));
  EXPECT_THAT(got, ElementsAreArray({".20231231.2359.0|20231231.2359|0", ".20230828.1238.10|20230828.1238|10",
                                     ".20230828.1238.2|20230828.1238|2", ".20230828.1238|20230828.1238|0",
                                     ".20230101.0000|20230101.0000|0"}));
}

TEST_F(LogFileTest, RecreatesAFileMovedOrDeletedFromOutside) {
  auto w = open({});
  ASSERT_OK(w->Write("one\n"));
  std::filesystem::rename(path, dir.File("moved"));
  // The open descriptor still refers to the renamed file, so without the path lookup "two" would
  // be appended to "moved".
  ASSERT_OK(w->Write("two\n"));
  std::filesystem::remove(path);
  ASSERT_OK(w->Write("three\n"));
  EXPECT_EQ(ReadFile(dir.File("moved")), "one\n");
  EXPECT_EQ(ReadFile(path), "three\n");

  // Removing the directory makes the line fail; it comes back with the directory.
  std::string deep = dir.File("sub/deep.log");
  std::filesystem::create_directory(dir.File("sub"));
  auto d = New(deep, {}, clock);
  ASSERT_OK(d);
  std::filesystem::remove_all(dir.File("sub"));
  EXPECT_FALSE((*d)->Write("lost\n"));
  std::filesystem::create_directory(dir.File("sub"));
  ASSERT_OK((*d)->Write("back\n"));
  EXPECT_EQ(ReadFile(deep), "back\n");
}

TEST_F(LogFileTest, CapturesStandardStreamsAcrossRotations) {
  testutil::StdioGuard stdio;
  auto w = open({.MaxSize = 30, .CaptureStderr = true, .CaptureStdout = true});
  ASSERT_EQ(::write(STDOUT_FILENO, "out\n", 4), 4);
  ASSERT_EQ(::write(STDERR_FILENO, "err\n", 4), 4);
  // The 8 bytes from the two streams plus these 26 make 34 > 30. The line alone would fit, so the
  // size checked must include what reached the file through the captured descriptors.
  ASSERT_OK(w->Write(std::string(25, 'x') + "\n"));  // rotates
  ASSERT_EQ(::write(STDERR_FILENO, "err2\n", 5), 5);
  EXPECT_EQ(ReadFile(path + ".20230828.1238"), "out\nerr\n");
  EXPECT_EQ(ReadFile(path), std::string(25, 'x') + "\nerr2\n");
}

TEST_F(LogFileTest, CloseThenWriteReopens) {
  auto w = open({});
  ASSERT_OK(w->Write("a\n"));
  ASSERT_OK(w->Close());
  // A second Close with no file open must succeed too, and the reopened file is appended to, not
  // truncated.
  ASSERT_OK(w->Close());
  ASSERT_OK(w->Write("b\n"));
  EXPECT_EQ(ReadFile(path), "a\nb\n");
}

}  // namespace
}  // namespace tq::log::logfile
