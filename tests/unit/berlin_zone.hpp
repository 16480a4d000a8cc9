#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vexo::testing {

// Runs a test under Berlin's daylight-saving rules (a POSIX rule, so no tzdata is needed),
// restoring the process's zone afterwards.
class BerlinZone : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the Windows C runtime's TZ takes no daylight-saving rule";
#else
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
#endif
  }
  void TearDown() override {
#ifndef _WIN32
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
#endif
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace vexo::testing
