// The entry point: the only code not linked into the tests.

#include <cstdio>

#include "warden/app/run.h"
#include "warden/provider/sys/sys.h"

int main(int argc, char** argv) {
  int status = tq::warden::app::Main(argc, argv);
  // Background tasks may still run: end without static destruction.
  std::fflush(nullptr);
  tq::warden::provider::sys::Table::Default().Exit(status);
}
