// tq-proc: reads the listening TCP addresses of other users' processes for
// a tq-warden that runs without root. It serves requests on its standard
// input until that closes, answering each one on its standard output;
// its log lines go to standard error, which the warden copies into its own
// log.
//
// On Linux it needs CAP_DAC_READ_SEARCH and CAP_SYS_PTRACE to read another
// user's /proc/<pid>/fd; it is installed with those as file capabilities,
// not setuid root (see README.md, "Unprivileged operation").

#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>

#include "generated/build_info.h"
#include "lib/inventory/bindings.h"
#include "lib/log/log.h"
#include "lib/wire/protocol.h"

namespace {

using namespace tq;

enum Status { kDone = 0, kBadRequest = 2, kOutputGone = 3 };

// The warden asks for the servers of a discovery round one after another,
// and this program serves it from one round to the next: the lookups that
// come this close to a dump of the listening sockets share it.
constexpr auto kListenerReuse = std::chrono::seconds(1);

wire::GetProcessBindingsResponse lookup(const wire::GetProcessBindingsArgs& args, inventory::ListenerReuse& listeners) {
  wire::GetProcessBindingsResponse response;
  // A failure is logged by GetProcessBindings and answered as no bindings:
  // the client needs exactly one answer per request whatever happens.
  if (auto bindings = inventory::GetProcessBindings(args.Pid, args.Ppid, args.NameForLog, args.SortBinds, &listeners)) {
    response.Bind = std::move(bindings->Bind);
    response.Namespace = std::move(bindings->Namespace);
  }
  return response;
}

int serve() {
  inventory::ListenerReuse listeners(core::SystemClock(), kListenerReuse, inventory::DumpListeners);
  wire::RecordReader in(STDIN_FILENO);
  wire::RecordWriter out(STDOUT_FILENO);
  while (true) {
    auto request = in.Next();
    if (!request) {
      if (request.error().Is(wire::ErrEndOfStream)) return kDone;
      log::Warnf("tq-proc: reading request: {}", request.error().Message());
      return kBadRequest;
    }
    core::Status sent;
    if (request->type == wire::GetVersionArgs::kTypeName) {
      sent = out.Write(wire::GetVersionResponse{build::kVersion, build::kBuildVersion});
    } else if (request->type == wire::GetProcessBindingsArgs::kTypeName) {
      auto args = wire::Decode<wire::GetProcessBindingsArgs>(*request);
      if (!args) {
        log::Warnf("tq-proc: {}", args.error().Message());
        return kBadRequest;
      }
      sent = out.Write(lookup(*args, listeners));
    } else {
      // Answering nothing would leave the client waiting; ending closes our
      // output, which the client reads as the end of the exchange.
      log::Warnf("tq-proc: unknown request {}", request->type);
      return kBadRequest;
    }
    if (!sent) {
      log::Warnf("tq-proc: writing response: {}", sent.error().Message());
      return kOutputGone;
    }
  }
}

}  // namespace

int main() {
  // The privileges of this program come from its file capabilities, which
  // exec grants only without no_new_privs: the daemon cannot set it for us,
  // so the helper sets it itself before reading any request, and nothing it
  // could ever start would gain privileges.
  (void)::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  // The warden's log stamps the lines it copies from us.
  tq::log::SetDestination({nullptr, false});
  return serve();
}
