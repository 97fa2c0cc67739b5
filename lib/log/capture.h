#pragma once
// For tests of code that logs: collects the process-wide logger's lines in
// memory (date prefix off) at a chosen level, and restores the previous
// destination and level when it goes away.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/log/log.h"

namespace tq::log {

class ScopedCapture {
 public:
  explicit ScopedCapture(int level = static_cast<int>(LogLevel::Info));
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  // Everything written so far, and the same split into lines (without "\n").
  std::string Text() const;
  std::vector<std::string> Lines() const;

 private:
  class memoryWriter;
  std::shared_ptr<memoryWriter> writer_;
  Destination previous_;
  int previousLevel_;
};

}  // namespace tq::log
