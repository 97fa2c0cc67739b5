/*
 * Exercises the file provider on real files in a temporary directory: opening, locking, copying,
 * moving, replacing and downloading. The fixture gives the tests a default table of operations; a
 * test that needs a failure changes one slot of its own table and leaves the rest working on the
 * disk. The download tests serve HTTP from a second thread on a loopback port and stop the server
 * before that thread is joined. Several tests end by listing the directory, because a failed
 * operation must leave no temporary file in it.
 */
#include "warden/provider/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace tq::warden::provider::file {
namespace {

namespace fs = std::filesystem;

// The directory name holds only the process id, so the tests of one process use the same path one
// after another. The removal in TearDown is what lets the next test start empty; other processes
// get other names.
class FileTest : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("tq-file-test-" + std::to_string(getpid()));
  Table files = Table::Default();
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(FileTest, OpenCreatesParentsWithTheirMode) {
  std::string path = (dir / "a/b/lock").string();
  // The first mode is for the file, the second for the directories made on the way. A file created
  // with 0400 can still be opened by this call, since the mode governs later opens.
  auto f = files.Open(path, O_RDONLY | O_CREAT, 0400, 0755);
  ASSERT_OK(f);
  EXPECT_EQ((*f)->Name(), path);
  EXPECT_EQ(fs::status(dir / "a/b").permissions(), fs::perms(0755));
  // Close-on-exec keeps the descriptor out of programs this process starts.
  EXPECT_EQ(fcntl((*f)->OsFile(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);

  // The directory x is missing and nothing may create it here: the first call lacks O_CREAT, the
  // second passes a directory mode of 0. Had the first call made x, the second would succeed in
  // creating y.
  EXPECT_ERROR(files.Open((dir / "x/y").string(), O_RDONLY, 0, 0755),
               "error opening " + (dir / "x/y").string() + ": No such file or directory");
  EXPECT_ERROR(files.Open((dir / "x/y").string(), O_RDONLY | O_CREAT, 0600, 0),
               "error opening " + (dir / "x/y").string() + ": No such file or directory");
  // The parent here is the regular file made above, so creating the directory must fail before any
  // open. Only the prefix is compared, because system error text follows it.
  std::string underFile = (dir / "a/b/lock/z").string();
  auto blocked = files.Open(underFile, O_RDONLY | O_CREAT, 0600, 0755);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message().rfind("unable to create directory: ", 0), 0u) << blocked.error().Message();
}

TEST_F(FileTest, TryLockRefusesASecondHolder) {
  std::string path = (dir / "lock").string();
  auto first = files.Open(path, O_RDONLY | O_CREAT, 0400, 0755);
  // A second handle on the same path: the lock belongs to a handle, so two handles conflict even
  // within one process.
  auto second = files.Open(path, O_RDONLY | O_CREAT, 0400, 0755);
  ASSERT_OK(first);
  ASSERT_OK(second);
  ASSERT_OK((*first)->TryLock());
  auto refused = (*second)->TryLock();
  ASSERT_FALSE(refused);
  // EWOULDBLOCK tells a lock held elsewhere from a real failure.
  EXPECT_EQ(refused.error().Errno(), EWOULDBLOCK);
  // Closing the holder gives up its lock, and the handle that was refused can then take it without
  // being reopened.
  ASSERT_OK((*first)->Close());
  EXPECT_OK((*second)->TryLock());
}

// The path vanishes while the waiter is still blocked. Its handle then refers to a file nobody
// else can reach by that name, so a lock on it would exclude no newcomer, and Lock must report the
// change instead of succeeding.
TEST_F(FileTest, LockWatchesThePathWhileWaiting) {
  std::string path = (dir / "lock").string();
  auto holder = files.Open(path, O_RDONLY | O_CREAT, 0400, 0755);
  auto waiter = files.Open(path, O_RDONLY, 0, 0);
  ASSERT_OK(holder);
  ASSERT_OK(waiter);
  ASSERT_OK((*holder)->TryLock());

  std::atomic<int> calls{0};
  // Declared after the path and the holder it captures by reference, so it is joined before either
  // is destroyed.
  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    fs::remove(path);
    // The holder keeps its lock for 60 ms after the removal, so the change falls inside the wait
    // and not after it.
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
  // The callback runs once for the whole wait, however many attempts the wait takes.
  EXPECT_EQ(calls, 1);
}

TEST_F(FileTest, LockWithoutChangeSucceedsAndDirectoriesAreRefused) {
  std::string path = (dir / "lock").string();
  auto f = files.Open(path, O_RDONLY | O_CREAT, 0400, 0755);
  ASSERT_OK(f);
  EXPECT_OK((*f)->Lock([] { return core::Ok(); }, 5));

  // Opening a directory read-only succeeds; it is Lock that turns it away.
  auto d = files.Open(dir.string(), O_RDONLY, 0, 0);
  ASSERT_OK(d);
  auto st = (*d)->Lock([] { return core::Ok(); }, 5);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrOnlyRegularFiles));
}

// Default returns a table by value, so assigning a slot in one table cannot reach another. The
// second expectation shows the real removal still in place, with the path and the system's text in
// its error.
TEST(FileTable, AReplacedSlotChangesOnlyThatTable) {
  Table t = Table::Default();
  t.Remove = [](const std::string&) -> core::Status { return core::Fail("refused"); };
  EXPECT_ERROR(t.Remove("/nowhere"), "refused");
  EXPECT_ERROR(Table::Default().Remove("/nowhere/x"), "remove /nowhere/x: No such file or directory");
}

}  // namespace
}  // namespace tq::warden::provider::file

namespace tq::warden::provider::file {
namespace {

TEST_F(FileTest, CopyMoveAndSum) {
  std::string src = (dir / "src").string(), dst = (dir / "dst").string();
  { std::ofstream(src) << "abc"; }
  ::chmod(src.c_str(), 0640);
  // The copy takes over the source's mode. It was set with chmod, so the umask has no part in the
  // 0640 expected below.
  ASSERT_OK(files.Copy(src, dst));
  EXPECT_EQ(fs::status(dst).permissions(), fs::perms(0640));
  auto sha = digest::NewSHA256();
  auto sum = files.Sum(dst, *sha);
  ASSERT_OK(sum);
  // This is the published SHA-256 of "abc", so it checks the copied bytes and the digest together.
  EXPECT_EQ(digest::Hex(*sum), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // The mode in the message is that of the fixture's directory, created as 0777 less the umask:
  // 022 leaves 0755, shown as drwxr-xr-x.
  EXPECT_ERROR(files.Copy(dir.string(), (dir / "x").string()), "unable to copy non-regular file (drwxr-xr-x)");
  // The source is refused before a destination is created.
  EXPECT_FALSE(fs::exists(dir / "x"));

  std::string moved = (dir / "moved").string();
  ASSERT_OK(files.Move(dst, moved));
  EXPECT_TRUE(fs::exists(moved));
  EXPECT_FALSE(fs::exists(dst));
}

// Across file systems (a download directory on a tmpfs, agents installed on
// disk) a move is a copy: it must still replace the destination in one step.
TEST_F(FileTest, MoveAcrossFileSystemsReplacesTheDestinationWhole) {
  // /dev/shm is a tmpfs: a rename there from the temporary directory's file
  // system crosses devices, unless both are the same tmpfs.
  if (fs::status("/dev/shm").type() != fs::file_type::directory) GTEST_SKIP() << "no /dev/shm";
  struct stat a {
  }, b{};
  stat(dir.c_str(), &a);
  stat("/dev/shm", &b);
  // On one device the rename would simply succeed, and the copying path would never run.
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "same file system";
  const fs::path other = fs::path("/dev/shm") / ("tq-move-test-" + std::to_string(::getpid()));
  fs::create_directories(other);
  const std::string src = (other / "release").string(), dst = (dir / "agent").string();
  auto text = [](const std::string& path) {
    std::stringstream s;
    s << std::ifstream(path).rdbuf();
    return s.str();
  };
  // Lists the destination's directory, so that a leftover temporary file shows up as an extra
  // name.
  auto besideDst = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
  };

  // A copy that fails part-way (a full disk) leaves both files as they were.
  { std::ofstream(src) << "new release"; }
  { std::ofstream(dst) << "installed"; }
  // Move goes through the table it is called on, so this copy meets the failing Copy while its
  // other slots stay real.
  Table failing = files;
  failing.Copy = [&](const std::string& from, const std::string& to) -> core::Status {
    EXPECT_EQ(from, src);
    EXPECT_NE(to, dst) << "copied over the destination itself";
    // Leaves a partial file behind, as a full disk would, so that Move has something to clean up.
    std::ofstream(to) << "new";
    return core::Fail("disk full");
  };
  EXPECT_ERROR(failing.Move(src, dst), "disk full");
  EXPECT_EQ(text(dst), "installed");
  EXPECT_EQ(text(src), "new release");
  EXPECT_THAT(besideDst(), ::testing::UnorderedElementsAre("agent"));

  // A copy that works replaces the destination by a rename: what has the
  // old file open (a running executable) keeps it whole.
  std::ifstream old(dst);
  ASSERT_OK(files.Move(src, dst));
  EXPECT_EQ(text(dst), "new release");
  EXPECT_FALSE(fs::exists(src));
  // The stream was opened before the move and is read only now. A rename gives the name to a new
  // file and leaves the old one to whoever has it open; overwriting in place would show the new
  // text here.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "installed");
  EXPECT_THAT(besideDst(), ::testing::UnorderedElementsAre("agent"));
  // This directory lies outside the fixture's, so TearDown would not remove it.
  fs::remove_all(other);
}

TEST_F(FileTest, ReplaceSwapsTheWholeFileAndLeavesNothingBeside) {
  const std::string path = (dir / "status").string();
  // The first call has no file to replace and creates it; the second replaces an existing one.
  ASSERT_TRUE(files.Replace(path, "first\n", 0644));
  ASSERT_TRUE(files.Replace(path, "second\n", 0644));
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  EXPECT_EQ(text.str(), "second\n");
  // A rename that fails leaves the old file and nothing beside it.
  Table t = files;
  t.Rename = [](const std::string&, const std::string&) -> core::Status { return core::Fail("read-only"); };
  EXPECT_ERROR(t.Replace(path, "third\n", 0644), "read-only");
  // The one entry counted is the status file itself, so the temporary file is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// CreateTemp makes the missing directories and adds a unique ending to the prefix, so equal
// arguments give different names.
TEST_F(FileTest, TempFilesAreUniqueInACreatedDirectory) {
  auto a = CreateTemp((dir / "dl/sub").string(), "tq-aggregator.");
  auto b = CreateTemp((dir / "dl/sub").string(), "tq-aggregator.");
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_NE((*a)->Name(), (*b)->Name());
  EXPECT_EQ((*a)->Name().rfind((dir / "dl/sub/tq-aggregator.").string(), 0), 0u);
  // A special bit takes the place of the execute letter: lower case when execute is set too, upper
  // case when it is not. So 01777 ends in t and 01770 in T, while 02644 shows S for the group. A
  // mode without type bits, as in the last row, starts with a dash like a regular file.
  for (auto [mode, text] : std::initializer_list<std::pair<mode_t, const char*>>{
           {S_IFREG | 0600, "-rw-------"},
           {S_IFDIR | 0755, "drwxr-xr-x"},
           {S_IFDIR | 01777, "drwxrwxrwt"},
           {S_IFDIR | 01770, "drwxrwx--T"},
           {S_IFREG | 04755, "-rwsr-xr-x"},
           {S_IFREG | 02644, "-rw-r-Sr--"},
           {S_IFLNK | 0777, "lrwxrwxrwx"},
           {S_IFCHR | 0666, "crw-rw-rw-"},
           {0700, "-rwx------"},
       }) {
    EXPECT_EQ(ModeText(mode), text);
  }
}

}  // namespace
}  // namespace tq::warden::provider::file

#include <httplib.h>
#include <zlib.h>

namespace tq::warden::provider::file {
namespace {

TEST_F(FileTest, DownloadVerifiesTheStatusAndLeavesNothingOnFailure) {
  httplib::Server server;
  server.Get("/release", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("abc", "application/octet-stream");
  });
  server.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    // Announces 1000 bytes and sends 7, so the client can see the body is short.
    res.set_content_provider(1000, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("partial", 7);
      return false;  // the connection drops mid-body
    });
  });
  // Binding before the thread starts makes the port known here; the loop below then waits up to
  // about a second for the server to run.
  int port = server.bind_to_any_port("127.0.0.1");
  std::jthread serving([&] { server.listen_after_bind(); });
  for (int i = 0; i < 1000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string downloads = (dir / "dl").string();

  auto sha = digest::NewSHA256();
  std::vector<std::int64_t> reported;
  // The first callback gets the announced length and can refuse the download by returning an
  // error; the second gets the count of bytes written so far.
  DownloadWatch watch{[&](std::int64_t length) {
                        reported.push_back(length);
                        return core::Ok();
                      },
                      [&](std::int64_t written) { reported.push_back(written); }};
  auto got = files.Download(base + "/release", downloads, "tq-aggregator.", sha.get(), watch);
  ASSERT_OK(got);
  EXPECT_EQ(got->second, 3);
  EXPECT_EQ(reported, (std::vector<std::int64_t>{3, 3})) << "the announced length, then the bytes written";
  // The digest was fed during the download, so the file need not be read again.
  EXPECT_EQ(digest::Hex(sha->Sum()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The file is handed over positioned at its end: a caller who wants to read it must seek back
  // first.
  EXPECT_EQ(*got->first->Seek(0, SEEK_CUR), 3);
  EXPECT_EQ(got->first->Name().rfind(downloads + "/tq-aggregator.", 0), 0u);
  (void)got->first->Close();
  // After a success the temporary file belongs to the caller. Left here, it would also spoil the
  // check for an empty directory below.
  fs::remove(got->first->Name());

  EXPECT_ERROR(files.Download(base + "/missing", downloads, "x.", nullptr, {}),
               "got status 404 for uri " + base + "/missing");
  EXPECT_FALSE(files.Download(base + "/cut", downloads, "x.", nullptr, {}));
  // Refuses at the announced length; the progress callback may be null.
  DownloadWatch refuse{[](std::int64_t) { return core::Fail("not enough room"); }, nullptr};
  EXPECT_ERROR(files.Download(base + "/release", downloads, "x.", nullptr, refuse), "not enough room");
  EXPECT_TRUE(fs::is_empty(downloads)) << "no temporary file is left behind";
  // Makes the listening call return; without it, joining the serving thread would wait forever.
  server.stop();
}

// A small body that a decoder would expand to something huge.
std::string gzipOfZeros(size_t n) {
  z_stream z{};
  // Window bits of 31 are 15 for the largest window plus 16 for a gzip header and trailer.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can reach the
  // end of the stream.
  std::string in(n, '\0'), out(deflateBound(&z, n), '\0');
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A hostile download endpoint must not fill the disk: the body is stored as
// sent and stops at its announced length and at the ceiling of a release.
TEST_F(FileTest, DownloadStopsAtTheAnnouncedLengthAndTheCeiling) {
  // 8 << 20 is 8 MiB of zeros, which compress to a few kilobytes; expanding the body would show at
  // once in the stored size.
  const std::string bomb = gzipOfZeros(8 << 20);
  std::string acceptEncoding;
  httplib::Server server;
  server.Get("/gzip", [&](const httplib::Request& req, httplib::Response& res) {
    acceptEncoding = req.get_header_value("Accept-Encoding");
    res.set_header("Content-Encoding", "gzip");
    res.set_content(bomb, "application/octet-stream");
  });
  server.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= (1 << 20)) return false;  // bounded, should the client not stop
      std::string piece(4096, 'x');
      sink.write(piece.data(), piece.size());
      return true;
    });
  });
  server.Get("/announced", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 'x'), "application/octet-stream");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::jthread serving([&] { server.listen_after_bind(); });
  for (int i = 0; i < 1000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string downloads = (dir / "dl").string();

  auto got = files.Download(base + "/gzip", downloads, "x.", nullptr, {});
  ASSERT_OK(got);
  // The client asks for an unencoded body, yet this server answers with gzip regardless, so the
  // next check covers a server that ignores the request.
  EXPECT_EQ(acceptEncoding, "identity");
  EXPECT_EQ(got->second, static_cast<std::int64_t>(bomb.size())) << "stored as sent, not expanded";
  (void)got->first->Close();
  fs::remove(got->first->Name());

  struct Case {
    const char* name;
    std::string path;
    std::string error;
  } cases[] = {
      {"a body of unknown length past the ceiling", "/chunked",
       base + "/chunked sent more than the 10000 bytes a release may have"},
      {"a length announced past the ceiling", "/announced",
       base + "/announced announces 5000 bytes, more than the 1000 bytes a release may have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t most = 0;
    DownloadWatch watch{nullptr, [&](std::int64_t written) { most = written; }};
    // The chunked body comes in pieces of 4096: two make 8192, a third would make 12288 and pass
    // 10000. The other body is refused on its announced 5000 against 1000.
    watch.maxBytes = c.path == "/chunked" ? 10000 : 1000;
    EXPECT_ERROR(files.Download(base + c.path, downloads, "x.", nullptr, watch), c.error);
    // Even the last progress report stays within the ceiling, so the excess is caught before it is
    // counted as written.
    EXPECT_LE(most, watch.maxBytes);
  }
  EXPECT_TRUE(fs::is_empty(downloads)) << "no temporary file is left behind";
  server.stop();
}

}  // namespace
}  // namespace tq::warden::provider::file
