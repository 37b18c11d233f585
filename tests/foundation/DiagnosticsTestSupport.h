// Helpers shared by the thread, exception-report, checkpoint and thread-log tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>

#include "foundation/QvThreads.h"
#include "platform/fs/PathMap.h"
#include "platform/text/Strings.h"
#include "platform/threads/MainLoop.h"
#include "tests/tools/TestSupport.h"

namespace kwtest {

// A private root and a private TEMP folder (where the exception log goes) for each test.
class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = root_.Path() + "/temp";
    std::filesystem::create_directories(temp_);
    setenv("TEMP", kw::plat::U8(kw::plat::NativePathToWindows(temp_)).c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TEMP");
    EXPECT_EQ(kw::PendingSynchronizeCalls(), 0u);
  }

  const std::string& Temp() const { return temp_; }
  std::string ExceptionLogFile() const { return temp_ + "/VurnExceptions.log"; }
  std::string ExceptionLog() const {
    return std::filesystem::exists(ExceptionLogFile()) ? ReadFile(ExceptionLogFile()) : std::string();
  }

  ScratchRoot root_;
  std::string temp_;
};

inline int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Serves the main loop (and so the main-thread queue) until the condition holds.
inline void PumpUntil(const std::function<bool()>& done) {
  while (!done()) kw::plat::MainLoop::Main().WaitAndProcess(100);
}

}  // namespace kwtest
