// Feeds arbitrary bytes to the command-line parser (split at NUL bytes into
// arguments) and to the configuration-file reader of the program's option
// set. Any crash, hang or sanitizer report is a fault.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/config/sources.h"
#include "lib/core/clock.h"
#include "warden/config/options.h"

namespace {

tq::config::Io quietIo(std::vector<std::string> args, std::string file) {
  tq::config::Io io;
  io.Args = [args] { return args; };
  io.Environ = [] { return std::vector<std::string>{}; };
  io.ReadFile = [file](const std::string&) -> tq::core::Result<std::string> { return file; };
  io.Stdout = [](std::string_view) {};
  io.Exit = [](int) {};
  return io;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // First byte chooses the target; the rest is its input.
  if (input.empty()) return 0;
  char mode = input[0];
  input.erase(0, 1);
  if (mode % 2 == 0) {
    std::vector<std::string> args;
    for (auto& a : tq::core::Split(input, '\0')) args.push_back(a);
    auto set = tq::warden::config::NewOptionSet(quietIo(args, "{}"), tq::core::SystemClock());
    (void)set->Registry().Parse();
  } else {
    auto set = tq::warden::config::NewOptionSet(quietIo({}, input), tq::core::SystemClock());
    (void)set->Registry().Parse();
  }
  return 0;
}
