#pragma once
// What tq-proc and its client say to each other over the helper's standard
// input and output (records of stream.h). The client writes a request; the
// helper answers each one with exactly one response. The first exchange of
// every helper is GetVersion.

#include <string>
#include <string_view>
#include <vector>

#include "lib/wire/stream.h"

namespace tq::wire {

struct GetVersionArgs {
  static constexpr std::string_view kTypeName = "tqproc.GetVersionArgs";
  template <class R, class V>
  static void Fields(R&, V&) {}
};

struct GetVersionResponse {
  static constexpr std::string_view kTypeName = "tqproc.GetVersionResponse";
  std::string Version;
  std::string BuildVersion;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Version", r.Version);
    v("BuildVersion", r.BuildVersion);
  }
};

struct GetProcessBindingsArgs {
  static constexpr std::string_view kTypeName = "tqproc.GetProcessBindingsArgs";
  int Pid = 0;
  int Ppid = 0;
  std::string NameForLog;  // the process's base name, for the helper's log lines
  bool SortBinds = false;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Pid", r.Pid);
    v("Ppid", r.Ppid);
    v("NameForLog", r.NameForLog);
    v("SortBinds", r.SortBinds);
  }
};

struct GetProcessBindingsResponse {
  static constexpr std::string_view kTypeName = "tqproc.GetProcessBindingsResponse";
  std::vector<std::string> Bind;  // one "address:port" per listening socket; empty when none
  std::string Namespace;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Bind", r.Bind);
    v("Namespace", r.Namespace);
  }
};

}  // namespace tq::wire
