#include "warden/app/lockfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tq::warden::app {

core::Result<provider::file::FilePtr> OpenLockFile(const provider::file::Table& files, const std::string& dir,
                                                   const std::string& name) {
  if (auto safe = files.PrivateDir(dir, 0700); !safe) return core::Fail(safe.error());
  const std::string path = dir + "/" + name;
  // No link is followed (a planted one would make us create or lock a file
  // of someone else's choosing) and a FIFO cannot hold the open.
  auto file = files.Open(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0400, 0);
  if (!file) return core::Fail(file.error());
  auto st = (*file)->Stat();
  if (!st) return core::Fail(st.error());
  core::Status usable = core::Ok();
  if (!S_ISREG(st->st_mode)) {
    usable = core::Fail(fmt::format("lock file {} is not a regular file", path));
  } else if (st->st_uid != ::geteuid()) {
    usable = core::Fail(fmt::format("lock file {} is owned by uid {}", path, st->st_uid));
  }
  if (!usable) {
    (void)(*file)->Close();
    return core::Fail(usable.error());
  }
  return *file;
}

}  // namespace tq::warden::app
