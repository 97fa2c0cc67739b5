#pragma once
// The operation tables the program runs on: built once by the entry point
// and handed to each component that uses one. A test builds the tables it
// needs, replaces single slots and passes them in.

#include "warden/provider/env/env.h"
#include "warden/provider/file/file.h"
#include "warden/provider/kernel/kernel.h"
#include "warden/provider/ps/ps.h"
#include "warden/provider/sys/sys.h"

namespace tq::warden::provider {

struct Tables {
  kernel::Table kernel = kernel::Table::Default();
  file::Table file = file::Table::Default(kernel);
  env::Table env = env::Table::Default();
  ps::Table ps = ps::Table::Default(file, kernel);
  sys::Table sys = sys::Table::Default();
};

}  // namespace tq::warden::provider
