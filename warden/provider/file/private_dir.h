#pragma once
// Directories for the program's own files (downloads, locks, the pid file,
// the log, installed agents) must be ones nobody else can change: a local
// user who could add, swap or remove entries there could make the daemon
// run their code or lock the wrong file.

#include <sys/types.h>

#include <string>

#include "lib/core/error.h"

namespace tq::warden::provider::file {

// Creates what is missing of `dir` with `mode` (0700, or 0755 where others
// must read), then checks, without following a link at `dir` itself, that
// it is a real directory owned by this process's account or root and
// writable by nobody else, and that so is every directory above it, except
// that a parent may be writable by others when it is sticky and owned by
// root (as /tmp is). Links along the way are followed when they belong to
// this account or root; the directories they lead to are checked the same
// way. The error names the directory and what is wrong with it:
// "unsafe directory /tmp/q: owned by uid 1000".
core::Status PrivateDir(const std::string& dir, mode_t mode);

}  // namespace tq::warden::provider::file
