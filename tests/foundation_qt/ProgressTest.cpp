// The progress dialog, offscreen, with its clock moved by hand.
#include "foundation/qt/Progress.h"

#include <gtest/gtest.h>

#include <QCloseEvent>
#include <thread>

#include "foundation/QvUtils.h"
#include "platform/threads/Threads.h"
#include "tests/foundation_qt/QtTestSupport.h"
#include "tests/tools/TestSupport.h"

using namespace kw;

namespace {

TEST(Progress, ShownOnlyForJobsThatTakeTime) {
  kwqt::App();
  kwtest::ScratchRoot root;
  TFProgress* p = GetProgressForm();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(GetProgressForm(), p);
  EXPECT_EQ(p->windowTitle(), QStringLiteral("Progress"));
  EXPECT_EQ(p->CancelButton->text(), QStringLiteral("Cancel"));
  // Another thread has none and gets none.
  TFProgress* other = p;
  std::thread([&] { other = GetProgressForm(); }).join();
  EXPECT_EQ(other, nullptr);

  // A job at a third of its maximum within its first second is never shown.
  p->StartMsg(u"Copying", 300, true, false, true);
  EXPECT_TRUE(p->IsBeingUsed());
  EXPECT_TRUE(p->Report(100));
  EXPECT_FALSE(p->isVisible());
  // After a second: not while more than a third is done, then once it is not.
  p->FStartTime = plat::MonotonicMilliseconds() - 1500;
  EXPECT_TRUE(p->Report(150));
  EXPECT_FALSE(p->isVisible());
  EXPECT_TRUE(p->Report(90));
  EXPECT_TRUE(p->isVisible());
  EXPECT_EQ(p->ProgressBar1->value(), 90);
  EXPECT_TRUE(p->Report(1000));
  EXPECT_EQ(p->ProgressBar1->value(), 300);
  EXPECT_TRUE(p->Report(-1));
  EXPECT_EQ(p->ProgressBar1->value(), 300);
  EXPECT_FALSE(p->grab().isNull());

  // Closing a visible dialog by its close box is refused.
  EXPECT_FALSE(p->close());
  EXPECT_TRUE(p->isVisible());
  // Cancel ends the job.
  p->CancelButton->click();
  EXPECT_FALSE(p->Report(120));
  p->Stop();
  EXPECT_FALSE(p->isVisible());
  EXPECT_FALSE(p->IsBeingUsed());

  // Skip beside Cancel, 16 pixels apart; Skip ends the job too.
  p->Start(10, true, true, false);
  EXPECT_FALSE(p->Canceled());
  EXPECT_TRUE(p->btSkip->isVisibleTo(p));
  EXPECT_EQ(p->CancelButton->Left(), p->btSkip->Left() + p->btSkip->Width() + 16);
  p->ShowItNow();
  EXPECT_TRUE(p->isVisible());
  p->btSkip->click();
  EXPECT_FALSE(p->Report(5));
  p->StopEntirely();
  EXPECT_FALSE(p->isVisible());

  delete p;
  EXPECT_EQ(CurrentProgressForm(), nullptr);
}

}  // namespace
