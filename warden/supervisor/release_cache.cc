/*
 * Brings a program's release into a cache file and returns its path, reusing a cached copy whose
 * digest still matches. Locate checks the arguments and the directory, tries the cache, and
 * otherwise calls download, which takes the shared download lock, hashes the bytes as they arrive
 * in a temporary file, and gives that file its cache name only when the digest is right. During
 * the transfer the announced length goes to checkRoom, which can refuse it, and the bytes written
 * go to the progress log. Failures past the argument checks carry ErrDownload, ErrSpace or
 * ErrVerification.
 */
#include "warden/supervisor/release_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/log/log.h"

namespace tq::warden::supervisor {

namespace {

// Tells an operator watching the log that a long download is alive: its
// progress every kProgressInterval, and its duration once done when it was
// slow.
class progressLog {
 public:
  progressLog(const std::string& name, const std::string& version, const provider::sys::Table& sys)
      : name_(name), version_(version), sys_(sys), start_(sys.Now()), last_(start_) {}

  void Length(std::int64_t length) { length_ = length; }

  void Wrote(std::int64_t bytes) {
    core::TimePoint now = sys_.Now();
    // Measured from the last report, so reports are at least an interval apart but may be later:
    // with updates every 6 seconds and an interval of 10, they come at 12 and 24.
    if (now - last_ < kProgressInterval) return;
    last_ = now;
    std::string of = length_ >= 0 ? " of " + ByteText(static_cast<double>(length_)) : "";
    log::Printf("downloading {} version {}: {}{} ({}/s)", name_, version_, ByteText(static_cast<double>(bytes)), of,
                ByteText(rate(bytes, now)));
  }

  void Done(std::int64_t bytes) {
    core::TimePoint now = sys_.Now();
    if (now - start_ < kSlowDownload) return;
    log::Printf("download of {} version {} took {} ({}, {}/s)", name_, version_, core::DurationText(now - start_),
                ByteText(static_cast<double>(bytes)), ByteText(rate(bytes, now)));
  }

 private:
  double rate(std::int64_t bytes, core::TimePoint now) const {
    double seconds = std::chrono::duration<double>(now - start_).count();
    // The average since the start, not the current speed. A clock that has not moved gives 0
    // instead of a division by zero.
    return seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  }

  // References, not copies: the object must not outlive the strings and table it was given. It
  // lives inside a single download call, whose arguments do.
  const std::string& name_;
  const std::string& version_;
  const provider::sys::Table& sys_;
  const core::TimePoint start_;
  core::TimePoint last_;
  // Negative until a length is announced; progress lines then leave out the total.
  std::int64_t length_ = -1;
};

}  // namespace

std::string ByteText(double bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{} B", static_cast<std::int64_t>(bytes));
  size_t unit = 0;
  bytes /= 1024;
  // Stops at the last unit, so larger values stay in TiB with a bigger number instead of running
  // off the table.
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", bytes, kUnits[unit]);
}

ReleaseCache::ReleaseCache(std::string name, const checksum::HashFactory& hashes, const config::ProgramConfig& cfg,
                           const ProgramTables& tables, ProgramLocks& locks)
    : name_(std::move(name)), hashes_(hashes), cfg_(cfg), t_(tables), locks_(locks) {}

core::Result<std::string> ReleaseCache::Locate(const std::string& version, const std::string& sum,
                                               const std::string& cdnPath, const Installing& installing) {
  if (cdnPath.empty()) return core::Fail(fmt::format("locate({}, {}, {}) with empty path", name_, version, sum));
  if (sum.empty()) return core::Fail(fmt::format("locate({}, {}) with empty sum", name_, version));

  // A file in a directory others can write to could be swapped between
  // its check and its installation.
  const std::string dir = cfg_.DownloadDir();
  if (auto safe = t_.file.PrivateDir(dir, 0700); !safe) return core::Fail(ErrDownload.Retold(safe.error().Message()));
  const std::string cachePath = CacheFilePath(dir, name_, sum);
  auto hash = hashes_.NewHash();
  // The file name holds only the start of the sum, so the whole digest is compared. A damaged
  // copy, or another release with the same first characters, fails here, is removed below and is
  // downloaded again.
  if (auto cached = t_.file.Sum(cachePath, *hash); cached && digest::Hex(*cached) == sum) {
    log::Printf("using cached {} version {} ({})", name_, version, sum);
    return cachePath;
  }
  (void)t_.file.Remove(cachePath);

  auto url = DownloadURL(cfg_.CDNURI(), cdnPath);
  if (!url) {
    return core::Fail(ErrDownload.Retold(
        fmt::format("error sanitizing download URL ({}): {}", cfg_.CDNURI() + cdnPath, url.error().Message())));
  }
  return download(version, sum, *url, cachePath, installing);
}

core::Result<std::string> ReleaseCache::download(const std::string& version, const std::string& sum,
                                                 const std::string& url, const std::string& cachePath,
                                                 const Installing& installing) {
  // The URL appears only at the verbose level, both in the log lines and in the error for a wrong
  // digest.
  const std::string suffix = log::Enabled(log::LogLevel::Verbose) ? " from " + url : "";
  log::Printf("queue download of {} version {} ({}){}", name_, version, sum, suffix);
  // Held to the end of the function, so downloads that share these locks run one after another,
  // and each checks for room when the previous one has finished.
  std::lock_guard one(locks_.Download());
  log::Printf("starting download of {} version {} ({}){}", name_, version, sum, suffix);

  auto hash = hashes_.NewHash();
  hash->Reset();
  progressLog progress(name_, version, t_.sys);
  // Remembers that our own check refused the length, so the failure is reported as ErrSpace
  // however Download words the error it passes back.
  bool noRoom = false;
  provider::file::DownloadWatch watch{[&](std::int64_t length) -> core::Status {
                                        progress.Length(length);
                                        auto room = checkRoom(version, length, installing);
                                        noRoom = !room;
                                        return room;
                                      },
                                      [&](std::int64_t written) { progress.Wrote(written); }};
  auto got = t_.file.Download(url, cfg_.DownloadDir(), name_ + ".tmp-", hash.get(), watch);
  if (!got) {
    // Out of room before the download (the announced size) or during it (a
    // write that found the disk full).
    const bool space = noRoom || got.error().Errno() == ENOSPC || got.error().Errno() == EDQUOT;
    return core::Fail(
        (space ? ErrSpace : ErrDownload).Retold(fmt::format("error downloading {}: {}", name_, got.error().Message())));
  }
  progress.Done(got->second);

  const std::string tmp = got->first->Name();
  (void)got->first->Close();
  // The hash was fed during the transfer, so the file need not be read again.
  const std::string obtained = digest::Hex(hash->Sum());
  if (obtained != sum) {
    (void)t_.file.Remove(tmp);
    return core::Fail(ErrVerification.Retold(
        fmt::format("bad signature for {} version {}{}: {} wanted: {}", name_, version, suffix, obtained, sum)));
  }
  // Already private when made; kept so should the provider make it wider.
  (void)t_.file.Chmod(tmp, 0600);
  if (auto moved = t_.file.Move(tmp, cachePath); !moved) {
    (void)t_.file.Remove(tmp);
    return core::Fail(ErrDownload.Retold(fmt::format("error renaming file: {}", moved.error().Message())));
  }
  log::Printf("completed download of {} version {} ({}){}", name_, version, sum, suffix);
  return cachePath;
}

// Refuses a release that cannot be stored and installed: the download
// directory holds it (and the backup, when the executable it replaces is
// copied over from another file system); the install directory's file
// system holds the installed copy when it is another one. A failed size
// lookup does not stop the download: the writes then report what is wrong.
core::Status ReleaseCache::checkRoom(const std::string& version, std::int64_t length,
                                     const Installing& installing) const {
  // No length was announced, so there is nothing to compare; a full disk then shows up as a failed
  // write.
  if (length < 0) return core::Ok();
  const std::string dir = cfg_.DownloadDir();
  auto downloads = t_.file.Space(dir);
  if (!downloads) return core::Ok();
  std::map<dev_t, std::pair<std::string, std::uint64_t>> need;  // device → (directory, bytes)
  need[downloads->device] = {dir, static_cast<std::uint64_t>(length)};
  std::optional<provider::file::DiskSpace> install;
  if (!installing.installDir.empty()) {
    if (auto space = t_.file.Space(installing.installDir); space) install = *space;
  }
  // For a 10 MiB release replacing an 8 MiB executable, one shared device needs 10 MiB. Two
  // devices need 18 MiB for the downloads, backup included, and 10 MiB for the installation.
  if (install && install->device != downloads->device) {
    need[downloads->device].second += installing.backupBytes;
    need[install->device] = {installing.installDir, static_cast<std::uint64_t>(length)};
  }
  for (const auto& [device, what] : need) {
    const auto& [where, bytes] = what;
    // An entry for another device is made only when `install` is set, so reading it here is valid.
    std::uint64_t free = device == downloads->device ? downloads->freeBytes : install->freeBytes;
    if (bytes > free) {
      return core::Fail(
          ErrSpace.Retold(fmt::format("not enough space in {} for {} version {}: {} bytes needed, {} bytes free", where,
                                      name_, version, bytes, free)));
    }
  }
  return core::Ok();
}

}  // namespace tq::warden::supervisor
