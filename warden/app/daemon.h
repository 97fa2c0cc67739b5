#pragma once
// The daemon: what the program is once its options are read, from the
// count of a start on probation and the single-instance lock to the end of
// the supervision.
//
// Its run is a handful of named steps, each of which may end it with an
// exit status:
//
//   step           | what it makes                            | ends the run when
//   ---------------|------------------------------------------|-------------------------------
//   checkProbation | the start counted for a release on       | - (a roll-back runs the
//                  | probation                                | previous release instead)
//   takeLock       | the lock file (or the one inherited)     | another copy holds the lock
//   setUpLogging   | the log; the facts of the OS host        | the log cannot be opened
//   reachAPI       | nothing (the first copy waits for it)    | the API stays out of reach
//   detach         | the background process, the output       | a signal stops the start-up
//                  | forwarders, the pid file                 |
//   identifyHost   | the host as the API knows it             | a signal, or the API refuses
//   buildServices  | loop, workers, status, check-ins,        | -
//                  | discovery, commands, the supervisor      |
//   supervise      | the supervisor's thread                  | a signal came first
//   shutDown       | the shutdown event, the last log line    | -
//
// What a step makes is a member, declared in the order the steps make them:
// the members go in the reverse order, so a thread ends before what it uses
// (the supervisor's loop thread first, then the supervisor, the services,
// the workers, the loop, and last the forwarders of the program's own
// output and the lock). Nothing is replaced once made: the discovery's
// process table is built with the host it reads for, once.
//
// Threads: Run is called once, from the main thread; the daemon is
// destroyed on that thread after Run has returned.

#include <memory>

#include "lib/apiclient/client.h"
#include "lib/core/notification.h"
#include "lib/rt/threads.h"
#include "warden/app/signals.h"
#include "warden/app/startup.h"
#include "warden/config/options.h"
#include "warden/discovery/registry.h"
#include "warden/provider/tables.h"

namespace tq::warden::app {

// What the entry point made before the options were read, lent to the
// daemon for its whole life.
struct DaemonContext {
  rt::Threads& threads;
  config::OptionSet& opts;
  apiclient::Client& client;
  const provider::Tables& tables;
  StartupErrors& errors;
  SignalTask& signals;
  // Fired by the first stop: the API client's requests end then.
  core::Notification stopping;
  // The discovery drivers, registered before the options were parsed.
  discovery::Registry& drivers;
};

class Daemon {
 public:
  explicit Daemon(const DaemonContext& context);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The steps, in order; the exit status.
  int Run();

 private:
  struct parts;
  std::unique_ptr<parts> p_;
};

}  // namespace tq::warden::app
