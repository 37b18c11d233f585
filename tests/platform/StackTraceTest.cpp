/*
 * Checks the recording of throws by throwing on purpose and then looking the throw up, either by
 * the address of the thrown object or as the last one recorded. The frames found are compared with
 * the functions known to be on the stack, and the lookup is repeated after the object is destroyed
 * to show that the record goes with it. Tracking is a switch shared by the tests, so the one that
 * turns it off turns it on again.
 */
#include "platform/system/StackTrace.h"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace kw::plat {
namespace {

struct Marker {
  int value;
};

// Must stay a frame of its own: inlined, its name would be missing from the first line.
[[gnu::noinline]] void ThrowFromKnownPlace() { throw std::runtime_error("from a known place"); }
[[gnu::noinline]] void CallerOfKnownPlace() {
  ThrowFromKnownPlace();
  asm volatile("");  // keeps the call a call, not a jump
}

TEST(StackTraceTest, AThrowRecordsItsPlaceAndCallersUntilTheObjectGoes) {
  const void* object = nullptr;
  try {
    CallerOfKnownPlace();
  } catch (const std::exception& e) {
    // The cast to void gives the start of the most derived object, which is the key of the record
    // whatever base the handler caught.
    object = dynamic_cast<const void*>(&e);
    ThrowRecord r;
    ASSERT_TRUE(FindThrowRecord(object, r));
    // Fatal, as the first two lines are indexed below; the third frame is the test body.
    ASSERT_GE(r.frames.size(), 3u);
    const auto lines = DescribeFrames(r.frames);
    // A match at position 0 means "begins with"; the offset after the dollar sign is left open
    // because it changes with the build.
    EXPECT_EQ(lines[0].rfind("kw::plat::(anonymous namespace)::ThrowFromKnownPlace() + $", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("kw::plat::(anonymous namespace)::CallerOfKnownPlace() + $", 0), 0u) << lines[1];
    EXPECT_NE(r.ThrowAddress(), 0u);
    EXPECT_GT(r.ThrowAddress(), ProgramCodeStart());
    ThrowRecord last;
    ASSERT_TRUE(LastThrowRecord(last));
    EXPECT_EQ(last.object, object);
  }
  // The handler has ended and nothing else holds the exception, so the address serves here only as
  // a key and is not read through.
  ThrowRecord gone;
  EXPECT_FALSE(FindThrowRecord(object, gone));
}

TEST(StackTraceTest, AKeptExceptionKeepsItsRecordAndAnyTypeIsRecorded) {
  std::exception_ptr kept;
  try {
    throw Marker{5};
  } catch (...) {
    EXPECT_EQ(CurrentExceptionTypeName(), "kw::plat::(anonymous namespace)::Marker");
    // Shares ownership of the object, so it outlives the handler, and its record with it.
    kept = std::current_exception();
  }
  ThrowRecord last;
  ASSERT_TRUE(LastThrowRecord(last));
  ThrowRecord again;
  EXPECT_TRUE(FindThrowRecord(last.object, again));
  EXPECT_EQ(again.frames, last.frames);
  kept = nullptr;
  EXPECT_FALSE(FindThrowRecord(last.object, again));
}

TEST(StackTraceTest, ThrowsInsideTheRunTimeLibraryAreRecordedToo) {
  std::vector<int> v;
  try {
    (void)v.at(3);
    FAIL();
  } catch (const std::out_of_range& e) {
    ThrowRecord r;
    ASSERT_TRUE(FindThrowRecord(dynamic_cast<const void*>(&e), r));
    bool sawTest = false;
    // How many library frames lie above the test is not fixed, so the test's name is looked for in
    // all lines.
    for (const auto& line : DescribeFrames(r.frames))
      if (line.find("StackTraceTest_ThrowsInsideTheRunTimeLibraryAreRecordedToo") != std::string::npos) sawTest = true;
    EXPECT_TRUE(sawTest);
  }
}

TEST(StackTraceTest, TrackingCanBeSwitchedOff) {
  SetExceptionTracking(false);
  try {
    throw std::runtime_error("untracked");
  } catch (const std::exception& e) {
    ThrowRecord r;
    EXPECT_FALSE(FindThrowRecord(dynamic_cast<const void*>(&e), r));
  }
  SetExceptionTracking(true);
  EXPECT_TRUE(ExceptionTracking());
}

TEST(StackTraceTest, ModulesOfAddresses) {
  std::string file;
  uintptr_t base = 0;
  bool isProgram = false;
  ASSERT_TRUE(ModuleOfAddress(reinterpret_cast<uintptr_t>(&ThrowFromKnownPlace), file, base, isProgram));
  EXPECT_TRUE(isProgram);
  EXPECT_NE(file.find("test_platform"), std::string::npos) << file;
  // This function lives in the shared C++ runtime, which gives an address outside the program's
  // own module.
  ASSERT_TRUE(ModuleOfAddress(reinterpret_cast<uintptr_t>(&std::terminate), file, base, isProgram));
  EXPECT_FALSE(isProgram);
  EXPECT_NE(file.find("libstdc++"), std::string::npos) << file;
  EXPECT_EQ(DemangledTypeName(typeid(std::runtime_error)), "std::runtime_error");
}

}  // namespace
}  // namespace kw::plat
