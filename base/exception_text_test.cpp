/*
 * Throws two standard exceptions, an int and a string, captures each one and compares the text
 * obtained from it.
 */
#include "base/exception_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

// Turns whatever the callable throws into a pointer that outlives the catch block. A callable that
// returns normally gives null, which no case here does.
std::exception_ptr Caught(const std::function<void()>& thrower) {
  try {
    thrower();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(ExceptionText, WhatOfAStandardExceptionElseUnknown) {
  const struct {
    std::string name;
    std::function<void()> thrower;
    std::string want;
  } cases[] = {
      {"runtime_error", [] { throw std::runtime_error("boom"); }, "boom"},
      {"derived from std::exception", [] { throw std::out_of_range("index 9"); }, "index 9"},
      {"an int", [] { throw 7; }, "unknown exception"},
      {"a text", [] { throw std::string("not an exception"); }, "unknown exception"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(base::ExceptionText(Caught(tc.thrower)), tc.want);
  }
}

}  // namespace
