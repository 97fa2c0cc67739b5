#pragma once
// A process for the lookups to look at: a sys_test_listener child holding one
// listening socket on 127.0.0.1 and one on ::1. It ends when the test lets
// go of it (its input closes; it is also killed by its pid and reaped).

#include <memory>
#include <string>

#include "lib/core/error.h"
#include "warden/provider/ps/ps.h"

namespace tq::warden::prochelper::testing {

class Listener {
 public:
  static core::Result<std::unique_ptr<Listener>> Start();
  ~Listener();

  int Pid() const { return proc_->Pid(); }
  // Its bindings in text form, sorted: "127.0.0.1:<port>,[::1]:<port>".
  const std::string& Bindings() const { return bindings_; }

 private:
  Listener(provider::ps::ProcessPtr proc, provider::file::FilePtr input, std::string bindings)
      : proc_(std::move(proc)), input_(std::move(input)), bindings_(std::move(bindings)) {}

  provider::ps::ProcessPtr proc_;
  provider::file::FilePtr input_;
  std::string bindings_;
};

}  // namespace tq::warden::prochelper::testing
