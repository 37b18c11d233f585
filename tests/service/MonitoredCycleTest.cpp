// Scan cycles with the real folder change monitors: a request that was not admitted, or that
// failed while young, is offered again by a later cycle without any further change.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "service/RSCheckNetwork.h"
#include "tests/service/ServiceTestSupport.h"

using kwsvc::Exists;
using kwsvc::WaitUntil;

namespace {

class MonitoredCycle : public kwsvc::ServiceTest {};

TEST_F(MonitoredCycle, NoRequestIsLost) {
  Registry(
      "[Software\\Kestrowan]\n\"RemoteServiceFlag\"=\"65540\"\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n"
      "\"MaxParallelListings\"=dword:00000001\n");
  Folder("watch/a/b/c");
  kw::RequestProcessors().Monitors = [] { return std::make_unique<kw::TdmCheckNetwork>(); };
  kwsvc::Gate gate;
  std::atomic<int> firstCalls{0}, secondCalls{0}, youngCalls{0};
  kw::RequestProcessors().Listing = [&](const std::u16string& file, const std::u16string&) {
    if (file.ends_with(u"Kestrowan.listrequest1$$$")) {
      ++firstCalls;
      gate.Wait();
      return true;
    }
    if (file.ends_with(u"Kestrowan.listrequest2$$$")) {
      ++secondCalls;
      return true;
    }
    // Fails once while young (the file stays), then succeeds.
    return ++youngCalls > 1;
  };
  kw::TKestrowan_RemoteService& s = Create();
  s.GetWatchFolders();
  s.CreateMonitors();
  ASSERT_EQ(s.MonitorCount(), 1u);

  // Two requests in one folder, one listing at a time: the second is not admitted.
  const std::string first = Request("watch/a/b/c/Kestrowan.listrequest1$$$");
  ASSERT_TRUE(WaitUntil([&] {
    s.Timer1Timer(nullptr);
    return firstCalls.load() == 1;
  }));
  const std::string second = Request("watch/a/b/c/Kestrowan.listrequest2$$$");
  ASSERT_TRUE(WaitUntil([&] {
    s.Timer1Timer(nullptr);
    return log_.Contains("Got 1 actions for C:\\watch") && log_.Count("Got 1 actions for C:\\watch") >= 2;
  }));
  s.Timer1Timer(nullptr);
  EXPECT_EQ(secondCalls.load(), 0);
  gate.Open();
  // No change comes any more; cycles alone get the second request done.
  ASSERT_TRUE(WaitUntil([&] {
    s.Timer1Timer(nullptr);
    return !Exists(first) && !Exists(second);
  })) << log_.Dump();
  EXPECT_EQ(secondCalls.load(), 1);

  // A young failure stays and is answered by a later cycle.
  const std::string young = Request("watch/a/Kestrowan.listrequest3$$$");
  ASSERT_TRUE(WaitUntil([&] {
    s.Timer1Timer(nullptr);
    return !Exists(young);
  })) << log_.Dump();
  EXPECT_EQ(youngCalls.load(), 2);

  // Once nothing is left, a cycle checks no folder.
  kw::WaitForAllTasks();
  s.Timer1Timer(nullptr);
  const size_t before = log_.Texts(3).size();
  s.Timer1Timer(nullptr);
  EXPECT_EQ(log_.Texts(3).size(), before) << log_.Dump();
}

}  // namespace
