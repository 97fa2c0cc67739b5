// A scripted stand-in for tq-proc, started by prochelper_test. What it does
// is chosen by the name it is started under (argv[0], a link to it):
//
//   ...-normal              answers every request; Bind is NameForLog split
//                           at "," (none when empty), Namespace "ns<Ppid>"
//                           when Ppid is not 0; NameForLog "die" ends it
//                           without an answer
//   ...-exit-after-version  answers GetVersion, then ends
//   ...-silent              ends before reading anything
//   ...-garbage             answers GetVersion with bytes that are no record
//
// It reports "fake helper: started pid <pid> env <variables> fds <open
// descriptors>" and every request on standard error.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/core/text.h"
#include "lib/wire/protocol.h"

using namespace tq;

extern char** environ;

namespace {

// " 0 1 2": the descriptors this process was given.
std::string openDescriptors() {
  std::string list;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return " ?";
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(dir)) continue;
    list += std::string(" ") + e->d_name;
  }
  ::closedir(dir);
  return list;
}

}  // namespace

int main(int, char** argv) {
  const std::string self = argv[0];
  auto mode = [&](const char* suffix) { return self.ends_with(suffix); };
  int variables = 0;
  for (char** v = environ; *v != nullptr; ++v) ++variables;
  std::fprintf(stderr, "fake helper: started pid %d env %d fds%s\n", static_cast<int>(::getpid()), variables,
               openDescriptors().c_str());
  if (mode("-silent")) return 0;

  wire::RecordReader in(STDIN_FILENO);
  wire::RecordWriter out(STDOUT_FILENO);
  while (true) {
    auto request = in.Next();
    if (!request) return 0;
    std::fprintf(stderr, "fake helper: %s\n", request->type.c_str());
    if (request->type == wire::GetVersionArgs::kTypeName) {
      if (mode("-garbage")) {
        const char junk[] =
            "\x00\x00\x00\x03"
            "abc";
        return ::write(STDOUT_FILENO, junk, sizeof junk - 1) < 0 ? 1 : 0;
      }
      if (!out.Write(wire::GetVersionResponse{"fake-1.0", "fake build"})) return 1;
      if (mode("-exit-after-version")) return 0;
      continue;
    }
    auto args = wire::Decode<wire::GetProcessBindingsArgs>(*request);
    if (!args) return 2;
    if (args->NameForLog == "die") return 0;
    wire::GetProcessBindingsResponse response;
    if (!args->NameForLog.empty()) response.Bind = core::Split(args->NameForLog, ',');
    if (args->Ppid != 0) response.Namespace = "ns" + std::to_string(args->Ppid);
    if (!out.Write(response)) return 1;
  }
}
