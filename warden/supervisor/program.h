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
#include "lib/rt/loop.h"
#include "warden/config/views.h"
#include "warden/provider/env/env.h"
#include "warden/provider/file/file.h"
#include "warden/provider/sys/sys.h"
#include "warden/supervisor/checksum.h"
#include "warden/supervisor/process.h"

namespace tq::warden::supervisor {

// A release: the lower-case hex SHA-256 of the executable, its normalised
// version and the path of the file on the download endpoint.
// What failed in bringing a program to a release. The errors of Retrieve
// and Install have one of these identities, so that an update that fails
// can say which step did.
extern const core::Error ErrDownload;      // the release could not be fetched or stored
extern const core::Error ErrVerification;  // what was fetched is not the release (its digest differs)
extern const core::Error ErrSpace;         // no room for the release
extern const core::Error ErrInstall;       // the release could not be put in place
extern const core::Error ErrRestore;       // ... nor the previous executable put back
// The step `error` failed at: "download", "verification", "space",
// "install" or "restore"; `otherwise` for an error of none of them.
//
//   FailedStep(ErrSpace.Retold("not enough space in /var"), "download") == "space"
std::string FailedStep(const core::Error& error, const std::string& otherwise);

struct ReleaseSpec {
  std::string sum;
  std::string version;
  std::string cdnPath;
};

// A release put in place and not yet kept, for a coordinator that installs
// several programs all or none (the agents' update). While it exists the
// program's locks are held, so that no agent starts from an executable that
// may still be taken back; so it is made, kept and dropped on one thread.
class Installation {
 public:
  // Not kept: the previous executable is put back.
  virtual ~Installation() = default;
  // Keeps the new executable: the program's installed release from now on.
  virtual void Commit() = 0;
};

// The start-up logs of the agents: every line an agent writes on its
// standard error while it starts (or for its whole life, when it keeps
// writing there) goes to the program's log, "[<label> initlog] <line>" at
// WARN: the agents' own logs are not set up yet when the earliest failures
// happen. The pipes are read on the supervisor's loop, not by a thread each.
//
// Threads: Add from any thread; the rest on the loop's thread. It must be
// dropped before the loop.
class InitLogs {
 public:
  explicit InitLogs(rt::Loop& loop);
  ~InitLogs();
  InitLogs(const InitLogs&) = delete;
  InitLogs& operator=(const InitLogs&) = delete;

  // Reads the read end `pipe` until its writers have closed it.
  void Add(provider::file::FilePtr pipe, std::string label);
  // Pipes read now.
  std::size_t Open() const { return open_.size(); }

 private:
  struct reader;
  void read(std::uint64_t id);
  rt::Loop& loop_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::unique_ptr<reader>> open_;
};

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

// A program's operations may be called from any thread; the blocking ones
// (Retrieve, Install, SetRelease, Run) belong on a worker.
class Program {
 public:
  virtual ~Program() = default;
  // The download path of the installed release ("" until known).
  virtual std::string CDNPath() = 0;
  // The install path: the agent install directory joined with the name.
  virtual const std::string& FilePath() const = 0;
  // Records the download path of the installed release, unless one is
  // already known.
  virtual void FixCDNPath(const std::string& path) = 0;
  virtual const std::string& Name() const = 0;
  // Whether release `want` has to be installed: the installed executable is
  // another (and upgrades are allowed). When it need not be, its version and
  // download path are recorded as the installed release's. Fails when
  // `want` lacks a checksum or a download path.
  virtual core::Result<bool> NeedsRelease(const ReleaseSpec& want) = 0;
  // The verified file of release `want`: from the cache, or downloaded and
  // verified. Blocks.
  virtual core::Result<std::string> Retrieve(const ReleaseSpec& want) = 0;
  // Puts `located` (from Retrieve) in place with a backup of the installed
  // executable; on failure the installed one is left (or put back) as it
  // was. Blocks.
  virtual core::Result<std::unique_ptr<Installation>> Install(const std::string& located, const ReleaseSpec& want) = 0;
  // NeedsRelease, Retrieve, Install and Commit, for a program installed on
  // its own (this program's own executable): true when a new executable was
  // installed. Blocks. The same for every program: made of the steps above.
  core::Result<bool> SetRelease(const ReleaseSpec& want);
  // Starts the executable with the agent contract: argument 0 is the agent
  // name, then `args`; its environment is `env`, to which Run adds
  // __TQ_SUPERVISOR; descriptors 0 and 1 read the null device, 2 is the
  // start-up log (its lines go to the supervisor's log) and 3 is `lockFile`
  // (locked by the caller, who closes its own descriptor afterwards). The
  // executable is checked against the release first and installed again
  // when it differs. The process is a child, watched on the loop. Blocks.
  virtual core::Result<ProcessPtr> Run(const std::vector<std::string>& args, provider::env::EnvironPtr env,
                                       const provider::file::FilePtr& lockFile) = 0;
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

// What a program's agents are started with, shared by the programs of one
// supervisor; each must outlive the programs.
struct ProgramRuntime {
  Processes& processes;
  ProgramLocks& locks;
  InitLogs& initLogs;
};

// A program for `name`, whose installed executable is digested with
// `hashes` now. `cfg` must outlive it.
ProgramPtr NewProgram(std::string name, const checksum::HashFactory& hashes, config::ProgramConfig& cfg,
                      ProgramTables tables, ProgramRuntime runtime);

// Removes every cached release and left-over download of the programs
// `names` from the download directory, but the entries named in `keep`.
// Only a private directory (see private_dir.h) is cleaned, opened without
// following a link and emptied relative to its descriptor; any other is
// left alone with a warning.
void CleanupDownloadDir(const config::ProgramConfig& cfg, const std::vector<std::string>& names,
                        const std::vector<std::string>& keep, const provider::file::Table& files);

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
