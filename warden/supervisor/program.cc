/*
 * Brings a named executable to a wanted release and starts child processes from it. SetRelease
 * runs the steps in order: NeedsRelease compares checksums, Retrieve gets the file, and Install
 * sets the old executable aside, moves the new one in and returns an object that undoes this when
 * dropped without Commit. Run needs a recorded version and checksum, so NeedsRelease or Commit has
 * to come first. It compares the file on disk with that record, replaces it when they differ, and
 * starts the process with its standard error on a pipe that InitLogs drains on the loop. Locks are
 * taken in one order: the name's mutex, mu_, then stateMu_.
 */
#include "warden/supervisor/program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/log/log.h"
#include "lib/xnet/url.h"
#include "warden/supervisor/release_cache.h"

namespace tq::warden::supervisor {

const core::Error ErrDownload = core::Error::Fixed("download failed");
const core::Error ErrVerification = core::Error::Fixed("verification failed");
const core::Error ErrSpace = core::Error::Fixed("not enough space");
const core::Error ErrInstall = core::Error::Fixed("install failed");
const core::Error ErrRestore = core::Error::Fixed("restore failed");

std::string FailedStep(const core::Error& error, const std::string& otherwise) {
  const std::pair<const core::Error*, const char*> steps[] = {
      {&ErrDownload, "download"}, {&ErrVerification, "verification"}, {&ErrSpace, "space"},
      {&ErrInstall, "install"},   {&ErrRestore, "restore"},
  };
  // Errors are matched by identity, not by text, so one given a new message with Retold still
  // finds its step. Install relies on this when it wraps the message of a failure in ErrInstall or
  // ErrRestore.
  for (const auto& [fixed, step] : steps) {
    if (error.Is(*fixed)) return step;
  }
  return otherwise;
}

// One pipe being read. `pending` holds the text received since the last line was logged, until its
// newline or the end of the pipe arrives.
struct InitLogs::reader {
  provider::file::FilePtr pipe;
  std::string label;
  std::string pending;
  rt::Watch watch;
};

InitLogs::InitLogs(rt::Loop& loop) : loop_(loop) {}

InitLogs::~InitLogs() {
  for (auto& [id, r] : open_) {
    // The watch goes before the descriptor: once closed, its number can be given to another file,
    // which the loop would then be watching.
    r->watch.Cancel();
    (void)r->pipe->Close();
  }
}

void InitLogs::Add(provider::file::FilePtr pipe, std::string label) {
  // Posting moves the whole registration to the loop's thread, where read() runs too, so open_ and
  // nextId_ need no mutex. Failures can only be logged, since Add has returned by then.
  loop_.Post([this, pipe = std::move(pipe), label = std::move(label)]() mutable {
    const int fd = pipe->OsFile();
    // Read as far as there is something, never waited on.
    if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      log::Warnf("[{} initlog] not read: {}", label, std::strerror(errno));
      (void)pipe->Close();
      return;
    }
    // The callback carries an id rather than a pointer to the reader, so a call for a reader
    // already dropped finds nothing in open_ and returns.
    const std::uint64_t id = nextId_++;
    auto r = std::make_unique<reader>();
    // The watch is made before `pipe` and `label` are moved into the reader, because the failure
    // branch still needs both. The entry is added to open_ later in this same task, and read()
    // runs on the same thread, so it cannot look for the id too early.
    auto watch = loop_.WatchFd(fd, [this, id] { read(id); });
    if (!watch) {
      log::Warnf("[{} initlog] not read: {}", label, watch.error().Message());
      (void)pipe->Close();
      return;
    }
    r->pipe = std::move(pipe);
    r->label = std::move(label);
    r->watch = std::move(*watch);
    open_.emplace(id, std::move(r));
  });
}

void InitLogs::read(std::uint64_t id) {
  auto found = open_.find(id);
  if (found == open_.end()) return;
  reader& r = *found->second;
  // For a newline at index `upTo`, the text before it is logged and the newline is erased along
  // with it: with "one\ntwo" pending, flush(3) logs "one" and leaves "two".
  auto flush = [&](size_t upTo) {
    log::Warnf("[{} initlog] {}", r.label, r.pending.substr(0, upTo));
    r.pending.erase(0, std::min(r.pending.size(), upTo + 1));
  };
  char buf[8192];
  const ssize_t got = ::read(r.pipe->OsFile(), buf, sizeof buf);
  // Nothing to read just now, or a signal came first: neither ends the pipe, so the reader stays
  // open for the next wake-up.
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got > 0) {
    r.pending.append(buf, static_cast<size_t>(got));
    // `nl` is assigned before the length is tested, so the body works with the position found in
    // what is pending now. Text without a newline stays pending while it is shorter than
    // kInitlogLineMax; one read may also complete several lines, and each is logged in turn.
    for (size_t nl; (nl = r.pending.find('\n')) != std::string::npos || r.pending.size() >= kInitlogLineMax;) {
      // A line past the limit is logged in pieces rather than held back.
      flush(nl != std::string::npos && nl < kInitlogLineMax ? nl : kInitlogLineMax);
    }
    return;
  }
  // The end, or an error that ends it.
  if (got < 0) log::Warnf("[{} initlog] reader stopped: {}", r.label, std::strerror(errno));
  // A last line without a newline is still logged, which matters for an agent that dies in the
  // middle of a message.
  if (!r.pending.empty()) flush(r.pending.size());
  r.watch.Cancel();
  (void)r.pipe->Close();
  // `r` refers into this entry, so erasing comes last: nothing may use `r` after it.
  open_.erase(found);
}

// mu_ guards the map only and is released on return; the caller locks the mutex it gets. Each
// mutex sits behind a unique_ptr and its slot is not erased, so the reference stays valid for as
// long as the ProgramLocks exists.
std::mutex& ProgramLocks::ForName(const std::string& name) {
  std::lock_guard lock(mu_);
  auto& slot = byName_[name];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

core::Result<std::string> DownloadURL(const std::string& cdnURI, const std::string& path) {
  auto url = xnet::ParseURL(cdnURI + path);
  if (!url) return core::Fail(url.error());
  // One left-to-right pass, as a plain replacement does: "///" gives "//".
  const std::string& raw = url->path;
  std::string clean;
  // The second slash of a pair is skipped without being compared with what follows, so four
  // slashes become two, not one.
  for (size_t i = 0; i < raw.size(); ++i) {
    clean.push_back(raw[i]);
    if (raw[i] == '/' && i + 1 < raw.size() && raw[i + 1] == '/') ++i;
  }
  return fmt::format("{}://{}{}", url->scheme, url->host, clean);
}

// For directory "/var/dl", name "agent" and a sum starting "ab12cd34" this gives
// "/var/dl/agent.ab12cd", with or without a slash at the end of the directory. CleanupDownloadDir
// depends on this form, so the two must change together.
std::string CacheFilePath(const std::string& downloadDir, const std::string& name, const std::string& sum) {
  std::string file = fmt::format("{}.{}", name, sum.substr(0, 6));
  if (downloadDir.empty()) return file;
  return downloadDir.back() == '/' ? downloadDir + file : downloadDir + "/" + file;
}

void CleanupDownloadDir(const config::ProgramConfig& cfg, const std::vector<std::string>& names,
                        const std::vector<std::string>& keep, const provider::file::Table& files) {
  const std::string dir = cfg.DownloadDir();
  struct stat st {};
  if (dir.empty() || ::lstat(dir.c_str(), &st) != 0) return;  // nothing downloaded yet
  // Removing by name in a directory another user controls, or through a
  // link they planted, would delete whatever they point us at as root.
  if (auto safe = files.PrivateDir(dir, 0700); !safe) {
    log::Warnf("not cleaning up downloads directory: {}", safe.error().Message());
    return;
  }
  auto opened = files.Open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, 0);
  if (!opened) {
    log::Warnf("not cleaning up downloads directory: {}", opened.error().Message());
    return;
  }
  log::Print("cleaning up downloads directory");
  auto entries = (*opened)->Readdirnames();
  if (entries) {
    for (const auto& entry : *entries) {
      // The text before the first dot is taken as the program name: "agent.ab12cd" has its dot at
      // 5 and belongs to "agent". Entries with no dot, or starting with one, are left alone.
      // `names` is compared with that part, but `keep` with the whole entry, so it must hold file
      // names without a directory.
      size_t dot = entry.find('.');
      if (dot == std::string::npos || dot == 0) continue;
      if (std::find(names.begin(), names.end(), entry.substr(0, dot)) == names.end()) continue;
      if (std::find(keep.begin(), keep.end(), entry) != keep.end()) continue;
      (void)files.RemoveIn(**opened, entry);
    }
  }
  (void)(*opened)->Close();
}

namespace {

using provider::file::FilePtr;

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class program final : public Program {
 public:
  // Members are initialised in the order they are declared: exe_ is built from name_, and cache_
  // is handed name_, hashes_, cfg_, t_ and locks_, so those have to stay declared before it.
  program(std::string name, const checksum::HashFactory& hashes, config::ProgramConfig& cfg, ProgramTables tables,
          ProgramRuntime runtime)
      : name_(std::move(name)),
        exe_(joinPath(cfg.AgentInstallDir(), name_)),
        cfg_(cfg),
        hashes_(hashes),
        t_(std::move(tables)),
        processes_(runtime.processes),
        locks_(runtime.locks),
        initLogs_(runtime.initLogs),
        cache_(name_, hashes_, cfg_, t_, locks_) {
    // When the executable is missing or cannot be digested, sum_ stays empty. NeedsRelease then
    // sees a difference from any wanted sum, and backup() has nothing to keep.
    auto hash = hashes_.NewHash();
    if (auto installed = t_.file.Sum(exe_, *hash)) sum_ = digest::Hex(*installed);
  }

  const std::string& Name() const override { return name_; }
  const std::string& FilePath() const override { return exe_; }

  std::string CDNPath() override {
    std::lock_guard lock(stateMu_);
    return cdnPath_;
  }

  std::string Sum() override {
    std::lock_guard lock(stateMu_);
    return sum_;
  }

  std::string Version() override {
    std::lock_guard lock(stateMu_);
    return version_;
  }

  // The first path recorded here stays: a later call only warns. NeedsRelease and Commit do
  // overwrite it, as they record the path together with its version.
  void FixCDNPath(const std::string& path) override {
    std::lock_guard lock(stateMu_);
    if (!cdnPath_.empty()) {
      log::Warnf("cdnPath non-blank for {}", name_);
      return;
    }
    cdnPath_ = path;
    log::Debugf("set {} cdnPath to {}", name_, path);
  }

  core::Result<bool> NeedsRelease(const ReleaseSpec& want) override;
  core::Result<std::string> Retrieve(const ReleaseSpec& want) override;
  core::Result<std::unique_ptr<Installation>> Install(const std::string& located, const ReleaseSpec& want) override;

  core::Result<ProcessPtr> Run(const std::vector<std::string>& args, provider::env::EnvironPtr env,
                               const FilePtr& lockFile) override;

 private:
  struct installed {
    std::string version, sum, cdnPath;
  };
  // Copies all three fields under one lock, so they belong together. Calling Version(), Sum() and
  // CDNPath() in turn could mix two releases if a Commit came in between.
  installed current() {
    std::lock_guard lock(stateMu_);
    return {version_, sum_, cdnPath_};
  }

  // The size of the installed executable, which an installation moves to
  // the cache as its backup.
  std::uint64_t installedBytes() {
    // O_PATH is enough for Stat and needs no read permission on the file. A file that cannot be
    // opened or examined counts as 0 bytes.
    auto f = t_.file.Open(exe_, O_PATH, 0, 0);
    if (!f) return 0;
    auto st = (*f)->Stat();
    (void)(*f)->Close();
    return st ? static_cast<std::uint64_t>(st->st_size) : 0;
  }

  core::Status checkAttributes();
  // The digest of the installed executable, read through a descriptor
  // opened without following a link; nullopt with the reason in
  // `untrusted` when the file is not one only we could have written.
  std::optional<std::string> installedDigest(std::string& untrusted);
  core::Status checkExe();
  // Returns the backup path, or "" when the installed executable could not
  // be (or need not be) kept.
  std::string backup(const std::string& installedSum, const std::string& newSum);
  std::optional<core::Error> install(const std::string& located, const std::string& version, const std::string& sum);
  // False when the previous executable could not be put back.
  bool rollBack(bool installedNew, const std::string& located, const std::string& backupPath);

  const std::string name_;
  const std::string exe_;
  config::ProgramConfig& cfg_;
  const checksum::HashFactory& hashes_;
  const ProgramTables t_;
  Processes& processes_;
  ProgramLocks& locks_;
  InitLogs& initLogs_;
  ReleaseCache cache_;

  // Held while installing and while starting a process (after the name's
  // lock): no process starts from a half-installed executable.
  std::mutex mu_;
  // Guards the fields below only, never held while waiting: readers must
  // not wait for an installation that waits for its coordinator.
  std::mutex stateMu_;
  std::string sum_, version_, cdnPath_;

  friend class installation;
};

// The program's locks are held for the life of the installation.
class installation final : public Installation {
 public:
  installation(program& prg, std::unique_lock<std::mutex> nameLock, std::unique_lock<std::mutex> installing,
               std::string located, std::string backupPath, ReleaseSpec want)
      : prg_(prg),
        nameLock_(std::move(nameLock)),
        installing_(std::move(installing)),
        located_(std::move(located)),
        backupPath_(std::move(backupPath)),
        want_(std::move(want)) {}
  ~installation() override {
    // The body of the destructor runs before the members are destroyed, so the old executable is
    // put back while both locks are still held. They are then released in reverse order, mu_
    // before the name's lock.
    if (!kept_) (void)prg_.rollBack(true, located_, backupPath_);
  }
  void Commit() override {
    kept_ = true;
    log::Printf("updated {} to {} ({})", prg_.name_, want_.version, want_.sum);
    // The three fields change together, and only once the release is kept. Until then readers see
    // the previous release, and after a rollback the record still describes it.
    std::lock_guard lock(prg_.stateMu_);
    prg_.version_ = want_.version;
    prg_.sum_ = want_.sum;
    prg_.cdnPath_ = want_.cdnPath;
  }

 private:
  program& prg_;
  std::unique_lock<std::mutex> nameLock_, installing_;
  const std::string located_, backupPath_;
  const ReleaseSpec want_;
  bool kept_ = false;
};

core::Result<bool> program::NeedsRelease(const ReleaseSpec& want) {
  if (want.sum.empty())
    return core::Fail(fmt::format("SetRelease called with empty sum for {} version {}", name_, want.version));
  if (exe_.empty()) {
    return core::Fail(
        fmt::format("SetRelease called with an empty filename for {} version {} ({})", name_, want.version, want.sum));
  }
  if (want.cdnPath.empty()) {
    return core::Fail(
        fmt::format("SetRelease called with an empty cdnPath for {} version {} ({})", name_, want.version, want.sum));
  }
  log::Debugf("requires {} version {} ({})", name_, want.version, want.sum);
  std::lock_guard lock(stateMu_);
  // With upgrades turned off, a differing checksum is answered with false as well, so SetRelease
  // stops there without downloading.
  if (sum_ != want.sum && !cfg_.NoUpgrades()) return true;
  version_ = want.version;
  cdnPath_ = want.cdnPath;
  return false;
}

core::Result<std::string> program::Retrieve(const ReleaseSpec& want) {
  // The name's lock is held for the whole search or download, so a Run or Install for the same
  // name waits for it.
  std::lock_guard nameLock(locks_.ForName(name_));
  auto located = cache_.Locate(want.version, want.sum, want.cdnPath, {installedBytes(), cfg_.AgentInstallDir()});
  if (!located) log::Warnf("program {} unable to proceed", name_);
  return located;
}

core::Result<std::unique_ptr<Installation>> program::Install(const std::string& located, const ReleaseSpec& want) {
  std::unique_lock nameLock(locks_.ForName(name_));
  std::unique_lock installing(mu_);
  // The backup is filed under the recorded checksum, and it has to be made before install(), whose
  // last step replaces exe_.
  const std::string backupPath = backup(Sum(), want.sum);
  if (auto failed = install(located, want.version, want.sum)) {
    // The move into place is the last step of install(), so after a failure exe_ does not hold the
    // new release and there is nothing to return to the cache: hence false.
    if (!rollBack(false, located, backupPath)) {
      return core::Fail(ErrRestore.Retold(
          fmt::format("{}; the previous executable of {} could not be put back", failed->Message(), name_)));
    }
    return core::Fail(ErrInstall.Retold(failed->Message()));
  }
  // Both locks move into the returned object and stay held after Install returns. Until it is
  // dropped, Retrieve, Install and Run for this program wait, so the thread holding it must not
  // call them.
  return std::unique_ptr<Installation>(
      std::make_unique<installation>(*this, std::move(nameLock), std::move(installing), located, backupPath, want));
}

std::string program::backup(const std::string& installedSum, const std::string& newSum) {
  if (installedSum.empty()) return "";
  if (auto present = t_.file.Open(exe_, O_PATH, 0, 0); !present) {
    return "";
  } else {
    (void)(*present)->Close();
  }
  const std::string backupPath = CacheFilePath(cfg_.DownloadDir(), name_, installedSum);
  (void)t_.file.Remove(backupPath);
  // After a move exe_ is gone until install() fills it; after the fallback copy the old file is
  // still there and install() moves the new one over it. In both cases the backup ends up with
  // mode 0600, so rollBack has to make it executable again.
  if (auto moved = t_.file.Move(exe_, backupPath); !moved) {
    if (auto copied = t_.file.Copy(exe_, backupPath); !copied) {
      log::Warnf("backup failed for {} ({}): move[{}] copy[{}]", name_, newSum, moved.error().Message(),
                 copied.error().Message());
      (void)t_.file.Remove(backupPath);
      return "";
    }
    log::Debugf("move failed for {} ({}): {}; copy succeeded", name_, newSum, moved.error().Message());
  }
  (void)t_.file.Chmod(backupPath, 0600);
  return backupPath;
}

// Returns nullopt on success and the reason on failure. Each failure removes `located`, so the
// caller must not use that path again.
std::optional<core::Error> program::install(const std::string& located, const std::string& version,
                                            const std::string& sum) {
  // Executables run as the daemon's account: their directory must be one
  // nobody else can change.
  if (auto safe = t_.file.PrivateDir(cfg_.AgentInstallDir(), 0755); !safe) {
    log::Warnf("error installing {} version {} ({}): {}", name_, version, sum, safe.error().Message());
    (void)t_.file.Remove(located);
    return safe.error();
  }
  // The mode is set before the move, so the file is already executable when it appears under exe_.
  if (auto mode = t_.file.Chmod(located, 0700); !mode) {
    log::Warnf("error setting file mode for {}: {}", located, mode.error().Message());
    (void)t_.file.Remove(located);
    return mode.error();
  }
  if (auto moved = t_.file.Move(located, exe_); !moved) {
    log::Warnf("error installing {} version {} ({}): {}", name_, version, sum, moved.error().Message());
    (void)t_.file.Remove(located);
    return moved.error();
  }
  return std::nullopt;
}

bool program::rollBack(bool installedNew, const std::string& located, const std::string& backupPath) {
  if (installedNew) {
    // The new release returns to the path it came from, so a later attempt may find it there. This
    // comes before the restore, which would otherwise overwrite it.
    if (t_.file.Move(exe_, located)) (void)t_.file.Chmod(located, 0600);
  }
  if (backupPath.empty()) {
    (void)t_.file.Remove(exe_);
    return true;
  }
  if (auto restored = t_.file.Move(backupPath, exe_); !restored) {
    // exe_ may still hold the release being abandoned, so it is removed too. sum_ still names the
    // previous release, and the next Run finds no executable and has checkExe fetch that one.
    log::Warnf("failed to restore binary for {} from {}", name_, backupPath);
    (void)t_.file.Remove(exe_);
    (void)t_.file.Remove(backupPath);
    return false;
  }
  if (auto mode = t_.file.Chmod(exe_, 0700); !mode) {
    log::Warnf("error restoring file mode for {}", name_);
    (void)t_.file.Remove(exe_);
    return false;
  }
  return true;
}

core::Status program::checkAttributes() {
  installed now = current();
  // version_ is set only by NeedsRelease and Commit, so Run fails here until one of them has
  // recorded a release, even if the constructor could digest the file. The rest of the method only
  // gathers details for the message.
  if (!now.sum.empty() && !now.version.empty()) return core::Ok();
  std::string text = fmt::format("version ({}) and/or checksum ({}) missing for {}; noUpgrades={}",
                                 core::Quote(now.version), core::Quote(now.sum), core::Quote(exe_), cfg_.NoUpgrades());
  auto f = t_.file.Open(exe_, O_PATH, 0, 0);
  core::Result<struct stat> st = f ? (*f)->Stat() : core::Result<struct stat>(core::Fail(f.error()));
  if (f) (void)(*f)->Close();
  if (!st) {
    return core::Fail(fmt::format("{}; Stat() failed: {}", text,
                                  core::Error::FromErrno("stat " + exe_, st.error().Errno()).Message()));
  }
  return core::Fail(fmt::format("{} size={} exeMode={}", text, st->st_size,
                                core::Quote(provider::file::ModeText(st->st_mode & 07777))));
}

std::optional<std::string> program::installedDigest(std::string& untrusted) {
  auto f = t_.file.Open(exe_, O_RDONLY | O_NOFOLLOW, 0, 0);
  if (!f) {
    // Missing is no reason to warn: it is installed from the cache.
    if (f.error().Errno() == ELOOP) untrusted = "a symbolic link";
    else if (f.error().Errno() != ENOENT) untrusted = f.error().Message();
    return std::nullopt;
  }
  auto close = [&] { (void)(*f)->Close(); };
  // The descriptor is examined, not the name, so the owner and mode checked belong to the very
  // file digested below.
  auto st = (*f)->Stat();
  if (!st || !S_ISREG(st->st_mode)) {
    untrusted = "not a regular file";
  } else if (st->st_uid != 0 && st->st_uid != ::geteuid()) {
    untrusted = fmt::format("owned by uid {}", st->st_uid);
  } else if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    untrusted = fmt::format("writable by group or others (mode {})", provider::file::ModeText(st->st_mode));
  }
  // An empty `untrusted` means that the checks passed, so the caller has to pass in an empty
  // string.
  if (!untrusted.empty()) {
    close();
    return std::nullopt;
  }
  auto hash = hashes_.NewHash();
  char buf[65536];
  while (true) {
    auto got = (*f)->Read(buf, sizeof buf);
    if (!got) {
      untrusted = got.error().Message();
      close();
      return std::nullopt;
    }
    if (*got == 0) break;
    hash->Update(buf, *got);
  }
  close();
  return digest::Hex(hash->Sum());
}

core::Status program::checkExe() {
  // The executable is digested here and started by its name a moment
  // later: nobody but us may be able to change what that name refers to
  // in between, so its directory is checked before every start, not only
  // when a release is installed.
  if (auto safe = t_.file.PrivateDir(cfg_.AgentInstallDir(), 0755); !safe) {
    return core::Fail(fmt::format("error starting {}: {}", name_, safe.error().Message()));
  }
  installed now = current();
  std::string untrusted;
  // Only a matching digest returns early. A different, untrusted or missing executable falls
  // through to the reinstall below; a missing one does so without a warning.
  if (auto digest = installedDigest(untrusted)) {
    if (*digest == now.sum) return core::Ok();
    log::Warnf("wrong signature for {}: {} wanted: {}", name_, *digest, now.sum);
  } else if (!untrusted.empty()) {
    log::Warnf("installed {} not trusted, installing it again: {}", name_, untrusted);
  }
  // No backup is made, since whatever is at exe_ is not the recorded release. The record needs no
  // change either: the file put in place is the one it already describes.
  auto located = cache_.Locate(now.version, now.sum, now.cdnPath, {installedBytes(), cfg_.AgentInstallDir()});
  if (!located) return core::Fail(located.error());
  if (auto mode = t_.file.Chmod(*located, 0700); !mode) {
    return core::Fail(fmt::format("error setting file mode for {}: {}", *located, mode.error().Message()));
  }
  if (auto moved = t_.file.Move(*located, exe_); !moved) {
    (void)t_.file.Chmod(*located, 0600);
    return core::Fail(fmt::format("error installing {} version {}: {}", name_, now.version, moved.error().Message()));
  }
  return core::Ok();
}

core::Result<ProcessPtr> program::Run(const std::vector<std::string>& args, provider::env::EnvironPtr env,
                                      const FilePtr& lockFile) {
  if (auto ok = checkAttributes(); !ok) return core::Fail(ok.error());
  std::unique_lock nameLock(locks_.ForName(name_));
  std::lock_guard starting(mu_);
  if (auto ok = checkExe(); !ok) return core::Fail(ok.error());
  // mu_ stays locked until the process has been started. Install takes it too, so this program's
  // executable cannot be replaced between the check and the start, while others waiting for the
  // name's lock may go on.
  nameLock.unlock();

  auto null = t_.file.Open("/dev/null", O_RDONLY, 0, 0);
  if (!null) return core::Fail(null.error());
  auto pipe = t_.file.Pipe();
  if (!pipe) {
    (void)(*null)->Close();
    return core::Fail(fmt::format("can't create initlog pipe: {}", pipe.error().Message()));
  }
  auto [readEnd, writeEnd] = *pipe;
  // The label is the file name of the lock file: a lock file "/run/agent.lock" gives lines
  // starting "[agent.lock initlog]". `lockFile` must therefore not be null.
  initLogs_.Add(readEnd, baseName(lockFile->Name()));

  env->Set("__TQ_SUPERVISOR", "streams:1");
  std::vector<std::string> argv{name_};
  argv.insert(argv.end(), args.begin(), args.end());
  // Our copies are closed whether or not the start succeeded. The write end matters most: while we
  // held it open, the reader would not see the end of the pipe after the agent exits. After a
  // failed start, closing it ends the reader at once.
  auto started = processes_.StartProcess(exe_, argv, ProcAttr{"", env, {*null, *null, writeEnd, lockFile}});
  (void)(*null)->Close();
  (void)writeEnd->Close();
  return started;
}

}  // namespace

core::Result<bool> Program::SetRelease(const ReleaseSpec& want) {
  auto needed = NeedsRelease(want);
  // An error and a plain false both go back unchanged; only true goes on to the download.
  if (!needed || !*needed) return needed;
  auto located = Retrieve(want);
  if (!located) return core::Fail(located.error());
  // The installation lives until this function returns, and its locks with it. Without the Commit
  // below, leaving the function would put the previous executable back.
  auto installed = Install(*located, want);
  if (!installed) return core::Fail(installed.error());
  (*installed)->Commit();
  return true;
}

ProgramPtr NewProgram(std::string name, const checksum::HashFactory& hashes, config::ProgramConfig& cfg,
                      ProgramTables tables, ProgramRuntime runtime) {
  return std::make_shared<program>(std::move(name), hashes, cfg, std::move(tables), runtime);
}

}  // namespace tq::warden::supervisor
