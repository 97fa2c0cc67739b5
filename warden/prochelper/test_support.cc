/*
 * Starts a listener child with pipes as its standard input and output, reads the one line it
 * prints, and turns the two port numbers into the text that tests compare bindings with. The
 * destructor ends the child again.
 */
#include "warden/prochelper/test_support.h"

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <sstream>

#include <fmt/format.h>

#include "lib/core/text.h"

namespace tq::warden::prochelper::testing {

namespace file = provider::file;
namespace ps = provider::ps;

namespace {

// The listener's first line, or an error when none comes within a few
// seconds.
core::Result<std::string> firstLine(const file::FilePtr& from) {
  std::string line;
  // At most 500 rounds of up to 10 ms, about five seconds of silence. Each round reads one
  // character at most, which also limits the line to 499.
  for (int i = 0; i < 500; ++i) {
    pollfd p{from->OsFile(), POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    char c;
    auto n = from->Read(&c, 1);
    // The child closed its output or the read failed; waiting longer would bring nothing.
    if (!n || *n == 0) break;
    if (c == '\n') return line;
    line += c;
  }
  return core::Fail(fmt::format("listener printed {} and no whole line", core::Quote(line)));
}

}  // namespace

core::Result<std::unique_ptr<Listener>> Listener::Start() {
  auto files = file::Table::Default();
  auto in = files.Pipe();
  auto out = files.Pipe();
  if (!in || !out) return core::Fail("pipe failed");
  ps::ProcAttr attr;
  attr.Files = {in->first, out->second, nullptr};
  auto proc = ps::Table::Default(files).StartProcess(LISTENER_PATH, {"sys_test_listener"}, attr);
  if (!proc) return core::Fail(proc.error());
  (void)in->first->Close();
  (void)out->second->Close();
  // From here on an early return destroys the listener, which kills and reaps the child.
  std::unique_ptr<Listener> listener(new Listener(*proc, in->second, ""));

  // Our copy of the writing end is closed by now, so a child that exits early shows up as end of
  // file.
  auto line = firstLine(out->first);
  if (!line) return core::Fail(line.error());
  std::istringstream words(*line);
  std::string tag;
  int v4 = 0, v6 = 0;
  if (!(words >> tag >> v4 >> v6) || tag != "ports") return core::Fail("unexpected listener output: " + *line);
  listener->bindings_ = fmt::format("127.0.0.1:{},[::1]:{}", v4, v6);
  return listener;
}

Listener::~Listener() {
  (void)input_->Close();
  (void)proc_->Kill(SIGKILL);
  (void)proc_->Wait();
}

}  // namespace tq::warden::prochelper::testing
