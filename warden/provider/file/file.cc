/*
 * Carries out file operations with POSIX calls and wraps descriptors in a shared object that
 * closes its descriptor when the last reference goes. Table::Default fills the slots from the
 * helpers here. Opens by path go through one function that holds the kernel table's fork lock, and
 * copying, digesting and downloading stream through the wrapper it or the temporary-file helper
 * returns. Move and Replace call the table's own slots instead, preparing a file beside the
 * destination and renaming it into place.
 */
#include "warden/provider/file/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "lib/core/channel.h"
#include "lib/core/clock.h"
#include "lib/xnet/http.h"
#include "warden/provider/file/private_dir.h"
#include "warden/provider/kernel/kernel.h"

namespace tq::warden::provider::file {

const core::Error ErrOnlyRegularFiles = core::Error::Fixed("only regular files supported");
const core::Error ErrFileChanged = core::Error::Fixed("file changed");

namespace {

// An inode number is unique only within its file system, so the device has to match too.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Owns the descriptor it is given: the destructor closes it unless Close already did. After Close
// the descriptor is -1, and further system calls on it fail with EBADF.
class osFile final : public File {
 public:
  osFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~osFile() override { (void)Close(); }

  core::Status Close() override {
    if (fd_ < 0) return core::Fail(fmt::format("close {}: file already closed", name_));
    int fd = fd_;
    // Cleared before the call, so that even a failed close is not tried again: by then the number
    // may belong to a file another thread has opened.
    fd_ = -1;
    if (::close(fd) != 0) return core::Fail(core::Error::FromErrno("close " + name_, errno));
    return core::Ok();
  }

  // Waits in flock on the calling thread while a second thread compares the path with the open
  // file. The callback runs on that second thread, so whatever it touches must allow for that. A
  // change does not cut the wait short: the result is known once flock returns.
  core::Status Lock(std::function<core::Status()> onChange, std::uint64_t pollMs) override {
    if (!onChange) return flock(LOCK_EX);
    auto st = Stat();
    if (!st) return core::Fail(st.error());
    if (!S_ISREG(st->st_mode)) return core::Fail(ErrOnlyRegularFiles);

    // The checker reports once into a one-slot queue, so an early report
    // never blocks it.
    core::Channel<bool> report(1);
    core::Notification stop;
    // Declared after the queue and the stop signal, so it is destroyed, and thereby joined, before
    // the objects it refers to. The first stat is copied in and stays the reference for each
    // comparison.
    std::jthread checker([&, opened = *st] {
      auto period = std::chrono::milliseconds(pollMs == 0 ? 1000 : pollMs);
      bool changed = false;
      while (!stop.WaitFor(core::SystemClock(), period)) {
        struct stat now {};
        // A path that can no longer be examined counts as changed, just like one that now leads to
        // another inode.
        if (::stat(name_.c_str(), &now) == 0 && sameFile(now, opened)) continue;
        if (onChange()) {
          report.TrySend(true);
          return;
        }
        changed = true;  // the callback refused; remember and keep watching
      }
      report.TrySend(changed);
    });
    core::Status locked = flock(LOCK_EX);
    // Must come before Recv: a checker that has seen nothing reports only after it is stopped, so
    // waiting for the report first would never end.
    stop.Fire();
    bool changed = *report.Recv();
    // A failed lock outranks a change, so ErrFileChanged always means that the lock is held.
    if (!locked) return locked;
    if (changed) return core::Fail(ErrFileChanged);
    return core::Ok();
  }

  const std::string& Name() const override { return name_; }
  int OsFile() const override { return fd_; }

  // One successful read, which may bring fewer than n bytes; 0 means the end of the file. A call
  // interrupted by a signal is repeated.
  core::Result<size_t> Read(void* buf, size_t n) override {
    while (true) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return core::Fail(core::Error::FromErrno("read " + name_, errno));
    }
  }

  core::Result<std::vector<std::string>> Readdirnames() override {
    // closedir closes the descriptor it was given, so the listing works on a duplicate and fd_
    // stays open. Both share one position: to list again from the start, call Seek to 0 first.
    int dup = ::dup(fd_);
    if (dup < 0) return core::Fail(core::Error::FromErrno("readdirent " + name_, errno));
    DIR* dir = ::fdopendir(dup);
    if (dir == nullptr) {
      ::close(dup);
      return core::Fail(core::Error::FromErrno("readdirent " + name_, errno));
    }
    std::vector<std::string> names;
    while (auto* entry = ::readdir(dir)) {
      std::string n = entry->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(dir);
    return names;
  }

  core::Result<off_t> Seek(off_t offset, int whence) override {
    off_t pos = ::lseek(fd_, offset, whence);
    if (pos < 0) return core::Fail(core::Error::FromErrno("seek " + name_, errno));
    return pos;
  }

  core::Result<struct stat> Stat() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return core::Fail(core::Error::FromErrno("stat " + name_, errno));
    return st;
  }

  core::Status TryLock() override { return flock(LOCK_EX | LOCK_NB); }
  core::Status Unlock() override { return flock(LOCK_UN); }

  // Repeats until all n bytes are out, so success returns n. If the system takes 4 of 10 bytes,
  // the next call starts at byte 4 with 6 left. After an error the bytes written earlier remain in
  // the file.
  core::Result<size_t> Write(const void* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      ssize_t put = ::write(fd_, static_cast<const char*>(buf) + done, n - done);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return core::Fail(core::Error::FromErrno("write " + name_, errno));
      done += static_cast<size_t>(put);
    }
    return done;
  }

 private:
  // Shared by locking, trying and unlocking; an interrupted wait is resumed. The lock belongs to
  // the open file, so closing its last descriptor releases it as well.
  core::Status flock(int op) {
    while (::flock(fd_, op) != 0) {
      if (errno != EINTR) return core::Fail(core::Error::FromErrno("flock " + name_, errno));
    }
    return core::Ok();
  }

  int fd_;
  std::string name_;
};

// mkdir -p with `mode` for every directory created.
core::Status makeDirs(const std::string& dir, mode_t mode) {
  // Works from the end of the path and creates on the way back: for "a/b/c" with nothing there, it
  // recurses to "a/b" and "a", then makes "a", "a/b" and "a/b/c". An empty path needs no
  // directory.
  if (dir.empty()) return core::Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return core::Ok();
    return core::Fail(core::Error::FromErrno("mkdir " + dir, ENOTDIR));
  }
  auto slash = dir.find_last_of('/');
  // A slash at position 0 means the parent is the root, which needs no creating.
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = makeDirs(dir.substr(0, slash), mode); !parent) return parent;
  }
  // EEXIST is accepted because another process may create the directory between the stat above and
  // this call.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return core::Fail(core::Error::FromErrno("mkdir " + dir, errno));
  // The umask must not narrow what the caller asked for.
  (void)::chmod(dir.c_str(), mode);
  return core::Ok();
}

core::Result<FilePtr> openFile(const kernel::Table& kernel, const std::string& path, int flags, mode_t perm,
                               mode_t dirMode) {
  // Held around the whole open so no child spawned meanwhile inherits the
  // descriptor on kernels that ignore O_CLOEXEC (there the flag is also set
  // explicitly).
  kernel.ForkLock();
  // The destructor releases the lock, so each return below does too, including those after
  // directories were created.
  struct Unlock {
    const kernel::Table& kernel;
    ~Unlock() { kernel.ForkUnlock(); }
  } unlock{kernel};
  auto attempt = [&]() {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, perm);
    if (fd >= 0 && kernel::Current().forkLockIsMutex) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
  };
  int fd = attempt();
  if (fd >= 0) return FilePtr(std::make_shared<osFile>(fd, path));
  // Without O_CREAT or with dirMode 0 the first error is final. Otherwise the parent directories
  // are made and the open is tried once more; a failure with another cause then shows up again in
  // the second attempt.
  if (!(flags & O_CREAT) || dirMode == 0)
    return core::Fail(core::Error(fmt::format("error opening {}: {}", path, std::strerror(errno)), errno));
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto made = makeDirs(path.substr(0, slash), dirMode); !made)
      return core::Fail(
          core::Error(fmt::format("unable to create directory: {}", made.error().Message()), made.error().Errno()));
  }
  fd = attempt();
  if (fd < 0) return core::Fail(core::Error(fmt::format("error creating {}: {}", path, std::strerror(errno)), errno));
  return FilePtr(std::make_shared<osFile>(fd, path));
}

core::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return core::Fail(core::Error::FromErrno("remove " + path, errno));
  return core::Ok();
}

core::Status copyFile(const kernel::Table& kernel, const std::string& from, const std::string& to) {
  // The source is opened and checked before the destination is touched, so a missing or
  // non-regular source does not truncate an existing destination.
  auto src = openFile(kernel, from, O_RDONLY, 0, 0);
  if (!src) return core::Fail(src.error());
  auto st = (*src)->Stat();
  if (!st) return core::Fail(st.error());
  if (!S_ISREG(st->st_mode))
    return core::Fail(fmt::format("unable to copy non-regular file ({})", ModeText(st->st_mode)));
  // The mask drops the set-user-id, set-group-id and sticky bits: a source of mode 04755 asks for
  // 0755.
  auto dst = openFile(kernel, to, O_WRONLY | O_CREAT | O_TRUNC, st->st_mode & 0777, 0);
  if (!dst) return core::Fail(dst.error());
  core::Status copied = core::Ok();
  char buf[65536];
  while (true) {
    auto got = (*src)->Read(buf, sizeof buf);
    if (!got) {
      copied = core::Fail(got.error());
      break;
    }
    if (*got == 0) break;
    if (auto put = (*dst)->Write(buf, *got); !put) {
      copied = core::Fail(put.error());
      break;
    }
  }
  // Closed explicitly because some file systems report a failed write only at close. Such an error
  // counts as a failed copy, but does not replace an earlier one.
  auto closed = (*dst)->Close();
  if (copied && !closed) copied = closed;
  if (!copied) (void)removeFile(to);
  return copied;
}

// Reads in pieces, so memory use does not grow with the file. A read error returns with part of
// the file already in the hash, which then needs a reset before further use.
core::Result<digest::Bytes> sumFile(const kernel::Table& kernel, const std::string& path, digest::Hash& hash) {
  auto f = openFile(kernel, path, O_RDONLY, 0, 0);
  if (!f) return core::Fail(f.error());
  char buf[65536];
  while (true) {
    auto got = (*f)->Read(buf, sizeof buf);
    if (!got) return core::Fail(got.error());
    if (*got == 0) break;
    hash.Update(buf, *got);
  }
  return hash.Sum();
}

core::Result<FilePtr> createTemp(const kernel::Table& kernel, const std::string& dir, const std::string& prefix) {
  if (auto made = file::PrivateDir(dir, 0700); !made)
    return core::Fail(fmt::format("unable to create dir: {}", made.error().Message()));
  // mkostemp replaces the six X in this string itself, so afterwards it holds the real path, and
  // the wrapper gets that name.
  std::string name = dir + "/" + prefix + "XXXXXX";
  kernel.ForkLock();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  // Saved at once, since releasing the fork lock may overwrite errno.
  int err = errno;
  kernel.ForkUnlock();
  if (fd < 0) return core::Fail(fmt::format("unable to create temp file: {}", std::strerror(err)));
  return FilePtr(std::make_shared<osFile>(fd, name));
}

// Downloads are long: a release may be large and the link slow.
constexpr core::Duration kDownloadLimit = std::chrono::seconds(600);

// Writes the body to a fresh temporary file through two callbacks: onHead judges the status and
// the announced length, onBody checks, stores and digests each piece. Failures after the file
// exists go through discard, which closes and removes it.
core::Result<std::pair<FilePtr, std::int64_t>> download(const kernel::Table& kernel, const std::string& url,
                                                        const std::string& dir, const std::string& prefix,
                                                        digest::Hash* hash, const DownloadWatch& watch) {
  auto tmp = createTemp(kernel, dir, prefix);
  if (!tmp) return core::Fail(tmp.error());
  FilePtr file = *tmp;
  auto discard = [&](core::Error err) -> core::Result<std::pair<FilePtr, std::int64_t>> {
    std::string name = file->Name();
    (void)file->Close();
    (void)removeFile(name);
    return core::Fail(std::move(err));
  };
  std::int64_t written = 0;
  // Stays -1 while the length is unknown; then watch.maxBytes alone bounds the body.
  std::int64_t announced = -1;
  xnet::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.timeout = kDownloadLimit;
  // A compressed body would expand without a bound the announced length
  // tells nothing of: releases are fetched as they are stored.
  req.headers.emplace("Accept-Encoding", "identity");
  req.onHead = [&](const xnet::HttpResponse& head) -> core::Status {
    // Another status's body is of no use: stop before writing it.
    if (head.status != 200) return core::Fail(fmt::format("got status {} for uri {}", head.status, url));
    announced = head.contentLength;
    // An unknown length, -1, passes here and is held to the limit piece by piece in onBody.
    if (announced > watch.maxBytes) {
      return core::Fail(fmt::format("{} announces {} bytes, more than the {} bytes a release may have", url, announced,
                                    watch.maxBytes));
    }
    if (watch.onLength) return watch.onLength(head.contentLength);
    return core::Ok();
  };
  req.onBody = [&](const char* data, std::size_t size) -> core::Status {
    // The sum is checked before the write, so a piece that would pass a limit is refused whole:
    // with 100 bytes announced and 90 written, a piece of 20 gives 110 and the file stays at 90.
    const std::int64_t total = written + static_cast<std::int64_t>(size);
    if (announced >= 0 && total > announced) {
      return core::Fail(fmt::format("{} sent more than the {} bytes it announced", url, announced));
    }
    if (total > watch.maxBytes) {
      return core::Fail(fmt::format("{} sent more than the {} bytes a release may have", url, watch.maxBytes));
    }
    auto put = file->Write(data, size);
    if (!put) return core::Fail(put.error());
    // Digested and counted after the write succeeded, so the hash and the reported progress cover
    // stored bytes alone.
    if (hash != nullptr) hash->Update(data, size);
    written += static_cast<std::int64_t>(size);
    if (watch.onProgress) watch.onProgress(written);
    return core::Ok();
  };
  auto http = xnet::DefaultClient();
  if (!http) return discard(core::Error("HTTP nil response"));
  auto answer = http->Do(req);
  if (!answer) return discard(answer.error());
  if (answer->status != 200) return discard(core::Error(fmt::format("got status {} for uri {}", answer->status, url)));
  return std::pair<FilePtr, std::int64_t>{file, written};
}

}  // namespace

// Builds ten columns: the file type, then read, write and execute for owner, group and others. A
// type not tested below keeps the dash, as regular files do.
std::string ModeText(mode_t mode) {
  std::string out(10, '-');
  if (S_ISDIR(mode)) out[0] = 'd';
  if (S_ISLNK(mode)) out[0] = 'l';
  if (S_ISBLK(mode)) out[0] = 'b';
  if (S_ISCHR(mode)) out[0] = 'c';
  if (S_ISFIFO(mode)) out[0] = 'p';
  if (S_ISSOCK(mode)) out[0] = 's';
  const char* rwx = "rwxrwxrwx";
  // Bit 8, the owner's read bit, lands in column 1 and bit 0 in column 9, so 0640 gives
  // "rw-r-----" after the type.
  for (int i = 0; i < 9; ++i)
    if (mode & (1 << (8 - i))) out[i + 1] = rwx[i];
  // The special bits share the execute columns, lower case when the
  // execute bit is set too.
  auto special = [&](mode_t bit, size_t column, char withExec, char alone) {
    if (mode & bit) out[column] = out[column] == '-' ? alone : withExec;
  };
  special(S_ISUID, 3, 's', 'S');
  special(S_ISGID, 6, 's', 'S');
  special(S_ISVTX, 9, 't', 'T');
  return out;
}

core::Result<FilePtr> CreateTemp(const std::string& dir, const std::string& prefix) {
  return createTemp(kernel::Table::Default(), dir, prefix);
}

namespace {

// A name beside `path`, in its directory and so on its file system, that no
// other writer of ours picks at the same time.
std::string asideName(const std::string& path) {
  // The process id keeps processes apart and the random number keeps apart calls within one. The
  // generator is shared by all threads, so the mutex guards each draw. For "/d/f" the name looks
  // like "/d/f.tmp.412.73".
  static std::mt19937 random{std::random_device{}()};
  static std::mutex randomMu;
  std::lock_guard lock(randomMu);
  return fmt::format("{}.tmp.{}.{}", path, ::getpid(), std::uniform_int_distribution<int>(0, 999999998)(random));
}

}  // namespace

core::Status Table::Move(const std::string& from, const std::string& to) const {
  auto renamed = Rename(from, to);
  // EXDEV alone leads to the copy; success and other rename errors are returned unchanged.
  if (renamed || renamed.error().Errno() != EXDEV) return renamed;
  // Across file systems the copy is written beside the destination and
  // renamed over it, as a rename would have done: the destination is the
  // old file or the whole new one at every moment, a failed or killed copy
  // leaves the old one in place, and an executable that runs is replaced,
  // not rewritten (which the kernel refuses).
  const std::string aside = asideName(to);
  // The order protects the data: the copy is complete before it is renamed over the destination,
  // and the source is removed last. That removal is not checked, so once the destination is in
  // place the move counts as done, even if the source remains.
  auto moved = Copy(from, aside);
  if (moved) moved = Rename(aside, to);
  if (!moved) {
    (void)Remove(aside);
    return moved;
  }
  (void)Remove(from);
  return moved;
}

core::Status Table::Replace(const std::string& path, const std::string& text, mode_t perm) const {
  const std::string aside = asideName(path);
  auto written = [&]() -> core::Status {
    // O_EXCL refuses a name that already exists, even as a symbolic link, so the text never goes
    // into someone else's file. With 0 as the last argument a missing directory is an error and is
    // not created.
    auto file = Open(aside, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm, 0);
    if (!file) return core::Fail(file.error());
    auto put = (*file)->Write(text.data(), text.size());
    // Closed before the write result is looked at, so the descriptor is released on failure too.
    // The rename follows only when both the write and the close succeeded.
    auto closed = (*file)->Close();
    if (!put) return core::Fail(put.error());
    if (*put != text.size()) return core::Fail(fmt::format("short write to {}", aside));
    if (!closed) return closed;
    return Rename(aside, path);
  }();
  if (!written) (void)Remove(aside);
  return written;
}

namespace {

// One name inside a directory, never a path that leaves it.
bool oneEntry(const std::string& name) {
  // A slash would let the *at calls walk into other directories. A NUL byte is refused because
  // c_str() ends there for the system: "a", NUL, "b" would act on "a" while the messages showed
  // the longer name.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

// The lambdas that need the kernel table capture a copy, so the returned table stays usable after
// the argument, which may be a temporary, is gone.
Table Table::Default(const kernel::Table& kernel) {
  Table t;
  t.Open = [kernel](const std::string& path, int flags, mode_t perm, mode_t dirMode) {
    return openFile(kernel, path, flags, perm, dirMode);
  };
  // The wrapper takes over the descriptor and closes it, so the caller must not close it as well.
  t.NewFromFd = [](int fd, const std::string& name) -> FilePtr { return std::make_shared<osFile>(fd, name); };
  t.Pipe = []() -> core::Result<std::pair<FilePtr, FilePtr>> {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return core::Fail(core::Error::FromErrno("pipe", errno));
    // The first of the pair is the read end, the second the write end.
    return std::pair<FilePtr, FilePtr>{std::make_shared<osFile>(fds[0], "|0"), std::make_shared<osFile>(fds[1], "|1")};
  };
  t.Remove = removeFile;
  t.RemoveIn = [](const File& dir, const std::string& name) -> core::Status {
    if (!oneEntry(name))
      return core::Fail(core::Error(fmt::format("remove {}/{}: not an entry of the directory", dir.Name(), name)));
    // With flags 0 this acts like unlink: a directory is not removed but reported as an error.
    if (::unlinkat(dir.OsFile(), name.c_str(), 0) != 0)
      return core::Fail(core::Error::FromErrno(fmt::format("remove {}/{}", dir.Name(), name), errno));
    return core::Ok();
  };
  t.OpenIn = [kernel](const File& dir, const std::string& name, int flags) -> core::Result<FilePtr> {
    const std::string& at = dir.Name();
    // Used for messages and the file's name; the open itself goes through the directory's
    // descriptor. The test for a trailing slash makes "/" and "x" into "/x", not "//x".
    const std::string path = !at.empty() && at.back() == '/' ? at + name : at + "/" + name;
    if (!oneEntry(name)) return core::Fail(core::Error(fmt::format("open {}: not an entry of the directory", path)));
    kernel.ForkLock();
    // No permission bits are passed, so the flags must not include O_CREAT, which requires them.
    int fd = ::openat(dir.OsFile(), name.c_str(), flags | O_CLOEXEC);
    // Kept for the message below, as the calls in between may change errno.
    int err = errno;
    if (fd >= 0 && kernel::Current().forkLockIsMutex) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    kernel.ForkUnlock();
    // Worded as Open words it: callers and users see one text for both.
    if (fd < 0) return core::Fail(core::Error(fmt::format("error opening {}: {}", path, std::strerror(err)), err));
    return FilePtr(std::make_shared<osFile>(fd, path));
  };
  t.PrivateDir = file::PrivateDir;
  t.Rename = [](const std::string& from, const std::string& to) -> core::Status {
    if (::rename(from.c_str(), to.c_str()) != 0)
      return core::Fail(core::Error::FromErrno(fmt::format("rename {} {}", from, to), errno));
    return core::Ok();
  };
  t.Chmod = [](const std::string& path, mode_t mode) -> core::Status {
    if (::chmod(path.c_str(), mode) != 0) return core::Fail(core::Error::FromErrno("chmod " + path, errno));
    return core::Ok();
  };
  t.Copy = [kernel](const std::string& from, const std::string& to) { return copyFile(kernel, from, to); };
  t.Sum = [kernel](const std::string& path, digest::Hash& hash) { return sumFile(kernel, path, hash); };
  t.Download = [kernel](const std::string& url, const std::string& dir, const std::string& prefix, digest::Hash* hash,
                        const DownloadWatch& watch) { return download(kernel, url, dir, prefix, hash, watch); };
  t.Space = [](const std::string& path) -> core::Result<DiskSpace> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return core::Fail(core::Error::FromErrno("stat " + path, errno));
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) != 0) return core::Fail(core::Error::FromErrno("statvfs " + path, errno));
    // f_bavail counts units of f_frsize bytes: 1000 units of 4096 give 4096000 bytes. The cast
    // comes first so that the product is computed in 64 bits. The device number lets a caller tell
    // whether two paths draw on the same space.
    return DiskSpace{st.st_dev, static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize};
  };
  t.Realpath = [](const std::string& path) -> core::Result<std::string> {
    // realpath writes up to PATH_MAX bytes, the final NUL included, into a buffer it is given. The
    // path has to exist, or the call fails.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
      return core::Fail(core::Error::FromErrno("realpath " + path, errno));
    }
    return std::string(resolved);
  };
  return t;
}

}  // namespace tq::warden::provider::file
