#include "warden/prochelper/prochelper.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/inventory/bindings.h"
#include "lib/inventory/inventory.h"
#include "lib/log/log.h"
#include "lib/log/stream.h"
#include "lib/wire/protocol.h"
#include "warden/event/event.h"
#include "warden/provider/file/file.h"

namespace tq::warden::prochelper {
namespace {

namespace file = provider::file;
namespace ps = provider::ps;

// The privilege kind whose holder reads every process's descriptors.
constexpr std::uint8_t kProcessPrivileges = 5;

std::optional<inventory::Bindings> directLookup(int pid, int ppid, const std::string& name, bool sortBinds) {
  return inventory::GetProcessBindings(pid, ppid, name, sortBinds);
}

std::optional<inventory::Bindings> noBindings(int, int, const std::string&, bool) { return std::nullopt; }

// Copies the helper's standard error into the log, one line per line.
void copyLines(const file::FilePtr& reader) {
  std::string pending;
  char buf[4096];
  while (true) {
    auto n = reader->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    pending.append(buf, *n);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      log::Output(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    if (pending.size() >= log::kMaxStreamLine) {
      log::Output(pending);
      pending.clear();
    }
  }
  if (!pending.empty()) log::Output(pending);
}

class tqprocHelper {
 public:
  tqprocHelper(core::Notification ctx, std::string helperBinary, Tables tables)
      : ctx_(std::move(ctx)), helperBinary_(std::move(helperBinary)), tables_(std::move(tables)) {}

  ~tqprocHelper() {
    {
      std::lock_guard lock(mu_);
      for (auto& h : helpers_) h->cancel.Fire();
    }
    // Each watcher reaps its helper and takes the lock once more on the way
    // out, so the lock must be free while they are joined here.
    helpers_.clear();
  }

  std::optional<inventory::Bindings> Lookup(int pid, int ppid, const std::string& name, bool sortBinds) {
    std::lock_guard lock(mu_);
    if (cmd_ == nullptr) {
      if (auto started = init(); !started) {
        log::Warn(started.error().Message());
        return std::nullopt;
      }
    }
    running& helper = *cmd_;
    wire::RecordWriter request(helper.toHelper->OsFile());
    if (auto sent = request.Write(wire::GetProcessBindingsArgs{pid, ppid, name, sortBinds}); !sent) {
      log::Warnf("Process Helper GetProcessBindings encoding failed: {}", sent.error().Message());
      abandon(helper);
      return std::nullopt;
    }
    auto response = wire::RecordReader(helper.fromHelper->OsFile()).Read<wire::GetProcessBindingsResponse>();
    if (!response) {
      log::Warnf("Process Helper GetProcessBindings decoding failed: {}", response.error().Message());
      abandon(helper);
      return std::nullopt;
    }
    // The helper sorted already when asked to; only the normalisation is
    // left to do here.
    auto binds = inventory::sanitizedBinds(std::move(response->Bind), false);
    if (!binds) return std::nullopt;
    return inventory::Bindings{std::move(*binds), std::move(response->Namespace)};
  }

 private:
  // One started helper and the tasks around it. Members are destroyed in
  // reverse order: the tasks are joined before what they use goes away.
  struct running {
    ps::ProcessPtr cmd;
    file::FilePtr toHelper;     // our end of its standard input
    file::FilePtr fromHelper;   // our end of its standard output
    core::Notification cancel;  // fired: the helper is killed
    std::atomic<bool> finished{false};
    rt::Thread canceller;
    rt::Thread stderrCopier;
    rt::Thread watcher;
  };

  // Starts a helper and exchanges versions; under mu_.
  core::Status init() {
    retireFinished();
    if (ctx_.Fired()) return core::Fail("context canceled");

    auto in = tables_.files.Pipe();
    if (!in) return core::Fail(fmt::format("Process Helper StdinPipe failed: {}", in.error().Message()));
    auto out = tables_.files.Pipe();
    if (!out) return core::Fail(fmt::format("Process Helper StdoutPipe failed: {}", out.error().Message()));
    auto err = tables_.files.Pipe();
    if (!err)
      return core::Fail(
          fmt::format("Process Helper exec {} failed: {}", core::Quote(helperBinary_), err.error().Message()));
    ps::ProcAttr attr;
    attr.Files = {in->first, out->second, err->second};
    // The helper holds privileges: it gets nothing of ours it does not need
    // (no token, proxy credentials or AWS keys in its environment, no other
    // descriptor).
    attr.Env = tables_.env.Read({});
    auto cmd = tables_.ps.StartProcess(helperBinary_, {helperBinary_}, attr);
    // From here on only the helper holds its ends: ours would keep our reads
    // from ever seeing it go.
    attr.Files.clear();
    (void)in->first->Close();
    (void)out->second->Close();
    (void)err->second->Close();
    if (!cmd) {
      return core::Fail(
          fmt::format("Process Helper exec {} failed: {}", core::Quote(helperBinary_), cmd.error().Message()));
    }

    auto helper = std::make_unique<running>();
    running* h = helper.get();
    h->cmd = *cmd;
    h->toHelper = in->second;
    h->fromHelper = out->first;
    h->canceller = tables_.threads->Start("helper-cancel", [this, h](std::stop_token) {
      core::WaitAny({&ctx_, &h->cancel});
      (void)h->cmd->Kill(SIGKILL);
    });
    h->stderrCopier =
        tables_.threads->Start("helper-stderr", [reader = err->first](std::stop_token) { copyLines(reader); });

    auto fail = [&](std::string message) -> core::Status {
      h->cancel.Fire();
      (void)h->cmd->Wait();
      return core::Fail(std::move(message));
    };
    if (auto sent = wire::RecordWriter(h->toHelper->OsFile()).Write(wire::GetVersionArgs{}); !sent)
      return fail(fmt::format("Process Helper GetVersion encoding failed: {}", sent.error().Message()));
    auto version = wire::RecordReader(h->fromHelper->OsFile()).Read<wire::GetVersionResponse>();
    if (!version) return fail(fmt::format("Process Helper GetVersion decoding failed: {}", version.error().Message()));
    log::Printf("tq-proc process helper version {} build {}", version->Version, version->BuildVersion);

    h->watcher = tables_.threads->Start("helper-watch", [this, h](std::stop_token) { watch(*h); });
    cmd_ = h;
    helpers_.push_back(std::move(helper));
    return core::Ok();
  }

  // The only task that waits for the helper.
  void watch(running& helper) {
    auto state = helper.cmd->Wait();
    std::string exit = !state ? state.error().Message() : (*state)->Success() ? "<nil>" : (*state)->String();
    {
      std::lock_guard lock(mu_);
      log::Printf("Process Helper finished with exit code: {}", exit);
      if (cmd_ == &helper) cmd_ = nullptr;
    }
    helper.cancel.Fire();
    helper.finished = true;
  }

  // A failed exchange leaves request and response out of step for good, so
  // the helper is killed and the next lookup starts a new one; under mu_.
  void abandon(running& helper) {
    helper.cancel.Fire();
    if (cmd_ == &helper) cmd_ = nullptr;
  }

  // Joins the tasks of helpers whose watcher is done; under mu_ (none of
  // them takes it any more).
  void retireFinished() {
    helpers_.remove_if([](const std::unique_ptr<running>& h) { return h->finished.load(); });
  }

  std::mutex mu_;  // the helper lock: one exchange at a time, and the helper's start and end
  const core::Notification ctx_;
  const std::string helperBinary_;
  const Tables tables_;
  running* cmd_ = nullptr;  // the helper in use, or none
  std::list<std::unique_ptr<running>> helpers_;
};

}  // namespace

core::Status CheckExePermissions(const std::string& path) {
  struct stat st {};
  // The file itself, not what a link points to: a link can be changed by
  // whoever owns it or its directory.
  if (::lstat(path.c_str(), &st) != 0) {
    return core::Fail(fmt::format("Could not stat() file {}: {}", core::Quote(path),
                                  core::Error::FromErrno("stat " + path, errno).Message()));
  }
  if (!S_ISREG(st.st_mode)) return core::Fail(fmt::format("File {} is not a regular file", core::Quote(path)));
  // Only its owner may run it, and whoever owns it can change it.
  if (st.st_uid != ::geteuid()) {
    return core::Fail(
        fmt::format("File {} is owned by uid {} and expected uid {}", core::Quote(path), st.st_uid, ::geteuid()));
  }
  const std::string mode = file::ModeText(st.st_mode & 0777);
  if (mode.size() < kWantedPermissions.size()) {
    return core::Fail(fmt::format("File permissions for {} are {} and length >={} expected", core::Quote(path),
                                  core::Quote(mode), kWantedPermissions.size()));
  }
  const std::string last = mode.substr(mode.size() - kWantedPermissions.size());
  if (last != kWantedPermissions) {
    return core::Fail(fmt::format("File permissions for {} are {} and expected {}", core::Quote(path),
                                  core::Quote(last), core::Quote(kWantedPermissions)));
  }
  return core::Ok();
}

provider::ps::BindingsLookup HelperLookup(core::Notification cancel, const std::string& helperPath,
                                          const Tables& tables) {
  auto helper = std::make_shared<tqprocHelper>(std::move(cancel), helperPath, tables);
  return [helper](int pid, int ppid, const std::string& name, bool sortBinds) {
    return helper->Lookup(pid, ppid, name, sortBinds);
  };
}

provider::ps::BindingsLookup ChooseLookup(core::Notification cancel, const std::string& helperPath,
                                          std::uint64_t osHostId, bool privileged, const Tables& tables,
                                          event::Sender& events, provider::ps::BindingsLookup direct) {
  if (helperPath.empty() || privileged) return direct ? std::move(direct) : directLookup;
  if (auto checked = CheckExePermissions(helperPath); !checked) {
    const std::string& problem = checked.error().Message();
    log::Warnf("{}: {}", kMisconfigured, problem);
    (void)events.Send(osHostId, std::string(kMisconfigured), "crit", problem);
    return noBindings;
  }
  return HelperLookup(std::move(cancel), helperPath, tables);
}

provider::ps::BindingsLookup GetProcessBindings(core::Notification cancel, const std::string& helperPath,
                                                std::uint64_t osHostId, const Tables& tables, event::Sender& events,
                                                provider::ps::BindingsLookup direct) {
  return ChooseLookup(std::move(cancel), helperPath, osHostId,
                      inventory::CurrentProcessHasPrivileges(kProcessPrivileges), tables, events, std::move(direct));
}

}  // namespace tq::warden::prochelper
