#include "warden/provider/file/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "lib/core/text.h"
#include "warden/provider/file/file.h"

namespace tq::warden::provider::file {
namespace {

// Links followed on the way to one directory, at most (as the kernel's limit).
constexpr int kMaxLinks = 40;

core::Error unsafe(const std::string& dir, const std::string& what) {
  return core::Error(fmt::format("unsafe directory {}: {}", dir, what));
}

bool trustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// One directory on the way: `leaf` is the directory asked for (never a
// shared one), the others its parents.
core::Status checkDir(const std::string& dir, const struct stat& st, bool leaf) {
  if (!S_ISDIR(st.st_mode)) return core::Fail(unsafe(dir, "not a directory"));
  if (!trustedOwner(st.st_uid)) return core::Fail(unsafe(dir, fmt::format("owned by uid {}", st.st_uid)));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return core::Ok();
  const bool sharedButSafe = !leaf && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
  if (sharedButSafe) return core::Ok();
  return core::Fail(unsafe(dir, fmt::format("writable by group or others (mode {})", ModeText(st.st_mode))));
}

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  for (auto& part : core::Split(path, '/'))
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
  return parts;
}

// Walks `path` (absolute) from the root, checking every directory; `links`
// counts the links followed so far. `endsAtLeaf` is false when `path` is
// the target of a link on the way: its last directory is then a parent of
// the one asked for (Debian's /var/lock leads to the shared /run/lock).
core::Status checkPath(const std::string& path, bool endsAtLeaf, int& links) {
  struct stat st {};
  if (::lstat("/", &st) != 0) return core::Fail(core::Error::FromErrno("lstat /", errno));
  if (auto ok = checkDir("/", st, false); !ok) return ok;
  const auto parts = components(path);
  std::string at;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool leaf = endsAtLeaf && i + 1 == parts.size();
    if (parts[i] == "..") return core::Fail(unsafe(path, "the path climbs with \"..\""));
    const std::string next = at + "/" + parts[i];
    if (::lstat(next.c_str(), &st) != 0) return core::Fail(core::Error::FromErrno("lstat " + next, errno));
    if (S_ISLNK(st.st_mode)) {
      // A link may be swapped by its owner, or by whoever may write the
      // directory it is in (already checked above, up to a sticky one).
      if (endsAtLeaf && i + 1 == parts.size()) return core::Fail(unsafe(next, "a symbolic link"));
      if (!trustedOwner(st.st_uid))
        return core::Fail(unsafe(next, fmt::format("a symbolic link owned by uid {}", st.st_uid)));
      if (++links > kMaxLinks) return core::Fail(unsafe(path, "too many symbolic links"));
      char resolved[PATH_MAX];
      if (::realpath(next.c_str(), resolved) == nullptr)
        return core::Fail(core::Error::FromErrno("realpath " + next, errno));
      if (auto ok = checkPath(resolved, false, links); !ok) return ok;
      at = resolved == std::string("/") ? "" : resolved;
      continue;
    }
    if (auto ok = checkDir(next, st, leaf); !ok) return ok;
    at = next;
  }
  return core::Ok();
}

core::Status makeMissing(const std::string& dir, mode_t mode) {
  std::string at;
  for (const auto& part : components(dir)) {
    at += "/" + part;
    if (::mkdir(at.c_str(), mode) == 0) {
      // The umask must not narrow what the caller asked for.
      if (::chmod(at.c_str(), mode) != 0) return core::Fail(core::Error::FromErrno("chmod " + at, errno));
    } else if (errno != EEXIST) {
      return core::Fail(core::Error::FromErrno("mkdir " + at, errno).Wrapped("unable to create directory: "));
    }
  }
  return core::Ok();
}

}  // namespace

core::Status PrivateDir(const std::string& dir, mode_t mode) {
  if (dir.empty()) return core::Fail(unsafe(dir, "no directory given"));
  std::error_code ec;
  const std::string absolute = std::filesystem::absolute(dir, ec).string();
  if (ec) return core::Fail(unsafe(dir, ec.message()));
  if (auto made = makeMissing(absolute, mode); !made) return made;
  int links = 0;
  return checkPath(absolute, true, links);
}

}  // namespace tq::warden::provider::file
