#pragma once
// Assertions for Result/Status values that print the error text on failure.

#include <gtest/gtest.h>

#define EXPECT_OK(expr)                                                                          \
  do {                                                                                           \
    const auto& tq_result_ = (expr);                                                             \
    EXPECT_TRUE(tq_result_.has_value()) << #expr << " failed: " << tq_result_.error().Message(); \
  } while (0)

#define ASSERT_OK(expr)                                                                          \
  do {                                                                                           \
    const auto& tq_result_ = (expr);                                                             \
    ASSERT_TRUE(tq_result_.has_value()) << #expr << " failed: " << tq_result_.error().Message(); \
  } while (0)

// Expects an error whose message equals `text`.
#define EXPECT_ERROR(expr, text)                                                \
  do {                                                                          \
    const auto& tq_result_ = (expr);                                            \
    ASSERT_FALSE(tq_result_.has_value()) << #expr << " unexpectedly succeeded"; \
    EXPECT_EQ(tq_result_.error().Message(), (text));                            \
  } while (0)
