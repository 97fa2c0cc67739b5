// The entry point: the only code not linked into the tests.

#include <malloc.h>

#include <cstdio>

#include "warden/app/run.h"
#include "warden/provider/sys/sys.h"

int main(int argc, char** argv) {
  // The program's own code runs on one processor at a time, so one malloc
  // arena serves all its threads; the allocator would otherwise give busy
  // threads arenas of their own, each keeping freed memory resident.
  mallopt(M_ARENA_MAX, 1);
  int status = tq::warden::app::Main(argc, argv);
  // Background tasks may still run: end without static destruction.
  std::fflush(nullptr);
  tq::warden::provider::sys::Table::Default().Exit(status);
}
