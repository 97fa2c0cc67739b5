// fetchlog <bytes> [<id>]: the last <bytes> bytes of an agent's log file,
// compressed, to the API under the log id.
//
// The directory comes from what the agent reports and the file is read as
// root: only a file that root or this program's account wrote, found in a
// directory no other user can rearrange (or a sticky one of root's, where
// they cannot replace our entries), is sent. Anything else is refused, so
// that nobody can plant a link to a root-only file and have it uploaded.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/log/log.h"
#include "warden/command/handlers.h"

namespace tq::warden::command {
namespace {

constexpr const char* kName = "fetchlog";
constexpr size_t kReadChunk = 64 * 1024;

// The directory the agent writes its log to: this program's own option for
// itself, else what the agent last reported, else this program's.
core::Result<std::string> logDir(const Context& ctx, std::uint64_t host, const std::string& agent) {
  if (agent == ctx.cfg.AppName()) return ctx.cfg.LogDir();
  auto current = ctx.agents.GetCurrentConfig(host, agent);
  if (!current.ok())
    return core::Fail(fmt::format("can't get config for {}({}): {}", agent, host, current.result.error().Message()));
  if (auto dir = current.result->find("log-dir"); dir != current.result->end()) return dir->second;
  return ctx.cfg.LogDir();
}

std::string joinPath(std::string dir, const std::string& name) {
  if (dir.empty()) return name;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.back() != '/') dir += '/';
  return dir + name;
}

// Up to `limit` bytes from the file's position on.
core::Result<std::string> readRest(provider::file::File& file, std::uint64_t limit) {
  std::string text;
  std::string chunk(kReadChunk, '\0');
  while (text.size() < limit) {
    const auto want = static_cast<size_t>(std::min<std::uint64_t>(chunk.size(), limit - text.size()));
    auto got = file.Read(chunk.data(), want);
    if (!got) return core::Fail(got.error());
    if (*got == 0) break;
    text.append(chunk.data(), *got);
  }
  return text;
}

struct closer {
  provider::file::File& f;
  ~closer() { (void)f.Close(); }
};

bool trustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

core::Status checkLogDir(provider::file::File& directory, const std::string& dir) {
  auto st = directory.Stat();
  if (!st) return core::Fail(fmt::format("can't examine log directory: {}", st.error().Message()));
  if (!trustedOwner(st->st_uid)) {
    return core::Fail(fmt::format("refusing log directory {}: owned by uid {}, neither root nor this program's account",
                                  dir, st->st_uid));
  }
  if ((st->st_mode & (S_IWGRP | S_IWOTH)) == 0) return core::Ok();
  if ((st->st_mode & S_ISVTX) != 0 && st->st_uid == 0) return core::Ok();
  return core::Fail(
      fmt::format("refusing log directory {}: writable by group or others (mode {}) and not a sticky "
                  "directory owned by root",
                  dir, provider::file::ModeText(st->st_mode)));
}

}  // namespace

core::Status FetchLog(const Context& ctx, std::uint64_t host, const std::string& agent,
                      const std::vector<std::string>& args, supervisor::Supervisor& sup) {
  if (args.empty() || args.size() > 2)
    return core::Fail(fmt::format("invalid number of arguments ({}) for {}", args.size(), kName));
  auto bytes = ParseDecimalUint64(args[0]);
  if (!bytes) return core::Fail(fmt::format("invalid number of bytes for {}: {}", kName, args[0]));
  std::uint64_t logID = 0;
  if (args.size() == 2) {
    auto id = ParseDecimalUint64(args[1]);
    if (!id) return core::Fail(fmt::format("invalid id for {}: {}", kName, args[1]));
    logID = *id;
  }
  // The name becomes part of a path: it must stay one name in the directory.
  if (agent.empty() || agent.find('/') != std::string::npos || agent.find('\0') != std::string::npos)
    return core::Fail(fmt::format("invalid agent for {}: {}", kName, core::Quote(agent)));

  auto dir = logDir(ctx, host, agent);
  if (!dir) return core::Fail(dir.error());
  const std::string base = sup.IsOsAgent(agent) ? agent : fmt::format("{}_{}", agent, host);
  const std::string path = joinPath(*dir, base + ".log");

  auto directory = ctx.tables.file.Open(*dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, 0);
  if (!directory) {
    // Named by the file asked for: a missing directory is a missing log.
    const int err = directory.error().Errno();
    if (err == 0) return core::Fail(directory.error());
    return core::Fail(core::Error(fmt::format("error opening {}: {}", path, std::strerror(err)), err));
  }
  closer closeDir{**directory};
  if (auto safe = checkLogDir(**directory, *dir); !safe) return safe;

  // Not blocking: a FIFO in the log file's place must not hold up every
  // later command; it is refused below.
  auto opened = ctx.tables.file.OpenIn(**directory, base + ".log", O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!opened) {
    if (opened.error().Errno() == ELOOP) return core::Fail(fmt::format("refusing log file {}: a symbolic link", path));
    return core::Fail(opened.error());
  }
  provider::file::FilePtr file = *opened;
  closer closeOnExit{*file};

  auto st = file->Stat();
  if (!st) return core::Fail(fmt::format("can't get log file size: {}", st.error().Message()));
  // A device or pipe has no end to read to.
  if (!S_ISREG(st->st_mode)) return core::Fail(provider::file::ErrOnlyRegularFiles);
  if (!trustedOwner(st->st_uid)) {
    return core::Fail(fmt::format("refusing log file {}: owned by uid {}, neither root nor this program's account",
                                  path, st->st_uid));
  }
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st->st_size, 0));

  // A fresh file is at its start, where a failed seek leaves it.
  std::uint64_t start = *bytes >= size ? 0 : size - *bytes;
  if (auto moved = file->Seek(static_cast<off_t>(start), SEEK_SET); !moved) {
    log::Warnf("can't seek to {} ({}); retrying from origin", *bytes, moved.error().Message());
    start = 0;
  }
  // What the file held when asked: a log that grows meanwhile is not chased.
  const std::uint64_t limit = size - start;

  log::Printf("sending log for {}({}); {} bytes; id {}", agent, host, *bytes, logID);
  auto text = readRest(*file, limit);
  if (!text) return core::Fail(fmt::format("unable to send log: {}", text.error().Message()));
  auto sent = ctx.agents.SendLog(host, agent, logID, *text);
  if (!sent.ok()) return core::Fail(fmt::format("unable to send log: {}", sent.result.error().Message()));
  return core::Ok();
}

}  // namespace tq::warden::command
