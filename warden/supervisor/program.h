#pragma once
// A program: one agent executable (or the supervisor's own) installed on the
// machine. It knows the release the service wants, keeps downloaded releases
// in a cache in the download directory, installs a release with a backup of
// the previous executable and puts that back when the update is abandoned,
// and starts processes of the executable with the agent contract.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/error.h"
#include "warden/config/views.h"
#include "warden/provider/env/env.h"
#include "warden/provider/file/file.h"
#include "warden/provider/sys/sys.h"
#include "warden/supervisor/checksum.h"
#include "warden/supervisor/process.h"

namespace tq::warden::supervisor {

// A release: the lower-case hex SHA-256 of the executable, its normalised
// version and the path of the file on the download endpoint.
struct ReleaseSpec {
  std::string sum;
  std::string version;
  std::string cdnPath;
};

// Told when the program's executable was replaced (instances: a restart).
class UpdateSubscriber {
 public:
  virtual ~UpdateSubscriber() = default;
  virtual void ProgramUpdated() = 0;
};
using UpdateSubscriberPtr = std::shared_ptr<UpdateSubscriber>;

// How a coordinator drives SetRelease of several programs together: each
// callback may wait until every program has reached the same point.
class UpdateController {
 public:
  virtual ~UpdateController() = default;
  // The installation was tried (`installError` empty: it worked); true
  // keeps the new executable, false puts the previous one back.
  virtual bool Commit(const std::optional<core::Error>& installError) = 0;
  // The release was looked for (`locateError` empty: it is here and
  // verified); true goes on with the installation.
  virtual bool Install(const std::optional<core::Error>& locateError) = 0;
  // Whether this program needs a new release; called once per SetRelease
  // (except when its arguments are refused).
  virtual void UpdateRequired(bool required) = 0;
};

// Install and Commit answer true exactly when they are given no error.
UpdateController& DefaultController();

// An abandoned installation. The error that caused it (if any) gives the
// text; "aborted" without one.
extern const core::Error ErrInstallAborted;
core::Error InstallAborted(const std::optional<core::Error>& cause);

// Locks the programs of one supervisor share: one download at a time in the
// whole program (bounded bandwidth and disk use, one download's log lines
// together), and one lock per agent name that serialises checking the
// installed executable against installing a new one. Take a name's lock
// before a program's own lock, never after.
class ProgramLocks {
 public:
  std::mutex& Download() { return download_; }
  // Made on first use and kept.
  std::mutex& ForName(const std::string& name);

 private:
  std::mutex download_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> byName_;
};

class Program {
 public:
  virtual ~Program() = default;
  virtual void AddSubscriber(const UpdateSubscriberPtr& subscriber) = 0;
  // The download path of the installed release ("" until known).
  virtual std::string CDNPath() = 0;
  // The install path: the agent install directory joined with the name.
  virtual const std::string& FilePath() const = 0;
  // Records the download path of the installed release, unless one is
  // already known.
  virtual void FixCDNPath(const std::string& path) = 0;
  virtual const std::string& Name() const = 0;
  virtual void RemoveSubscriber(const UpdateSubscriberPtr& subscriber) = 0;
  // Starts the executable with the agent contract: argument 0 is the agent
  // name, then `args`; its environment is `env`, to which Run adds
  // __TQ_SUPERVISOR; descriptors 0 and 1 read the null device, 2 is the
  // start-up log and 3 is `lockFile` (locked by the caller, who closes its
  // own descriptor afterwards). The executable is checked against the
  // release first and installed again when it differs. The process is a
  // child: a supervisor Process with the escalating stop.
  virtual core::Result<ProcessPtr> Run(const std::vector<std::string>& args, provider::env::EnvironPtr env,
                                       const provider::file::FilePtr& lockFile) = 0;
  // Makes the release with `sum` the installed one: downloads and verifies
  // it unless cached, installs it with a backup and, once `controller` (the
  // default one when null) commits, tells every subscriber. Returns the
  // subscribers told, or ErrInstallAborted when the installation was
  // abandoned.
  virtual core::Result<std::vector<UpdateSubscriberPtr>> SetRelease(const std::string& version, const std::string& sum,
                                                                    const std::string& cdnPath,
                                                                    UpdateController* controller) = 0;
  virtual size_t SubscriberCount() = 0;
  // The lower-case hex digest of the installed release ("" when unknown).
  virtual std::string Sum() = 0;
  // The version of the installed release ("" when unknown).
  virtual std::string Version() = 0;
};
using ProgramPtr = std::shared_ptr<Program>;

// What a program works with.
struct ProgramTables {
  provider::file::Table file;  // the executable, the cache, downloads
  provider::sys::Table sys;    // Now and Sleep: download progress, start-up log retries
};

// A program for `name`, whose installed executable is digested with
// `hashes` now. `cfg`, `processes` and `locks` must outlive it.
ProgramPtr NewProgram(std::string name, const checksum::HashFactory& hashes, config::ProgramConfig& cfg,
                      ProgramTables tables, const Processes& processes, ProgramLocks& locks);

// Removes every cached release and left-over download of the programs
// `names` from the download directory. Only a private directory (see
// private_dir.h) is cleaned, opened without following a link and emptied
// relative to its descriptor; any other is left alone with a warning.
void CleanupDownloadDir(const config::ProgramConfig& cfg, const std::vector<std::string>& names,
                        const provider::file::Table& files);

// `cdnURI` + `path` as scheme, host and path, with every "//" of the path
// made "/" (query, user information and fragment dropped).
core::Result<std::string> DownloadURL(const std::string& cdnURI, const std::string& path);

// The cache file of release `sum` of `name`: "<dir>/<name>.<first six hex
// digits of sum>".
std::string CacheFilePath(const std::string& downloadDir, const std::string& name, const std::string& sum);

// A download that runs this long reports its progress this often.
inline constexpr core::Duration kProgressInterval = std::chrono::seconds(10);
// A download that took at least this long logs its duration.
inline constexpr core::Duration kSlowDownload = std::chrono::seconds(5);
// Lines of an agent's start-up log are cut at this length.
inline constexpr size_t kInitlogLineMax = 64 * 1024;

}  // namespace tq::warden::supervisor
