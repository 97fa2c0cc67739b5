#include "warden/provider/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "warden/provider/table.h"

namespace tq::warden::provider::file {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("tq-file-test-" + std::to_string(getpid()));
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(FileTest, OpenCreatesParentsWithTheirMode) {
  std::string path = (dir / "a/b/lock").string();
  auto f = Files().Open(path, O_RDONLY | O_CREAT, 0400, 0755);
  ASSERT_OK(f);
  EXPECT_EQ((*f)->Name(), path);
  EXPECT_EQ(fs::status(dir / "a/b").permissions(), fs::perms(0755));
  EXPECT_EQ(fcntl((*f)->OsFile(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);

  EXPECT_ERROR(Files().Open((dir / "x/y").string(), O_RDONLY, 0, 0755),
               "error opening " + (dir / "x/y").string() + ": No such file or directory");
  EXPECT_ERROR(Files().Open((dir / "x/y").string(), O_RDONLY | O_CREAT, 0600, 0),
               "error opening " + (dir / "x/y").string() + ": No such file or directory");
  std::string underFile = (dir / "a/b/lock/z").string();
  auto blocked = Files().Open(underFile, O_RDONLY | O_CREAT, 0600, 0755);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message().rfind("unable to create directory: ", 0), 0u) << blocked.error().Message();
}

TEST_F(FileTest, TryLockRefusesASecondHolder) {
  std::string path = (dir / "lock").string();
  auto first = Files().Open(path, O_RDONLY | O_CREAT, 0400, 0755);
  auto second = Files().Open(path, O_RDONLY | O_CREAT, 0400, 0755);
  ASSERT_OK(first);
  ASSERT_OK(second);
  ASSERT_OK((*first)->TryLock());
  auto refused = (*second)->TryLock();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Errno(), EWOULDBLOCK);
  ASSERT_OK((*first)->Close());
  EXPECT_OK((*second)->TryLock());
}

TEST_F(FileTest, LockWatchesThePathWhileWaiting) {
  std::string path = (dir / "lock").string();
  auto holder = Files().Open(path, O_RDONLY | O_CREAT, 0400, 0755);
  auto waiter = Files().Open(path, O_RDONLY, 0, 0);
  ASSERT_OK(holder);
  ASSERT_OK(waiter);
  ASSERT_OK((*holder)->TryLock());

  std::atomic<int> calls{0};
  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    fs::remove(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    (void)(*holder)->Close();
  });
  auto st = (*waiter)->Lock(
      [&] {
        ++calls;
        return core::Ok();
      },
      5);
  EXPECT_ERROR(st, "file changed");
  EXPECT_TRUE(st.error().Is(ErrFileChanged));
  EXPECT_EQ(calls, 1);
}

TEST_F(FileTest, LockWithoutChangeSucceedsAndDirectoriesAreRefused) {
  std::string path = (dir / "lock").string();
  auto f = Files().Open(path, O_RDONLY | O_CREAT, 0400, 0755);
  ASSERT_OK(f);
  EXPECT_OK((*f)->Lock([] { return core::Ok(); }, 5));

  auto d = Files().Open(dir.string(), O_RDONLY, 0, 0);
  ASSERT_OK(d);
  auto st = (*d)->Lock([] { return core::Ok(); }, 5);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrOnlyRegularFiles));
}

TEST(FileTable, ScopedReplacementIsUndone) {
  {
    Table t = Files();
    t.Remove = [](const std::string&) -> core::Status { return core::Fail("refused"); };
    ScopedTable<Table> guard(t);
    EXPECT_ERROR(Files().Remove("/nowhere"), "refused");
  }
  EXPECT_ERROR(Files().Remove("/nowhere/x"), "remove /nowhere/x: No such file or directory");
  Table broken = Files();
  broken.Chmod = nullptr;
  EXPECT_FALSE(Installed<Table>::Install(broken));
}

}  // namespace
}  // namespace tq::warden::provider::file
