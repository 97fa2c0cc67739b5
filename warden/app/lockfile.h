#pragma once
// The single-instance lock file: opened without following a link or
// blocking on a special file, in a directory nobody else can change, and
// only when it is a regular file of this program's account.

#include <string>

#include "lib/core/error.h"
#include "warden/provider/file/file.h"

namespace tq::warden::app {

// Opens (creating, mode 0400) `dir`/`name`; `dir` is made and checked as a
// private directory (mode 0700 where created). Errors say which check
// failed: "lock file /var/lock/quillfern/tq-warden is owned by uid 1000".
core::Result<provider::file::FilePtr> OpenLockFile(const provider::file::Table& files, const std::string& dir,
                                                   const std::string& name);

}  // namespace tq::warden::app
