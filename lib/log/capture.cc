/*
 * Swaps an in-memory writer into the process-wide logger for the lifetime of one object, then puts
 * back the level and destination it found. Logging threads append while a test reads, so both
 * sides go through the writer's own mutex.
 */
#include "lib/log/capture.h"

namespace tq::log {

class ScopedCapture::memoryWriter final : public Writer {
 public:
  core::Result<std::size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_ += data;
    return data.size();
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// GetLevel reports DEBUG while source locations are on, so SourceLocations decides whether 7 is
// saved; saving 6 would lose the prefix on restore.
ScopedCapture::ScopedCapture(int level)
    : writer_(std::make_shared<memoryWriter>()),
      previous_(SetDestination({writer_, false})),
      previousLevel_(SourceLocations() ? static_cast<int>(LogLevel::Source) : static_cast<int>(GetLevel())) {
  SetLevel(level);
}

ScopedCapture::~ScopedCapture() {
  SetLevel(previousLevel_);
  SetDestination(std::move(previous_));
}

std::string ScopedCapture::Text() const { return writer_->Text(); }

std::vector<std::string> ScopedCapture::Lines() const {
  std::vector<std::string> lines;
  std::string text = Text();
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace tq::log
