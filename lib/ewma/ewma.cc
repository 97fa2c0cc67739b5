/*
 * Folds samples into a running average, either from the first one on or after a summed warm-up.
 */
#include "lib/ewma/ewma.h"

namespace tq::ewma {
namespace {
// 2 / 31, about 0.065.
constexpr double kSimpleDecay = 2 / (kAverageAge + 1);
}  // namespace

void SimpleAverage::Add(double value) {
  // Zero doubles as the mark for "no sample yet".
  if (value_ == 0) {
    value_ = value;
  } else {
    value_ = value * kSimpleDecay + value_ * (1 - kSimpleDecay);
  }
}

void VariableAverage::Add(double value) {
  if (count_ < kWarmupSamples) {
    value_ += value;
    ++count_;
  } else if (count_ == kWarmupSamples) {
    // Until here value_ holds the plain sum, so it is divided once before decaying starts.
    value_ = (value_ / kWarmupSamples) * (1 - decay_) + value * decay_;
    ++count_;
  } else {
    value_ = (1 - decay_) * value_ + value * decay_;
  }
}

std::unique_ptr<MovingAverage> NewMovingAverage(double age) {
  if (age == kAverageAge) return std::make_unique<SimpleAverage>();
  return std::make_unique<VariableAverage>(age);
}

}  // namespace tq::ewma
