#pragma once
// Listening addresses of other users' processes when the program runs
// without root: the lookups are handed to the process helper, tq-proc, a
// separate program with just the privileges that reading them needs. The
// helper is started on the first lookup, spoken to over its standard input
// and output, and started again after it has ended.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/core/error.h"
#include "lib/core/notification.h"
#include "lib/rt/threads.h"
#include "warden/event/event.h"
#include "warden/provider/file/file.h"
#include "warden/provider/ps/ps.h"

namespace tq::warden::prochelper {

// The warning's prefix and the event type of a helper file that fails the
// checks.
inline constexpr std::string_view kMisconfigured = "Process Helper Misconfigured";
// What the helper's permission bits must read as: only its owner may read
// and run it, and nobody may change it.
inline constexpr std::string_view kWantedPermissions = "r-x------";

// The file must be a regular file (not a link), owned by this process's
// account, with exactly kWantedPermissions. Errors: "Could not stat() file
// %q: %s", "File %q is not a regular file", "File %q is owned by uid %d and
// expected uid %d", "File permissions for %q are %q and expected %q".
core::Status CheckExePermissions(const std::string& path);

// What starting and reaching the helper takes: pipes, a child process and
// the environment it is given.
// What the helper is started and watched with: the providers, and the
// program's thread factory for the three threads a running helper needs
// (its canceller, the copier of its standard error, its watcher).
struct Tables {
  provider::file::Table files;
  provider::ps::Table ps;
  provider::env::Table env;
  rt::Threads* threads = nullptr;  // never null
};

// The lookup behind ps::Process::TCPBindings, chosen once at start-up with
// the process-helper option: the direct one when running as root or
// without a helper (`direct`; empty: one that dumps the listening sockets
// for each lookup); the helper's when its file passes the checks (it starts
// on the first lookup); otherwise one that never finds bindings, after a
// "crit" event for the OS host. Firing `cancel` ends the helper for good.
provider::ps::BindingsLookup GetProcessBindings(core::Notification cancel, const std::string& helperPath,
                                                std::uint64_t osHostId, const Tables& tables, event::Sender& events,
                                                provider::ps::BindingsLookup direct = {});

// The same choice with the privilege test given (tests run as root).
provider::ps::BindingsLookup ChooseLookup(core::Notification cancel, const std::string& helperPath,
                                          std::uint64_t osHostId, bool privileged, const Tables& tables,
                                          event::Sender& events, provider::ps::BindingsLookup direct = {});

// The helper-backed lookup alone, without the file checks. Every copy of
// the returned function shares one helper; the last one to go stops it.
provider::ps::BindingsLookup HelperLookup(core::Notification cancel, const std::string& helperPath,
                                          const Tables& tables);

}  // namespace tq::warden::prochelper
