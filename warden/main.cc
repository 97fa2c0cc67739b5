// The entry point: the only code not linked into the tests.

#include <malloc.h>

#include "warden/app/run.h"

int main(int argc, char** argv) {
  // The program's own code runs on one processor at a time, so one malloc
  // arena serves all its threads; the allocator would otherwise give busy
  // threads arenas of their own, each keeping freed memory resident.
  mallopt(M_ARENA_MAX, 1);
  // Every thread the program made has been joined by the time Main returns.
  return tq::warden::app::Main(argc, argv);
}
