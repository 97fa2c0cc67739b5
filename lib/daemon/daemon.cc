#include "lib/daemon/daemon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <algorithm>

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/core/unique_fd.h"
#include "lib/daemon/handover.h"
#include "lib/daemon/ops.h"

namespace tq::daemon {

namespace {

std::atomic<int> rememberedStage{-1};

[[noreturn]] void endProcess(const DaemonOps& ops, int status) {
  ops.Exit(status);
  // Exit must not return; should a replacement do so, the stage still ends.
  std::_Exit(status);
}

// Written straight to descriptor 2: in stages 1 and 2 that is /dev/null or
// the capture pipe, and nothing else of the program is set up to report.
[[noreturn]] void die(const DaemonOps& ops, std::string_view message) {
  std::string line = fmt::format("{}\n", message);
  ssize_t unused = write(STDERR_FILENO, line.data(), line.size());
  (void)unused;
  endProcess(ops, 1);
}

struct PipePair {
  core::UniqueFd read;
  core::UniqueFd write;
};

core::Result<PipePair> makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return core::Fail(core::Error::FromErrno("pipe", errno));
  return PipePair{core::UniqueFd(fds[0]), core::UniqueFd(fds[1])};
}

// Starts the next stage with `table` as its descriptors and ends this process;
// returns only with the error that prevented it.
core::Status moveSecretsToEnvironment(const DaemonOps& ops, const DetachSpec& attr, std::vector<std::string>& args) {
  std::vector<std::string> kept;
  std::vector<std::string> moved;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string_view flag = arg;
    if (i == 0 || !flag.starts_with('-')) {
      kept.push_back(arg);
      continue;
    }
    flag.remove_prefix(flag.starts_with("--") ? 2 : 1);
    auto secret = std::find_if(attr.secretOptions.begin(), attr.secretOptions.end(), [&](const auto& option) {
      return flag == option.first || flag.starts_with(option.first + "=");
    });
    if (secret == attr.secretOptions.end()) {
      kept.push_back(arg);
      continue;
    }
    std::string value;
    if (flag.size() > secret->first.size()) {
      value = std::string(flag.substr(secret->first.size() + 1));
    } else if (i + 1 < args.size()) {
      value = args[++i];
    }
    if (auto set = ops.Setenv(secret->second, value); !set)
      return core::Fail(fmt::format("can't set {}: {}", secret->second, set.error().Message()));
    moved.push_back(secret->first);
  }
  args = std::move(kept);
  // Only added to: a later stage, whose arguments hold no secret any more,
  // keeps what an earlier one recorded.
  if (!attr.movedOptionsVariable.empty() && !moved.empty()) {
    const std::string before = ops.Getenv(attr.movedOptionsVariable).value_or("");
    if (!before.empty()) moved.insert(moved.begin(), before);
    if (auto set = ops.Setenv(attr.movedOptionsVariable, core::Join(moved, ",")); !set)
      return core::Fail(fmt::format("can't set {}: {}", attr.movedOptionsVariable, set.error().Message()));
  }
  return core::Ok();
}

core::Error reexecute(const DaemonOps& ops, const DetachSpec& attr, const StageValue& current, std::vector<int> table) {
  auto exe = ops.Executable();
  if (!exe) return core::Error(fmt::format("can't determine full path to executable: {}", exe.error().Message()));
  if (exe->empty()) return core::Error("can't determine full path to executable");
  auto args = ops.Args();
  if (!args) return core::Error(fmt::format("can't determine arguments: {}", args.error().Message()));
  if (auto moved = moveSecretsToEnvironment(ops, attr, *args); !moved) return moved.error();

  // This stage holds copies of both ends only until it exits; from then on
  // the daemon is the only writer and the only reader of each pipe.
  std::optional<PipePair> out, err;
  if (current.stage == 1 && attr.captureOutput) {
    auto o = makePipe();
    if (!o) return o.error();
    auto e = makePipe();
    if (!e) return e.error();
    out.emplace(std::move(*o));
    err.emplace(std::move(*e));
    table[STDOUT_FILENO] = out->write.Get();
    table[STDERR_FILENO] = err->write.Get();
    table.push_back(out->read.Get());
    table.push_back(err->read.Get());
  }

  if (auto advanced = AdvanceStage(ops, current); !advanced) return advanced.error();

  SpawnRequest request;
  request.path = *exe;
  request.args.push_back(!attr.programName.empty() ? attr.programName : !args->empty() ? args->front() : *exe);
  if (args->size() > 1) request.args.insert(request.args.end(), args->begin() + 1, args->end());
  request.fds = std::move(table);
  // Only the first re-execution leaves the caller's session: the second one
  // then runs as a non-leader that can never acquire a controlling terminal.
  request.newSession = current.stage == 0;
  auto pid = ops.Spawn(request);
  if (!pid) return core::Error(fmt::format("can't create process {}: {}", *exe, pid.error().Message()));
  endProcess(ops, 0);
}

core::Result<DetachedOutputs> stageZero(const DaemonOps& ops, DetachSpec& attr, const StageValue& current) {
  struct Saved {
    std::string var;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  auto fail = [&](core::Error error) -> core::Result<DetachedOutputs> {
    for (const auto& s : saved) {
      (void)(s.value ? ops.Setenv(s.var, *s.value) : ops.Unsetenv(s.var));
    }
    (void)ResetStage(ops, current);
    return core::Fail(std::move(error));
  };

  core::UniqueFd devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull.Get() < 0) return fail(core::Error::FromErrno("open /dev/null", errno));

  std::vector<int> table(3, devNull.Get());
  for (size_t i = 0; i < attr.files.size(); ++i) {
    int fd = static_cast<int>(3 + i);
    std::string var = FdVar(fd);
    std::optional<std::string> before = ops.Getenv(var);
    auto set = ops.Setenv(var, FdVarValue(attr.files[i].name, before.value_or("")));
    if (!set) die(ops, fmt::format("can't set {}: {}", var, set.error().Message()));
    saved.push_back({var, before});
    table.push_back(attr.files[i].fd);
  }
  return fail(reexecute(ops, attr, current, std::move(table)));
}

// Takes over the handed-on descriptors 3, 4, … in stages 1 and 2 and returns
// the previous values of their variables.
std::vector<std::string> takeOverFiles(const DaemonOps& ops, DetachSpec& attr) {
  std::vector<std::string> previous;
  for (size_t i = 0; i < attr.files.size(); ++i) {
    int fd = static_cast<int>(3 + i);
    std::string var = FdVar(fd);
    auto handover = ParseFdVar(var, ops.Getenv(var).value_or(""));
    if (!handover) die(ops, handover.error().Message());
    // Ours only: programs the daemon starts must not inherit it.
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
      die(ops, core::Error::FromErrno(fmt::format("can't take over descriptor {}", fd), errno).Message());
    }
    attr.files[i] = OpenFile{fd, handover->name};
    previous.push_back(std::move(handover->previous));
  }
  return previous;
}

OpenFile reader(const DaemonOps& ops, int fd, const char* name) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    die(ops, core::Error::FromErrno(fmt::format("can't take over {} reader {}", name, fd), errno).Message());
  }
  return OpenFile{fd, name};
}

DetachedOutputs stageTwo(const DaemonOps& ops, DetachSpec& attr, const StageValue& current,
                         const std::vector<std::string>& previous) {
  if (chdir("/") != 0) die(ops, core::Error::FromErrno("chdir /", errno).Message());
  // Files and directories are made with explicit modes; this keeps a
  // mistake, here or in a child, from making one writable by others.
  umask(022);
  if (!ResetStage(ops, current)) die(ops, fmt::format("can't reset {}", kStageVar));
  for (size_t i = 0; i < previous.size(); ++i) {
    std::string var = FdVar(static_cast<int>(3 + i));
    if (!RestoreVar(ops, var, previous[i])) die(ops, fmt::format("can't reset {}", var));
  }
  rememberedStage.store(2);

  DetachedOutputs outputs;
  if (attr.captureOutput) {
    int n = static_cast<int>(attr.files.size());
    outputs.stdoutReader = reader(ops, 3 + n, "stdout");
    outputs.stderrReader = reader(ops, 4 + n, "stderr");
  }
  return outputs;
}

}  // namespace

int Stage(const DaemonOps& ops) {
  int stage = rememberedStage.load();
  if (stage >= 0) return stage;
  stage = ParseStage(ops.Getenv(std::string(kStageVar)).value_or("")).stage;
  int unknown = -1;
  rememberedStage.compare_exchange_strong(unknown, stage);
  return rememberedStage.load();
}

core::Result<DetachedOutputs> MakeDaemon(DetachSpec& attr, const DaemonOps& ops) {
  const StageValue current = ParseStage(ops.Getenv(std::string(kStageVar)).value_or(""));
  if (current.stage == 0) return stageZero(ops, attr, current);

  std::vector<std::string> previous = takeOverFiles(ops, attr);
  if (current.stage == 1) {
    std::vector<int> table{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    for (const auto& file : attr.files) table.push_back(file.fd);
    die(ops, reexecute(ops, attr, current, std::move(table)).Message());
  }
  return stageTwo(ops, attr, current, previous);
}

}  // namespace tq::daemon
