/*
 * Checks which average an age selects, and follows both kinds sample by sample against values
 * worked out by hand.
 */
#include "lib/ewma/ewma.h"

#include <gtest/gtest.h>

namespace tq::ewma {
namespace {

TEST(NewMovingAverage, ChoosesByAge) {
  EXPECT_NE(dynamic_cast<SimpleAverage*>(NewMovingAverage().get()), nullptr);
  EXPECT_NE(dynamic_cast<SimpleAverage*>(NewMovingAverage(30).get()), nullptr);
  EXPECT_NE(dynamic_cast<VariableAverage*>(NewMovingAverage(5).get()), nullptr);
  // The age is compared exactly, so even 30.5 gets the variable form.
  EXPECT_NE(dynamic_cast<VariableAverage*>(NewMovingAverage(30.5).get()), nullptr);
}

TEST(SimpleAverage, FirstSampleIsTheValueThenDecays) {
  SimpleAverage a;
  EXPECT_EQ(a.Value(), 0);
  a.Add(100);
  EXPECT_EQ(a.Value(), 100);
  a.Add(7);
  EXPECT_DOUBLE_EQ(a.Value(), 7 * 2.0 / 31 + 100 * (1 - 2.0 / 31));
}

TEST(SimpleAverage, ZeroValueRestartsFromTheNextSample) {
  // A value that has decayed to exactly 0 takes the next sample as it is.
  SimpleAverage a;
  a.Add(0);
  a.Add(0);
  a.Add(5);
  EXPECT_EQ(a.Value(), 5);
}

TEST(VariableAverage, WarmsUpOnTheMeanOfTenSamples) {
  VariableAverage a(5);  // decay 1/3
  for (int i = 1; i <= 10; ++i) {
    a.Add(i);
    EXPECT_EQ(a.Value(), 0) << "after sample " << i;
  }
  // Samples 1 to 10 sum to 55, so their mean is 5.5; the eleventh gives 5.5 * 2/3 + 20/3, about
  // 10.33.
  a.Add(20);
  double mean = 5.5;
  double expected = mean * (2.0 / 3) + 20.0 / 3;
  EXPECT_DOUBLE_EQ(a.Value(), expected);
  a.Add(2);
  EXPECT_DOUBLE_EQ(a.Value(), expected * (2.0 / 3) + 2.0 / 3);
}

TEST(VariableAverage, ConvergesToAConstantRate) {
  VariableAverage a(5);
  // The warm-up mean is already 100 and stays there; the tolerance below only absorbs rounding.
  for (int i = 0; i < 200; ++i) a.Add(100);
  EXPECT_NEAR(a.Value(), 100, 1e-9);
}

}  // namespace
}  // namespace tq::ewma
