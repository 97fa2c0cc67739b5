#pragma once
// The exit statuses of the program, as the README lists them. The self-test
// has statuses of its own (selftest.h).

namespace tq::warden::app {

enum ExitStatus : int {
  kExitOK = 0,          // a normal end, and the listings (--help, --version, ...)
  kExitFailed = 1,      // a fatal error, or the supervisor failed to start
  kExitBadOptions = 2,  // the options did not parse, or a bad ignore-bindings entry
  kExitNoToken = 3,     // api-token is empty
  kExitBadNetwork = 4,  // the proxy or certificate set-up failed
  kExitLockFailed = 5,  // the lock file is unusable, or another instance runs
  kExitLogFailed = 6,   // logging could not be set up
  kExitNoAPI = 7,       // no try reached the API
  kExitPanic = 125,     // an unexpected internal failure
};

}  // namespace tq::warden::app
