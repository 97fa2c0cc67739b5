#pragma once
// The program's file abstraction and the `file` operation table.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/core/error.h"
#include "lib/digest/digest.h"
#include "warden/provider/kernel/kernel.h"

namespace tq::warden::provider::file {

extern const core::Error ErrOnlyRegularFiles;  // "only regular files supported"
extern const core::Error ErrFileChanged;       // "file changed"

class File {
 public:
  virtual ~File() = default;
  virtual core::Status Close() = 0;
  // Exclusive whole-file lock, waiting as long as needed. With `onChange`,
  // the path is watched meanwhile (every `pollMs` milliseconds); if it stops
  // naming this file and onChange returns success, the result is
  // ErrFileChanged (the lock is still held).
  virtual core::Status Lock(std::function<core::Status()> onChange, std::uint64_t pollMs) = 0;
  virtual const std::string& Name() const = 0;
  virtual int OsFile() const = 0;  // the descriptor, -1 once closed
  virtual core::Result<size_t> Read(void* buf, size_t n) = 0;
  virtual core::Result<std::vector<std::string>> Readdirnames() = 0;
  virtual core::Result<off_t> Seek(off_t offset, int whence) = 0;
  virtual core::Result<struct stat> Stat() = 0;
  // Exclusive whole-file lock without waiting; the platform error when held.
  virtual core::Status TryLock() = 0;
  virtual core::Status Unlock() = 0;
  virtual core::Result<size_t> Write(const void* buf, size_t n) = 0;
};
using FilePtr = std::shared_ptr<File>;

// No release is this large: a body past it is a fault or an attack, and is
// stopped before it fills the disk.
inline constexpr std::int64_t kMaxDownloadBytes = std::int64_t{512} << 20;

// What a download tells its caller while it runs.
struct DownloadWatch {
  // Once the answer is in, before anything is written: the announced length
  // in bytes (-1 when unknown). An error refuses the download.
  std::function<core::Status(std::int64_t length)> onLength;
  // After every piece written, with the byte count so far.
  std::function<void(std::int64_t written)> onProgress;
  // The most bytes written: a longer body, or one announced longer, fails
  // the download.
  std::int64_t maxBytes = kMaxDownloadBytes;
};

// The file system holding a path: its device and the bytes an unprivileged
// writer may still use.
struct DiskSpace {
  dev_t device = 0;
  std::uint64_t freeBytes = 0;
};

struct Table {
  // path, open flags, permission bits, mode for missing parent directories
  // (0: do not create them).
  std::function<core::Result<FilePtr>(const std::string&, int, mode_t, mode_t)> Open;
  std::function<FilePtr(int fd, const std::string& name)> NewFromFd;
  std::function<core::Result<std::pair<FilePtr, FilePtr>>()> Pipe;
  std::function<core::Status(const std::string&)> Remove;
  // Removes the entry `name` of the open directory `dir`, never following
  // a link (a link is removed itself): what another user renames above
  // `dir` cannot redirect it.
  std::function<core::Status(const File& dir, const std::string& name)> RemoveIn;
  // Opens the entry `name` of the open directory `dir` (close-on-exec
  // added): the directory checked is the one the entry is found in.
  std::function<core::Result<FilePtr>(const File& dir, const std::string& name, int flags)> OpenIn;
  std::function<core::Status(const std::string&, const std::string&)> Rename;
  std::function<core::Status(const std::string&, mode_t)> Chmod;
  // Regular files only; the destination gets the source's permission bits
  // and is removed again when the copy fails.
  std::function<core::Status(const std::string& from, const std::string& to)> Copy;
  // A directory for the program's own files, made and checked (see
  // private_dir.h).
  std::function<core::Status(const std::string& dir, mode_t mode)> PrivateDir;
  // Feeds the file's bytes to `hash` (reset by the caller) and returns its digest.
  std::function<core::Result<digest::Bytes>(const std::string& path, digest::Hash& hash)> Sum;
  // GETs `url` into a new temporary file "<prefix><random>" in `dir`, feeding
  // every byte to `hash` when given and reporting to `watch`; returns the
  // open file (at its end) and the byte count. The body is asked for and
  // stored as sent (no content encoding is decoded, so what is written is
  // what was announced and what is digested), and stops with an error
  // once it passes its announced length or `watch.maxBytes`. On any
  // failure nothing is left behind.
  std::function<core::Result<std::pair<FilePtr, std::int64_t>>(const std::string& url, const std::string& dir,
                                                               const std::string& prefix, digest::Hash* hash,
                                                               const DownloadWatch& watch)>
      Download;
  std::function<core::Result<DiskSpace>(const std::string& path)> Space;
  // The path with every symbolic link resolved.
  std::function<core::Result<std::string>(const std::string& path)> Realpath;

  // Rename, or across file systems Copy beside the destination, Rename over
  // it and Remove the source: the destination is never seen half written,
  // and on failure both files stay as they were. Built on this table's
  // slots.
  core::Status Move(const std::string& from, const std::string& to) const;
  // Replaces the file at `path` with `text` (permission bits `perm`):
  // written beside it under a name of its own, then renamed over it, so a
  // reader sees the old file or the new one, never half of one. Nothing is
  // left beside it on failure.
  core::Status Replace(const std::string& path, const std::string& text, mode_t perm) const;

  // The real operations; `kernel`'s fork lock is held around every open.
  static Table Default(const kernel::Table& kernel = kernel::Table::Default());
};

// A new file "<prefix><random>" in `dir`, a private directory (created
// with mode 0700 when missing), opened read-write and close-on-exec.
core::Result<FilePtr> CreateTemp(const std::string& dir, const std::string& prefix);

// The symbolic form of a mode, as ls writes it: drwxr-xr-x, -rw-r--r--,
// lrwxrwxrwx, drwxrwxrwt (sticky), -rwsr-xr-x (set-user-id).
std::string ModeText(mode_t mode);

}  // namespace tq::warden::provider::file
