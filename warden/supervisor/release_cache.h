#pragma once
// The releases of one program in the download directory: a verified file
// per release, named after the program and the release's checksum, fetched
// from the download endpoint when missing or wrong.

#include <cstdint>
#include <string>

#include "lib/core/error.h"
#include "warden/config/views.h"
#include "warden/supervisor/checksum.h"
#include "warden/supervisor/program.h"

namespace tq::warden::supervisor {

class ReleaseCache {
 public:
  // `cfg`, `tables` and `locks` must outlive the cache.
  ReleaseCache(std::string name, const checksum::HashFactory& hashes, const config::ProgramConfig& cfg,
               const ProgramTables& tables, ProgramLocks& locks);

  // What installing a located release will also need room for: the bytes
  // of the executable it replaces (moved to the cache as the backup), and
  // the directory it goes to.
  struct Installing {
    std::uint64_t backupBytes = 0;
    std::string installDir;
  };

  // A verified file of the release with `sum`: the cached one when its
  // digest matches, else a fresh download. Nothing but the cached file is
  // left behind, whatever fails.
  core::Result<std::string> Locate(const std::string& version, const std::string& sum, const std::string& cdnPath,
                                   const Installing& installing);

 private:
  core::Result<std::string> download(const std::string& version, const std::string& sum, const std::string& url,
                                     const std::string& cachePath, const Installing& installing);
  core::Status checkRoom(const std::string& version, std::int64_t length, const Installing& installing) const;

  const std::string name_;
  const checksum::HashFactory& hashes_;
  const config::ProgramConfig& cfg_;
  const ProgramTables& t_;
  ProgramLocks& locks_;
};

// "812 B", "1.5 KiB", "48.0 MiB": sizes in the log.
std::string ByteText(double bytes);

}  // namespace tq::warden::supervisor
