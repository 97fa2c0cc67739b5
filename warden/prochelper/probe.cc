// Looks up the listening addresses of one process, the way the program does
// when it runs without root. Started by prochelper_test as a throwaway user.
//
//   prochelper_probe <helper path | -> <pid>
//
// With "-" it reads the process's descriptors itself; with a helper path it
// goes through GetProcessBindings. Prints "bindings: <text>" and exits 0
// when there are some, else prints "none" or "error: <text>" and exits 1.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/core/notification.h"
#include "lib/inventory/bindings.h"
#include "warden/prochelper/prochelper.h"
#include "warden/provider/api/api.h"

using namespace tq;

namespace {

// The probe has no API to report a misconfigured helper to.
class printedEvents final : public apiclient::EventsService {
 public:
  apiclient::Done Create(apiclient::Event& e) override {
    std::fprintf(stderr, "event %s %s: %s\n", e.Type.c_str(), e.Level.c_str(), e.Message.c_str());
    return {core::Ok(), std::nullopt};
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: prochelper_probe <helper path | -> <pid>\n");
    return 2;
  }
  const std::string helper = argv[1];
  const int pid = std::atoi(argv[2]);

  if (helper == "-") {
    auto bindings = inventory::LookupProcessBindings(pid, 0, "probe", true);
    if (!bindings) {
      std::printf("error: %s\n", bindings.error().Message().c_str());
      return 1;
    }
    if (!*bindings) {
      std::printf("none\n");
      return 1;
    }
    std::printf("bindings: %s\n", (*bindings)->String().c_str());
    return 0;
  }

  printedEvents events;
  rt::Threads threads;
  warden::event::Sender sender(events, core::SystemClock(), threads);
  auto files = warden::provider::file::Table::Default();
  warden::prochelper::Tables tables{files, warden::provider::ps::Table::Default(files),
                                    warden::provider::env::Table::Default(), &threads};
  core::Notification cancel;
  auto lookup = warden::prochelper::GetProcessBindings(cancel, helper, 0, tables, sender);
  auto bindings = lookup(pid, 0, "probe", true);
  if (!bindings) {
    std::printf("none\n");
    return 1;
  }
  std::printf("bindings: %s\n", bindings->String().c_str());
  return 0;
}
