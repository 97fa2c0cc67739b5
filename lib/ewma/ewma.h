#pragma once
// Exponentially weighted moving averages, used to follow a rate of events.
// The age is the number of samples the average roughly spans; 30 is the
// common case and gets the cheaper simple form.

#include <memory>

namespace tq::ewma {

inline constexpr double kAverageAge = 30;
// Samples summed before a VariableAverage starts to decay.
inline constexpr int kWarmupSamples = 10;

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double value) = 0;
  virtual double Value() const = 0;
};

// Age 30, no warm-up: the first sample becomes the value.
class SimpleAverage final : public MovingAverage {
 public:
  void Add(double value) override;
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

// Any age: decay 2 / (age + 1). Reads 0 until more than ten samples have
// come; the eleventh starts from the mean of the first ten.
class VariableAverage final : public MovingAverage {
 public:
  explicit VariableAverage(double age) : decay_(2 / (age + 1)) {}
  void Add(double value) override;
  double Value() const override { return count_ > kWarmupSamples ? value_ : 0; }

 private:
  double decay_;
  double value_ = 0;
  int count_ = 0;  // saturates at kWarmupSamples + 1
};

// SimpleAverage for age 30, VariableAverage otherwise.
std::unique_ptr<MovingAverage> NewMovingAverage(double age = kAverageAge);

}  // namespace tq::ewma
