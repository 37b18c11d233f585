// Hidden windows of objects: posted messages reach the method, a sent message returns the
// Result the method set, and windows without a method hold nothing.
#include <gtest/gtest.h>

#include "controlpanel/objinst.h"

namespace {

// Drives hidden message windows through both delivery roads. A sent message runs the window's
// method at once and returns the Result it left, while a posted one waits until the main loop is
// pumped. Each test frees the windows it allocates, and the last one compares the count of methods
// in use before and after.
TEST(ObjInst, SentMessageReturnsTheResultTheMethodSetAndZeroOtherwise) {
  kw::TMessage seen;
  const kw::plat::TargetId w = kw::AllocateObjWindow([&](kw::TMessage& m) {
    seen = m;
    if (m.Msg == 0x0011) m.Result = 1;
  });
  ASSERT_NE(w, 0u);
  EXPECT_EQ(kw::SendObjMessage(w, 0x0011, 7, -3), 1);
  EXPECT_EQ(seen.Msg, 0x0011u);
  EXPECT_EQ(seen.WParam, 7u);
  EXPECT_EQ(seen.LParam, -3);
  EXPECT_EQ(seen.Result, 0);  // 0 on entry
  EXPECT_EQ(kw::SendObjMessage(w, 0x0400 + 5), 0);
  kw::DeallocateObjWindow(w);
  // The same message gave 1 while the window lived; once it is freed, sending returns 0.
  EXPECT_EQ(kw::SendObjMessage(w, 0x0011), 0);
}

TEST(ObjInst, PostedMessagesReachTheMethodInOrderUntilTheWindowGoes) {
  std::vector<uint32_t> got;
  const kw::plat::TargetId w = kw::AllocateObjWindow([&](kw::TMessage& m) { got.push_back(m.Msg); });
  auto& loop = kw::plat::MainLoop::Main();
  loop.PostMessage(w, 0x401);
  loop.PostMessage(w, 0x402);
  // Runs the loop until it reports nothing left to do, so both messages have been delivered.
  while (loop.ProcessPending()) {
  }
  EXPECT_EQ(got, (std::vector<uint32_t>{0x401, 0x402}));
  loop.PostMessage(w, 0x403);
  kw::DeallocateObjWindow(w);
  while (loop.ProcessPending()) {
  }
  EXPECT_EQ(got.size(), 2u);  // queued for a destroyed window: dropped
}

TEST(ObjInst, ManyWindowsAndWindowsWithoutMethodLeaveNothingBehind) {
  // Taken as a baseline, so methods held from elsewhere do not upset the comparison.
  const size_t before = kw::ObjWindowMethodsInUse();
  std::vector<kw::plat::TargetId> windows;
  for (int i = 0; i < 400; ++i) windows.push_back(kw::AllocateObjWindow([](kw::TMessage& m) { m.Result = 2; }));
  EXPECT_EQ(kw::ObjWindowMethodsInUse(), before + 400);
  EXPECT_EQ(kw::SendObjMessage(windows[350], 1), 2);
  const kw::plat::TargetId plain = kw::AllocateObjWindow();
  EXPECT_EQ(kw::ObjWindowMethodsInUse(), before + 400);
  EXPECT_EQ(kw::SendObjMessage(plain, 1), 0);
  kw::DeallocateObjWindow(plain);
  for (auto w : windows) kw::DeallocateObjWindow(w);
  EXPECT_EQ(kw::ObjWindowMethodsInUse(), before);
}

}  // namespace
