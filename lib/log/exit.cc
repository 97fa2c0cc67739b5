/*
 * Keeps the operation that ends the process in one mutex-guarded slot, which a scope object swaps
 * and later restores.
 */
#include "lib/log/exit.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <utility>

namespace tq::log {
namespace {

void defaultExit(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

struct ExitSlot {
  std::mutex mu;
  ExitFunc exit = defaultExit;
};

ExitSlot& slot() {
  static auto* s = new ExitSlot;  // never destroyed: Exit may run during static destruction
  return *s;
}

ExitFunc swapExit(ExitFunc next) {
  if (!next) next = defaultExit;
  std::lock_guard lock(slot().mu);
  std::swap(slot().exit, next);
  return next;
}

}  // namespace

void Exit(int status) {
  // The copy runs after the lock is released: the mutex is not recursive, so an operation that
  // called Exit or ScopedExit under it would deadlock.
  ExitFunc exit;
  {
    std::lock_guard lock(slot().mu);
    exit = slot().exit;
  }
  exit(status);
  ::_exit(status);
}

ScopedExit::ScopedExit(ExitFunc exit) : previous_(swapExit(std::move(exit))) {}

ScopedExit::~ScopedExit() { swapExit(std::move(previous_)); }

}  // namespace tq::log
