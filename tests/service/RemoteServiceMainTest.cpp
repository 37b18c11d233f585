#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "platform/system/Errors.h"
#include "platform/threads/MainLoop.h"
#include "platform/threads/Threads.h"
#include "service/MakeChecksums.h"
#include "service/Pipes.h"
#include "service/RemoteServiceConfig.h"
#include "service/RequestFiles.h"
#include "service/ServiceJournal.h"
#include "tests/service/ServiceTestSupport.h"

using namespace kw;
using kwsvc::Exists;
using kwsvc::Gate;
using kwsvc::WaitUntil;

namespace {

const std::string kMask = "Kestrowan.*request*$$$*";

// Adds nothing to ServiceTest; it gives these tests a suite name of their own. The log, the drive
// root, the service object and the helpers that write settings and requests come from the base.
class RemoteServiceMain : public kwsvc::ServiceTest {};

// Every lifecycle handler's status lines, in order.
TEST_F(RemoteServiceMain, LifecycleLines) {
  // The polling interval sits above the low 16 bits of the flag, in seconds: 65536 / 65536 = 1,
  // which is why the timer goes from 60000 to 1000 once ServiceStart has read the settings.
  Registry("[Software\\Kestrowan]\n\"RemoteServiceFlag\"=\"65536\"\n");
  TKestrowan_RemoteService& s = Create();
  EXPECT_EQ(log_.Texts(), std::vector<std::string>{"ServiceCreate"});
  EXPECT_EQ(s.TimerInterval(), 60000);
  // Kept for the last check of the test: pause, continue and stop must all leave this value as it
  // was after creation.
  const double since = s.StatusSnapshot().RunningSince;
  EXPECT_GT(since, 40000.0);

  bool started = false;
  s.ServiceStart(started);
  EXPECT_TRUE(started);
  EXPECT_TRUE(s.HasActionThread());
  EXPECT_EQ(s.TimerInterval(), 1000);
  // Only the first five lines are compared, because the action thread is already running when the
  // log is copied and may have added lines of its own.
  const std::vector<std::string> startLines = {"ServiceCreate", "Processing ServiceStart",
                                               "Getting Prefs From Registry", "Got Prefs OK", "ServiceStart done."};
  auto texts = log_.Texts();
  // Has to be an ASSERT: with fewer than five lines, begin() + 5 below would run past the end of
  // the vector.
  ASSERT_GE(texts.size(), startLines.size());
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 5), startLines);
  ASSERT_TRUE(WaitUntil([&] { return log_.Find("Running.") >= 0; })) << log_.Dump();

  bool paused = false;
  s.ServicePause(paused);
  EXPECT_TRUE(paused);
  EXPECT_FALSE(s.HasActionThread());
  EXPECT_EQ(log_.Texts().back(), "ServicePause");

  // The log size before the call is the index the next line will get, so finding "Processing
  // ServiceStart" at exactly this index shows that continuing logs nothing before it.
  const int continued = static_cast<int>(log_.Size());
  s.ServiceStart(started);  // continue
  EXPECT_EQ(log_.Find("Processing ServiceStart", continued), continued);
  EXPECT_TRUE(s.HasActionThread());

  // The control code only asks for a re-read; the settings are read later, on the action thread.
  // That is why the log is searched from here on and the result is waited for.
  EXPECT_TRUE(s.DoCustomControl(128));
  const int custom = log_.Find("DoCustomControl(128)", continued);
  ASSERT_GE(custom, 0);
  EXPECT_EQ(log_.Lines()[static_cast<size_t>(custom)].row, 1);
  // The next cycle begins with the re-read.
  ASSERT_TRUE(WaitUntil([&] { return log_.Find("Update needed", custom) >= 0; })) << log_.Dump();
  // The three lines must be neighbours: a cycle logs "Running.", then notes the pending request,
  // then reads the settings. A line slipped in between, or a re-read before the cycle begins,
  // fails here.
  const int update = log_.Find("Update needed", custom);
  EXPECT_EQ(log_.Lines()[static_cast<size_t>(update - 1)].text, "Running.");
  EXPECT_EQ(log_.Lines()[static_cast<size_t>(update + 1)].text, "Getting Prefs From Registry");
  // NeedUpdate falls back to false once a read has succeeded. Waiting for it keeps the stop below
  // from cutting into the re-read.
  ASSERT_TRUE(WaitUntil([&] { return !s.NeedUpdate(); }));

  bool stopped = false;
  s.ServiceStop(stopped);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(StopRequested.load());
  EXPECT_FALSE(s.HasActionThread());
  EXPECT_EQ(log_.Texts().back(), "ServiceStop");

  EXPECT_EQ(s.GetServiceController(), &ServiceController);
  EXPECT_EQ(log_.Texts().back(), "GetServiceController");
  // No watch folder is set in this test, so no folder or request lines appear and everything
  // logged belongs to row 1.
  for (const auto& l : log_.Lines()) EXPECT_EQ(l.row, 1) << l.text;
  EXPECT_EQ(s.StatusSnapshot().RunningSince, since);
}

// An unreadable hive makes ServiceStart throw before it reports success or creates the action
// thread. The log ends at the attempt to read, without "Got Prefs OK".
TEST_F(RemoteServiceMain, StartFailsWhenTheOptionsCannotBeRead) {
  std::filesystem::create_directories(plat::StateFolder());
  kwtest::WriteFile(plat::StateFolder() + "/HKEY_LOCAL_MACHINE.reg", "not a hive\n");
  TKestrowan_RemoteService& s = Create();
  bool started = false;
  // Caught by hand because the whole message counts: it must name the native path of the hive as
  // well as the cause.
  try {
    s.ServiceStart(started);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to open config - " + plat::StateFolder() +
                                         "/HKEY_LOCAL_MACHINE.reg: The registry file is damaged. (error 1009)");
  }
  EXPECT_FALSE(started);
  EXPECT_FALSE(s.HasActionThread());
  EXPECT_EQ(log_.Texts(), (std::vector<std::string>{"ServiceCreate", "Processing ServiceStart",
                                                    "Getting Prefs From Registry"}));
}

// A re-read that fails (a damaged hive) stays asked for: each cycle tries again, quietly, and
// the hive once mended is read without another control code. The failure is reported once per
// control code.
TEST_F(RemoteServiceMain, AFailedReReadIsTriedAgainEachCycleAndReportedOncePerRequest) {
  // The backslashes are escaped twice, once for C++ and once for the hive: C:\\\\old in this
  // source is C:\\old in the hive text and C:\old as the service reads it.
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\old\"\n");
  TKestrowan_RemoteService& s = Create();
  bool started = false;
  s.ServiceStart(started);
  ASSERT_TRUE(WaitUntil([&] { return log_.Find("Running.") >= 0; })) << log_.Dump();
  const std::string damaged = "Exception: Unable to open config - " + plat::StateFolder() +
                              "/HKEY_LOCAL_MACHINE.reg: The registry file is damaged. (error 1009)";
  // Two rounds are needed to tell "once per control code" from "once per service": the second
  // request must produce a report of its own although the text is the same.
  for (int request = 1; request <= 2; ++request) {
    SCOPED_TRACE(request);
    // The damage has to be in place before the control code is sent, or the action thread could
    // read the still intact hive and clear the request.
    PutHive("not a hive\n");
    // Taken before the control code, so everything this request causes lies at or after this index
    // and lines of the earlier round are not counted.
    const int from = static_cast<int>(log_.Size());
    EXPECT_TRUE(s.DoCustomControl(128));
    ASSERT_TRUE(WaitUntil([&] { return log_.Find(damaged, from) >= 0; })) << log_.Dump();
    // Three more cycles, each of which tries the hive again.
    const int reported = log_.Find(damaged, from);
    // Each step looks for the next "Running." after the one found last, so the loop passes three
    // separate cycles and cannot count the same line twice.
    int cycle = reported;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(WaitUntil([&] { return log_.Find("Running.", cycle + 1) >= 0; })) << log_.Dump();
      cycle = log_.Find("Running.", cycle + 1);
    }
    EXPECT_TRUE(s.NeedUpdate());
    // The comparisons add 1 or 0. All three totals must stay 1 although at least three cycles have
    // retried since: a retry logs neither the update, nor the read, nor the failure again.
    int reports = 0, updates = 0, reads = 0;
    const auto lines = log_.Lines();
    for (size_t i = static_cast<size_t>(from); i < lines.size(); ++i) {
      reports += lines[i].text == damaged;
      updates += lines[i].text == "Update needed";
      reads += lines[i].text == "Getting Prefs From Registry";
    }
    EXPECT_EQ(reports, 1) << log_.Dump();
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(reads, 1);
    // A failed read leaves the former folders in force: in round 1 those from the start (C:\old),
    // in round 2 those that the first round's mended hive brought in (C:\new1).
    EXPECT_EQ(s.WatchChecksumFolders(), (std::vector<std::u16string>{request == 1 ? u"C:\\old" : u"C:\\new1"}));

    // Mended: the next cycle reads it, without a control code.
    const int mended = static_cast<int>(log_.Size());
    // Round 1 writes C:\new1 and round 2 C:\new2, so each round can tell its own successful read
    // from the state before it.
    Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\new" + std::to_string(request) + "\"\n");
    ASSERT_TRUE(WaitUntil([&] { return !s.NeedUpdate(); })) << log_.Dump();
    EXPECT_EQ(s.WatchChecksumFolders(), (std::vector<std::u16string>{u"C:\\new" + plat::W(std::to_string(request))}));
    EXPECT_GE(log_.Find("Got Prefs OK", mended), 0) << log_.Dump();
  }
  bool stopped = false;
  s.ServiceStop(stopped);
}

// Pause lets the running request finish before the action thread ends.
TEST_F(RemoteServiceMain, PauseWaitsForTheRunningTask) {
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n");
  const std::string request = Request("watch/Kestrowan.checksumrequest$$$");
  Gate gate;
  std::atomic<bool> entered{false}, finished{false};
  std::u16string seenFile, seenFolder;
  RequestProcessors().Checksum = [&](const std::u16string& file, const std::u16string& folder) {
    seenFile = file;
    seenFolder = folder;
    // Set after the two plain strings are written. The test thread reads them only once it has
    // seen this atomic as true, so they need no lock.
    entered = true;
    gate.Wait();
    finished = true;
    return true;
  };
  TKestrowan_RemoteService& s = Create();
  bool started = false;
  s.ServiceStart(started);
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); })) << log_.Dump();
  EXPECT_EQ(seenFile, u"C:\\watch\\Kestrowan.checksumrequest$$$");
  EXPECT_EQ(seenFolder, u"C:\\watch\\");

  // ServicePause blocks as long as the task is held, so it runs on a thread of its own and tells
  // of its return through this flag.
  std::atomic<bool> pauseReturned{false};
  std::thread control([&] {
    bool paused = false;
    s.ServicePause(paused);
    pauseReturned = true;
  });
  // Gives a pause that does not wait enough time to return and be caught by the next check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(pauseReturned.load());  // the task is still held
  // Unlike a stop, a pause must not raise StopRequested: processors watch that flag and would
  // break off the request that pause is meant to let finish.
  EXPECT_FALSE(StopRequested.load());
  // Must come before the join: the task waits for the gate, the pause for the task and the join
  // for the pause.
  gate.Open();
  control.join();
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(Exists(request));
  // A message may span two lines, and the search text holds the line break too. The three indexes
  // show the order: the request is deleted, then reported done, and only then does the pause log
  // its end.
  const int done = log_.Find("Done with request\r\nC:\\watch\\Kestrowan.checksumrequest$$$");
  const int deleting = log_.Find("Deleting request:\r\nC:\\watch\\Kestrowan.checksumrequest$$$");
  const int pause = log_.Find("ServicePause");
  ASSERT_GE(done, 0) << log_.Dump();
  EXPECT_LT(deleting, done);
  EXPECT_LT(done, pause);
  EXPECT_EQ(log_.Texts().back(), "ServicePause");
  // Lines about the same request go to different rows: "Done with request" to row 2, "Processing
  // request" to row 4.
  EXPECT_EQ(log_.Lines()[static_cast<size_t>(done)].row, 2);
  const int processing = log_.Find("Processing request:\r\nC:\\watch\\Kestrowan.checksumrequest$$$");
  ASSERT_GE(processing, 0);
  EXPECT_EQ(log_.Lines()[static_cast<size_t>(processing)].row, 4);
  EXPECT_EQ(TaskListCount(), 0u);
}

// A request reaches its processor with the path the folder check found, in UTF-16, whatever
// the watch folder's name holds (the 8-bit code page holds none of the last three).
TEST_F(RemoteServiceMain, RequestPathsReachTheProcessorsAsFound) {
  // The last name lies outside the basic plane: U+1F4C1 takes two UTF-16 units and four UTF-8
  // bytes, so a conversion that handles units one by one would spoil it.
  const std::u16string names[] = {u"ascii", u"\u00fcber", u"\u00fcber\u4e2d", u"\u0414\u0430\u043d\u043d\u044b\u0435",
                                  u"emoji-\U0001F4C1"};
  std::string folders;
  for (const std::u16string& n : names) {
    // Builds one comma-separated value, the form in which the setting holds several folders. The
    // separator is left out before the first entry.
    folders += (folders.empty() ? "" : ",") + std::string("C:\\\\") + plat::U8(n);
    Request(plat::U8(n) + "/Kestrowan.listrequest$$$");
    Request(plat::U8(n) + "/Kestrowan.checksumrequest$$$");
  }
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"" + folders + "\"\n");
  std::mutex lock;
  // Sets, because the tasks run on several threads and arrive in no fixed order. The lock guards
  // both.
  std::set<std::pair<std::u16string, std::u16string>> listings, checksums;
  RequestProcessors().Listing = [&](const std::u16string& file, const std::u16string& folder) {
    std::lock_guard<std::mutex> g(lock);
    listings.emplace(file, folder);
    return true;
  };
  RequestProcessors().Checksum = [&](const std::u16string& file, const std::u16string& folder) {
    std::lock_guard<std::mutex> g(lock);
    checksums.emplace(file, folder);
    return true;
  };
  TKestrowan_RemoteService& s = Create();
  // Without ServiceStart there is no action thread to read the settings, so the folders are loaded
  // by hand and one cycle is run on this thread. That one cycle must take up all ten requests.
  s.GetWatchFolders();
  ASSERT_TRUE(s.Timer1Timer(nullptr));
  WaitForAllTasks();
  std::lock_guard<std::mutex> g(lock);
  for (const std::u16string& n : names) {
    SCOPED_TRACE(plat::U8(n));
    const std::u16string folder = u"C:\\" + n + u"\\";
    EXPECT_EQ(listings.count({folder + u"Kestrowan.listrequest$$$", folder}), 1u);
    EXPECT_EQ(checksums.count({folder + u"Kestrowan.checksumrequest$$$", folder}), 1u);
    EXPECT_FALSE(Exists(root_.DriveC() + "/" + plat::U8(n) + "/Kestrowan.listrequest$$$"));
    EXPECT_FALSE(Exists(root_.DriveC() + "/" + plat::U8(n) + "/Kestrowan.checksumrequest$$$"));
  }
  // Together with the count of 1 for each name, a size of five rules out extra calls with a
  // wrongly converted path.
  EXPECT_EQ(listings.size(), 5u);
  EXPECT_EQ(checksums.size(), 5u);
}

// Stop cuts the running requests short; a request that the stop interrupted stays.
TEST_F(RemoteServiceMain, StopCutsTheRunningTasksShort) {
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n");
  // The age matters: a request of 120 seconds whose processor fails is normally deleted, since it
  // is past the one-minute limit. If it is still there afterwards, the stop is what spared it.
  const std::string listing = Request("watch/Kestrowan.listrequest$$$", 120);
  const std::string checksum = Request("watch/Kestrowan.checksumrequest$$$", 120);
  std::atomic<int> entered{0}, sawStop{0};
  // Stands for a long job that watches the stop flag. It returns false, the answer of an
  // unfinished request, and counts both its start and its end.
  auto untilStop = [&] {
    ++entered;
    while (!StopRequested.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ++sawStop;
    return false;
  };
  RequestProcessors().Listing = [&](const std::u16string&, const std::u16string&) { return untilStop(); };
  RequestProcessors().Checksum = [&](const std::u16string&, const std::u16string&) { return untilStop(); };
  TKestrowan_RemoteService& s = Create();
  bool started = false, stopped = false;
  s.ServiceStart(started);
  // Both tasks must be inside their processors before the stop; otherwise one might never start
  // and sawStop would not reach 2.
  ASSERT_TRUE(WaitUntil([&] { return entered.load() == 2; })) << log_.Dump();
  s.ServiceStop(stopped);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(sawStop.load(), 2);
  EXPECT_EQ(TaskListCount(), 0u);
  EXPECT_EQ(log_.Texts().back(), "ServiceStop");
  EXPECT_TRUE(Exists(listing)) << "a request cut short by the stop is kept for the next start";
  EXPECT_TRUE(Exists(checksum));
  EXPECT_FALSE(log_.Contains("Deleting request"));
}

// Once a stop is requested the folder check ends after the entry in hand, and still reports.
TEST_F(RemoteServiceMain, StopEndsTheFolderCheckAfterTheEntryInHand) {
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n");
  std::vector<std::string> old;
  // Two hours old, so the folder check deletes each of them itself without calling a processor.
  // The number of files left then tells exactly how far the search went.
  for (int i = 0; i < 5; ++i) old.push_back(Request("watch/Kestrowan.listrequest" + std::to_string(i) + "$$$", 7200));
  std::atomic<int> calls{0};
  RequestProcessors().Listing = [&](const std::u16string&, const std::u16string&) { return ++calls, true; };
  TKestrowan_RemoteService& s = Create();
  s.GetWatchFolders();
  // Raised by hand and before the cycle, so the flag already stands when the first entry is
  // handled. The cycle still runs and returns true.
  StopRequested.store(true);
  ASSERT_TRUE(s.Timer1Timer(nullptr));
  int left = 0;
  for (const auto& r : old) left += Exists(r);
  EXPECT_EQ(left, 4);  // one entry handled (deleted by the age rule), then the search ended
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(log_.Texts().back(), "Lister/Checksummer Tasks Running: 0. Watching C:\\watch\\" + kMask);
}

// With a limit of 1, three checksum requests run one after the other, one per cycle.
TEST_F(RemoteServiceMain, ThreeChecksumRequestsWithALimitOfOne) {
  // With MaxParallelMD5s at 1 a second checksum request is not admitted while one runs.
  // ThreadPriority 0 must put the task threads at idle priority, which the processor checks from
  // within.
  Registry(
      "[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n\"MaxParallelMD5s\"=dword:00000001\n"
      "\"ThreadPriority\"=dword:00000000\n");
  std::vector<std::string> requests;
  for (int i = 1; i <= 3; ++i) requests.push_back(Request("watch/Kestrowan.checksumrequest" + std::to_string(i) + "$$$"));
  std::mutex lock;
  std::condition_variable cv;
  // Plain integers, all guarded by lock. releases counts permissions rather than being a flag, so
  // one given before the task begins to wait is not lost.
  int releases = 0, active = 0, maxActive = 0, calls = 0;
  std::atomic<int> idlePriority{0};
  RequestProcessors().Checksum = [&](const std::u16string&, const std::u16string&) {
    if (plat::GetPriorityOfThread(plat::CurrentThreadId()) == plat::THREAD_PRIORITY_IDLE) ++idlePriority;
    std::unique_lock<std::mutex> l(lock);
    ++calls;
    maxActive = std::max(maxActive, ++active);
    // The wait gives up the lock while it sleeps; otherwise the test thread could not read calls
    // or add a release. Each task uses up one release, so one is let go per round.
    cv.wait(l, [&] { return releases > 0; });
    --releases;
    --active;
    return true;
  };
  TKestrowan_RemoteService& s = Create();
  s.GetWatchFolders();
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(s.Timer1Timer(nullptr));
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> g(lock);
      return calls == round;
    }));
    // Another cycle while the one task runs admits nothing.
    ASSERT_TRUE(s.Timer1Timer(nullptr));
    // Every round runs two cycles while one task is active, and the count covers the whole log: 2
    // after round 1, 4 after round 2, 6 after round 3.
    EXPECT_EQ(log_.Count("Lister/Checksummer Tasks Running: 1. Watching C:\\watch\\" + kMask), 2 * round)
        << log_.Dump();
    {
      std::lock_guard<std::mutex> g(lock);
      EXPECT_EQ(calls, round);
      ++releases;
    }
    cv.notify_all();
    // The next round needs the free place: a cycle run while the finished task still counts as
    // running would admit nothing and calls would stay behind round.
    ASSERT_TRUE(WaitUntil([&] { return RunningTaskCount() == 0; }));
  }
  EXPECT_EQ(maxActive, 1);
  EXPECT_EQ(idlePriority.load(), 3);
  for (const auto& r : requests) EXPECT_FALSE(Exists(r)) << r;
  int admitted = 0;
  // rfind with position 0 is a test for a prefix. Three such lines in row 4, from six cycles, show
  // that the cycles that admitted nothing did not announce a request either.
  for (const auto& t : log_.Texts(4)) admitted += t.rfind("Processing request:\r\n", 0) == 0;
  EXPECT_EQ(admitted, 3);
}

// A request older than an hour is deleted unread; a name with ".$kestrowan" is never touched.
TEST_F(RemoteServiceMain, OldRequestsAndExcludedNames) {
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n");
  // 61 minutes lies just past the limit of one hour, so the folder check itself deletes the file
  // and no processor is called.
  const std::string old = Request("watch/Kestrowan.listrequest$$$", 61 * 60);
  // Two hours old on purpose: without the exclusion the age rule would delete it.
  const std::string excluded = Request("watch/Kestrowan.listrequest$$$part.$kestrowan", 2 * 3600);
  // Tests the exclusion without regard to case. This file is young, so if it were not excluded it
  // would be handed to the checksum processor and counted.
  const std::string excludedUpper = Request("watch/Kestrowan.checksumrequest$$$.$KESTROWAN");
  // Its name fits the mask, but a folder is no request and must be neither processed nor removed.
  std::filesystem::create_directories(root_.DriveC() + "/watch/Kestrowan.folderrequest$$$");  // a folder
  std::atomic<int> calls{0};
  RequestProcessors().Listing = [&](const std::u16string&, const std::u16string&) { return ++calls, true; };
  RequestProcessors().Checksum = [&](const std::u16string&, const std::u16string&) { return ++calls, true; };
  TKestrowan_RemoteService& s = Create();
  s.GetWatchFolders();
  ASSERT_TRUE(s.Timer1Timer(nullptr));
  WaitForAllTasks();
  EXPECT_FALSE(Exists(old));
  EXPECT_TRUE(Exists(excluded));
  EXPECT_TRUE(Exists(excludedUpper));
  EXPECT_TRUE(Exists(root_.DriveC() + "/watch/Kestrowan.folderrequest$$$"));
  EXPECT_EQ(calls.load(), 0);
  EXPECT_FALSE(log_.Contains("Processing request")) << log_.Dump();
  // Even the deletion of the old request goes unmentioned in the log. The mask in the status line
  // does not trip this check, since it holds stars where the name has "list".
  EXPECT_FALSE(log_.Contains("Kestrowan.listrequest$$$")) << log_.Dump();
  EXPECT_EQ(log_.Texts().back(), "Lister/Checksummer Tasks Running: 0. Watching C:\\watch\\" + kMask);
}

// A failed request is kept while it is young and deleted once it is older than a minute.
TEST_F(RemoteServiceMain, FailedRequestsByAge) {
  // One age on each side of the one-minute limit for failed requests: at 10 seconds the file
  // stays, at 120 seconds it goes.
  struct Case {
    int secondsAgo;
    bool kept;
  } cases[] = {{10, true}, {120, false}};
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n");
  std::atomic<int> calls{0};
  RequestProcessors().Listing = [&](const std::u16string&, const std::u16string&) { return ++calls, false; };
  TKestrowan_RemoteService& s = Create();
  s.GetWatchFolders();
  for (const Case& c : cases) {
    calls = 0;
    const std::string request = Request("watch/Kestrowan.listrequest$$$", c.secondsAgo);
    ASSERT_TRUE(s.Timer1Timer(nullptr));
    // Both conditions are needed: calls turns 1 while the job is still at work, and the age rule
    // is applied only after the processor has returned false.
    ASSERT_TRUE(WaitUntil([&] { return RunningTaskCount() == 0 && calls.load() == 1; }));
    EXPECT_EQ(Exists(request), c.kept) << c.secondsAgo;
    // A kept request is offered again once its job has finished.
    ASSERT_TRUE(s.Timer1Timer(nullptr));
    WaitForAllTasks();
    // The kept request is called a second time, hence 2. The deleted one cannot be offered again,
    // so its count stays at 1.
    EXPECT_EQ(calls.load(), c.kept ? 2 : 1) << c.secondsAgo;
    // Clears the way for the next case, which uses the same name. If the file is already gone,
    // remove just returns false.
    std::filesystem::remove(request);
  }
}

// A request whose writer still holds it open when it is taken up is read once the writer is
// done, answered once and deleted: what was read is what is deleted.
TEST_F(RemoteServiceMain, ARequestStillBeingWrittenIsAnsweredOnce) {
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n");
  const std::string data = Request("watch/a.bin", 0, std::string(5000, 'a'));
  const std::string request = Folder("watch") + "/Kestrowan.checksumrequest$$$";
  // Opened directly instead of through Request, because the descriptor has to stay open while the
  // service takes the request up.
  int writer = ::open(request.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "a.bin", 5), 5);
  // The first wait for the held request: the writer finishes it (a later time, a new size).
  std::atomic<int> waits{0};
  checksum_testing::Hooks() = {};
  // Takes the place of the real sleep between attempts, so the moment at which the writer finishes
  // is fixed instead of depending on timing.
  checksum_testing::Hooks().Sleep = [&](int) {
    // Only the first wait completes the file; later ones return at once. By then the descriptor is
    // closed and must not be written to again.
    if (waits++ != 0) return;
    // Ends the first line and adds the closing one: 22 bytes more, so the file grows from 5 to 27
    // bytes after the folder check has found it.
    const std::string rest = "\r\n\\\\\\ CHECKSUMREQ V5\r\n";
    EXPECT_EQ(::write(writer, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    // Leaves the access time alone and puts the modification time 5 seconds ahead, so it surely
    // differs from the time the file had when it was found, however coarse the clock.
    const struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 5, 0}};
    EXPECT_EQ(::futimens(writer, later), 0);
    ::close(writer);
    // Marks the descriptor as closed, so the clean-up after the cycles does not close it a second
    // time.
    writer = -1;
  };
  // Removes the hook on every way out, including a failed ASSERT, which returns early. The hook
  // refers to local variables of this test and must not outlive them.
  struct Reset {
    ~Reset() { checksum_testing::Hooks() = {}; }
  } reset;
  TKestrowan_RemoteService& s = Create();
  RequestProcessors().Checksum = [&s](const std::u16string& file, const TRequestFolder& folder) {
    return ProcessChecksumRequest(s.ProcessorLink(), file, folder.Path, folder.Held);
  };
  s.GetWatchFolders();
  // The second cycle is the proof of "once": a request left behind by the first one would be
  // answered again and double the counts below.
  for (int cycle = 0; cycle < 2; ++cycle) {
    ASSERT_TRUE(s.Timer1Timer(nullptr));
    WaitForAllTasks();
  }
  if (writer >= 0) ::close(writer);
  EXPECT_GE(waits.load(), 1);
  EXPECT_FALSE(Exists(request)) << log_.Dump();
  const std::string path = "C:\\watch\\Kestrowan.checksumrequest$$$";
  EXPECT_EQ(log_.Count("Processing chkreq " + path), 1) << log_.Dump();
  EXPECT_EQ(log_.Count("Done with checksums, allok=1"), 1);
  EXPECT_EQ(log_.Count("Deleting request:\r\n" + path), 1);
  EXPECT_EQ(log_.Count("Done with request\r\n" + path), 1);
  EXPECT_EQ(std::filesystem::file_size(data + ".KestrowanMD5"), 48u);
}

// A request that is not deleted (a next one renamed over it while it was answered) is not
// said to be: the next one is answered by the next cycle, and only its deletion is told.
TEST_F(RemoteServiceMain, DeletionIsToldOnlyOfARequestThatIsGone) {
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n");
  const std::string request = Request("watch/Kestrowan.listrequest$$$", 0, "first\r\n");
  // A name outside the mask, so the folder check passes it by until it is renamed.
  const std::string next = Request("watch/next.tmp", 0, "second\r\n");
  std::mutex lock;
  std::vector<std::string> read;
  RequestProcessors().Listing = [&](const std::u16string& file, const TRequestFolder& folder) {
    std::string bytes;
    EXPECT_EQ(LoadRequestFile(file, TRequestRetries{}, bytes, &folder.Held), 0u);
    std::lock_guard<std::mutex> g(lock);
    read.push_back(bytes);
    // Replaces the request after its content was read but before the service deletes it. The path
    // then names a different file, which nobody has answered yet.
    if (read.size() == 1) std::filesystem::rename(next, request);
    return true;
  };
  TKestrowan_RemoteService& s = Create();
  s.GetWatchFolders();
  const std::string path = "C:\\watch\\Kestrowan.listrequest$$$";
  ASSERT_TRUE(s.Timer1Timer(nullptr));
  WaitForAllTasks();
  // The processor returned true, yet the file under that name must survive, because it is not the
  // one that was read. Nothing may be logged about a deletion or a finished request.
  EXPECT_TRUE(Exists(request));
  EXPECT_EQ(kwtest::ReadFile(request), "second\r\n");
  EXPECT_FALSE(log_.Contains("Deleting request")) << log_.Dump();
  EXPECT_FALSE(log_.Contains("Done with request")) << log_.Dump();
  ASSERT_TRUE(s.Timer1Timer(nullptr));
  WaitForAllTasks();
  EXPECT_FALSE(Exists(request));
  // Each content is read once and in order: the replacement is neither lost nor mistaken for the
  // first request.
  EXPECT_EQ(read, (std::vector<std::string>{"first\r\n", "second\r\n"}));
  EXPECT_EQ(log_.Count("Deleting request:\r\n" + path), 1);
  EXPECT_EQ(log_.Count("Done with request\r\n" + path), 1);
}

// A request read through a link to a file in its folder is deleted as the link, once answered;
// the file it leads to stays.
TEST_F(RemoteServiceMain, ARequestReadThroughALinkIsDeletedAsTheLink) {
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n");
  const std::string target = Request("watch/request.txt", 0, "linked\r\n");
  const std::string request = Folder("watch") + "/Kestrowan.listrequest$$$";
  // The link is relative, so it resolves to request.txt in the same folder. That name does not fit
  // the mask, so the target is not a request itself.
  std::filesystem::create_symlink("request.txt", request);
  std::atomic<int> calls{0};
  RequestProcessors().Listing = [&](const std::u16string& file, const TRequestFolder& folder) {
    std::string bytes;
    EXPECT_EQ(LoadRequestFile(file, TRequestRetries{}, bytes, &folder.Held), 0u);
    EXPECT_EQ(bytes, "linked\r\n");
    return ++calls, true;
  };
  TKestrowan_RemoteService& s = Create();
  s.GetWatchFolders();
  ASSERT_TRUE(s.Timer1Timer(nullptr));
  WaitForAllTasks();
  EXPECT_EQ(calls.load(), 1);
  // Asks about the link itself. The target is checked separately, since deleting through the link
  // would take away the wrong file.
  EXPECT_FALSE(std::filesystem::is_symlink(request)) << log_.Dump();
  EXPECT_EQ(kwtest::ReadFile(target), "linked\r\n");
  EXPECT_EQ(log_.Count("Done with request\r\nC:\\watch\\Kestrowan.listrequest$$$"), 1);
}

// A folder under no watch folder of the settings (a recheck kept across a change of them, a name
// written otherwise) is never opened by its path: its requests are left alone, with one line.
TEST_F(RemoteServiceMain, AFolderUnderNoWatchFolderIsLeftAlone) {
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n");
  Folder("watch");
  const std::string outside = root_.Path() + "/outside";
  std::filesystem::create_directories(outside);
  // One fresh and one old request cover both ways of touching them: the fresh one would go to the
  // processor, the old one would be deleted by the age rule.
  kwtest::WriteFile(outside + "/Kestrowan.listrequest$$$", "x\r\n");
  kwtest::WriteFile(outside + "/Kestrowan.listrequest$$$old", "x\r\n");
  const std::string old = outside + "/Kestrowan.listrequest$$$old";
  ASSERT_EQ(kwtest::Run("touch -d '2 hours ago' " + kwtest::Quote(old)).exitCode, 0);
  // Makes the outside folder reachable as C:\other, so the path itself works; it is turned down
  // because the settings name only C:\watch.
  std::filesystem::create_directory_symlink(outside, root_.DriveC() + "/other");
  const auto before = kwtest::Snapshot(outside);
  std::atomic<int> calls{0};
  RequestProcessors().Listing = [&](const std::u16string&, const std::u16string&) { return ++calls, true; };
  TKestrowan_RemoteService& s = Create();
  s.GetWatchFolders();
  // Called directly, as a cycle would only visit the folders of the settings. Two requests lie
  // there, but one line for the folder is expected.
  s.CheckChecksumFolder(u"C:\\other");
  WaitForAllTasks();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(kwtest::Snapshot(outside), before);
  EXPECT_EQ(log_.Count("Requests left alone, their folder lies under no watch folder: C:\\other\\"), 1) << log_.Dump();
}

// Scan cycles never overlap: a pipe message during a cycle is dropped.
TEST_F(RemoteServiceMain, PipeTriggeredCyclesNeverOverlap) {
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForZIPPackages\"=\" C:\\\\zip\"\n");
  Gate gate;
  std::atomic<int> active{0}, maxActive{0}, calls{0};
  std::u16string seen;
  RequestProcessors().Packages = [&](TKestrowan_RemoteService&, const std::u16string& folder) {
    seen = folder;
    const int now = ++active;
    if (now > maxActive) maxActive = now;
    // Holds only the first call, so the cycle stays open while others are tried. Later calls pass
    // straight through.
    if (++calls == 1) gate.Wait();
    --active;
    return false;
  };
  TKestrowan_RemoteService& s = Create();
  s.GetWatchFolders();
  std::thread first([&] { s.PipeServer1PipeMessage(); });
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
  // From here until the gate opens the first cycle is held, so every attempt below must be turned
  // away. Were one not, calls and maxActive would show it.
  EXPECT_TRUE(s.InTimer());
  s.PipeServer1PipeMessage();  // dropped
  // Tried from another thread and then from this one: whichever thread asks, a cycle in progress
  // makes Timer1Timer return false at once instead of waiting.
  std::thread other([&] { EXPECT_FALSE(s.Timer1Timer(nullptr)); });
  other.join();
  EXPECT_FALSE(s.Timer1Timer(nullptr));
  gate.Open();
  first.join();
  EXPECT_FALSE(s.InTimer());
  // Dropped means dropped: the message that came during the cycle is not kept and run afterwards.
  // A message sent after the end runs a cycle again.
  EXPECT_EQ(calls.load(), 1);
  s.PipeServer1PipeMessage();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(maxActive.load(), 1);
  EXPECT_EQ(seen, u"C:\\zip");  // leading blanks trimmed
  // The turned-away attempts leave no trace in the log either; only the two cycles that ran wrote
  // "Running.".
  EXPECT_EQ(log_.Count("Running."), 2);
}

// Folders are normalised; a missing one reports the error of its search.
TEST_F(RemoteServiceMain, FolderChecksAndTheirFinalLine) {
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:/watch,C:\\\\missing\\\\\"\n");
  Folder("watch");
  TKestrowan_RemoteService& s = Create();
  s.GetWatchFolders();
  // The settings keep the folders as they were written, with slash or trailing backslash. Only the
  // check brings them into one form, so C:/watch appears below as C:\watch\.
  EXPECT_EQ(s.WatchChecksumFolders(), (std::vector<std::u16string>{u"C:/watch", u"C:\\missing\\"}));
  ASSERT_TRUE(s.Timer1Timer(nullptr));
  const auto rows3 = log_.Texts(3);
  // Two lines per folder, in the order of the settings. The missing folder does not end the cycle
  // and gets its final line as well, with the cause in place of "Watching".
  ASSERT_EQ(rows3.size(), 4u) << log_.Dump();
  EXPECT_EQ(rows3[0], "Checking:\r\nC:\\watch\\" + kMask);
  EXPECT_EQ(rows3[1], "Lister/Checksummer Tasks Running: 0. Watching C:\\watch\\" + kMask);
  EXPECT_EQ(rows3[2], "Checking:\r\nC:\\missing\\" + kMask);
  EXPECT_EQ(rows3[3], "Lister/Checksummer Tasks Running: 0. " + plat::WinErrorText(plat::ERROR_PATH_NOT_FOUND) +
                          " C:\\missing\\" + kMask + " (" + root_.DriveC() + "/missing does not exist)");
  // An empty folder name is refused with false rather than being checked as some default folder.
  EXPECT_TRUE(s.CheckChecksumFolder(u"") == false);
}

// Tasks that a pipe-triggered cycle admitted without an action thread are waited for.
TEST_F(RemoteServiceMain, NoTaskOutlivesTheServiceObject) {
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n");
  Request("watch/Kestrowan.checksumrequest$$$");
  Request("watch/Kestrowan.listrequest$$$");
  Gate gate;
  std::atomic<int> entered{0}, finished{0};
  auto hold = [&] {
    ++entered;
    gate.Wait();
    ++finished;
    return true;
  };
  RequestProcessors().Checksum = [&](const std::u16string&, const std::u16string&) { return hold(); };
  RequestProcessors().Listing = [&](const std::u16string&, const std::u16string&) { return hold(); };
  TKestrowan_RemoteService& s = Create();
  s.GetWatchFolders();
  s.PipeServer1PipeMessage();
  ASSERT_TRUE(WaitUntil([&] { return entered.load() == 2; }));
  EXPECT_FALSE(s.HasActionThread());
  // Destroying the service blocks this thread until the tasks end, so the gate has to be opened
  // from another one. The delay lets the destructor begin its wait while both tasks are still
  // held.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate.Open();
  });
  service_.reset();
  // Checked right after the reset: both tasks must have finished before the destructor returned,
  // since they may still use the service object.
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(TaskListCount(), 0u);
  opener.join();
}

// Stop also waits for such tasks.
TEST_F(RemoteServiceMain, StopWaitsForPipeAdmittedTasks) {
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n");
  Request("watch/Kestrowan.listrequest$$$");
  std::atomic<bool> entered{false}, finished{false};
  // Ends only when StopRequested is set. ServiceStop therefore has to raise the flag before it
  // waits for the tasks, or the two would wait for each other.
  RequestProcessors().Listing = [&](const std::u16string&, const std::u16string&) {
    entered = true;
    while (!StopRequested.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    finished = true;
    return false;
  };
  TKestrowan_RemoteService& s = Create();
  s.GetWatchFolders();
  s.PipeServer1PipeMessage();
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  bool stopped = false;
  s.ServiceStop(stopped);
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(TaskListCount(), 0u);
}

// Voluntary context switches of the thread of this process with that name; -1 when none.
long VoluntarySwitches(const std::string& threadName) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // The kernel ends the name in comm with a line break, which has to be trimmed off before the
    // comparison.
    if (kwtest::Trimmed(kwtest::ReadFile(task.path().string() + "/comm")) != threadName) continue;
    const std::string status = kwtest::ReadFile(task.path().string() + "/status");
    // The leading line break keeps the search from matching inside "nonvoluntary_ctxt_switches:".
    // It makes the search text 25 characters long; with the tab after the colon the number begins
    // 26 further on.
    const size_t at = status.find("\nvoluntary_ctxt_switches:");
    if (at != std::string::npos) return std::stol(status.substr(at + 26));
  }
  return -1;
}

// With a long polling interval the idle action thread sleeps on its event: it wakes for its
// cycles, for a task that ends and for a pause or stop - not every few milliseconds.
TEST_F(RemoteServiceMain, IdleActionThreadWaitsForItsInterval) {
  Registry(
      "[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n"
      "\"RemoteServiceFlag\"=\"39321600\"\n");  // 600 s
  Folder("watch");
  Gate gate;
  std::atomic<bool> entered{false};
  RequestProcessors().Listing = [&](const std::u16string&, const std::u16string&) {
    entered = true;
    gate.Wait();
    return true;
  };
  TKestrowan_RemoteService& s = Create();
  bool started = false;
  s.ServiceStart(started);
  // The first cycle must be past its folder check before the count begins, so that its own waits
  // do not add to the idle ones.
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("Lister/Checksummer Tasks Running"); })) << log_.Dump();
  const long before = VoluntarySwitches("ActionThread");
  ASSERT_GE(before, 0);
  // Steps of 50 ms would give 2000 / 50 = 40 wake-ups in this time; the limit of 5 leaves room for
  // a few stray ones.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // 50 ms steps would be about 40.
  EXPECT_LE(VoluntarySwitches("ActionThread") - before, 5);

  // A pause waits for the running task, and ends as soon as the task does.
  const std::string request = Request("watch/Kestrowan.listrequest$$$");
  // The next cycle of the action thread is up to ten minutes away, so the request is taken up by a
  // cycle that the message runs.
  s.PipeServer1PipeMessage();
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  std::atomic<bool> paused{false};
  std::thread control([&] {
    bool done = false;
    s.ServicePause(done);
    paused = done;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(paused.load());
  gate.Open();
  // The limit is generous for a slow machine but far below the interval of 600 seconds: a pause
  // that sat out the interval would fail.
  EXPECT_TRUE(WaitUntil([&] { return paused.load(); }, 30000));
  control.join();
  EXPECT_FALSE(Exists(request));

  // Continue, then a stop ends the sleep at once.
  const int cycles = log_.Count("Running.");
  // Continuing must run a cycle at once. Waiting for it also makes sure that the action thread has
  // started its work before the stop is tried.
  s.ServiceStart(started);
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("Running.") > cycles; })) << log_.Dump();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    bool done = false;
    s.ServiceStop(done);
    stopped = done;
  });
  EXPECT_TRUE(WaitUntil([&] { return stopped.load(); }, 30000));
  stopper.join();
}

// A folder monitor without a watching thread: the test feeds changes in with Add and the service
// takes them out through the TFolderMonitor calls. The two may come from different threads, so the
// list, path and interval are changed under the lock.
class FakeMonitor : public TFolderMonitor {
 public:
  void SetParameters(const std::u16string& path, int32_t interval) override {
    std::lock_guard<std::mutex> g(lock);
    Path = path;
    Interval = interval;
  }
  void StartMonitoring() override { Started = true; }
  void StopMonitoring() override { Stopped = true; }
  bool HasThread() const override { return true; }
  int32_t ChangeCount() const override {
    std::lock_guard<std::mutex> g(lock);
    return static_cast<int32_t>(Changes.size());
  }
  // Returns a copy, so the caller holds nothing that a later Add or deletion could invalidate. An
  // index out of range throws.
  std::u16string ChangedItem(int32_t index) const override {
    std::lock_guard<std::mutex> g(lock);
    return Changes.at(static_cast<size_t>(index));
  }
  // Removes from the front, so changes that were added after the caller took its count stay in the
  // list. The count must not exceed the size of the list.
  void DeleteChangesUpTo(int32_t count) override {
    std::lock_guard<std::mutex> g(lock);
    Changes.erase(Changes.begin(), Changes.begin() + count);
  }
  void Add(std::u16string change) {
    std::lock_guard<std::mutex> g(lock);
    Changes.push_back(std::move(change));
  }

  // Mutable because the const readers have to lock it too.
  mutable std::mutex lock;
  std::u16string Path;
  int32_t Interval = 0;
  std::atomic<bool> Started{false}, Stopped{false};
  std::vector<std::u16string> Changes;
};

// With CheckSubfolders the folders in which the monitors saw changes are checked.
TEST_F(RemoteServiceMain, MonitorsDecideWhichFoldersAreChecked) {
  // 131076 is 2 * 65536 + 4: an interval of 2 seconds, and the bit of value 4 that turns on the
  // watching of subfolders.
  Registry("[Software\\Kestrowan]\n\"RemoteServiceFlag\"=\"131076\"\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n");
  const std::string request = Request("watch/sub/Kestrowan.listrequest$$$");
  std::vector<FakeMonitor*> monitors;
  // The service owns the monitors; the test keeps plain pointers. They are good until the monitors
  // are rebuilt, after which only their number is looked at.
  RequestProcessors().Monitors = [&] {
    auto m = std::make_unique<FakeMonitor>();
    monitors.push_back(m.get());
    return m;
  };
  std::u16string seenFile;
  std::u16string seenFolder;
  RequestProcessors().Listing = [&](const std::u16string& file, const std::u16string& folder) {
    seenFile = file;
    seenFolder = folder;
    return true;
  };
  TKestrowan_RemoteService& s = Create();
  s.GetWatchFolders();
  s.CreateMonitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(s.MonitorCount(), 1u);
  EXPECT_EQ(monitors[0]->Path, u"C:\\watch");
  EXPECT_EQ(monitors[0]->Interval, 2);
  EXPECT_TRUE(monitors[0]->Started.load());
  EXPECT_EQ(log_.Texts(3), std::vector<std::string>{"Creating monitor for C:\\watch"});

  // No change: no folder is looked at.
  ASSERT_TRUE(s.Timer1Timer(nullptr));
  EXPECT_EQ(log_.Texts(3).size(), 1u);

  // The change is named relative to the watched folder. The service joins the two and checks the
  // folder the file lies in: C:\watch\sub\, not C:\watch\.
  monitors[0]->Add(u"sub\\Kestrowan.listrequest$$$");
  ASSERT_TRUE(s.Timer1Timer(nullptr));
  WaitForAllTasks();
  const auto rows3 = log_.Texts(3);
  // The line from creating the monitor, the number of changes, the start of the check and its
  // result. The idle cycle in between added none.
  ASSERT_EQ(rows3.size(), 4u) << log_.Dump();
  EXPECT_EQ(rows3[1], "Got 1 actions for C:\\watch");
  EXPECT_EQ(rows3[2], "Checking:\r\nC:\\watch\\sub\\" + kMask);
  EXPECT_EQ(seenFile, u"C:\\watch\\sub\\Kestrowan.listrequest$$$");
  EXPECT_EQ(seenFolder, u"C:\\watch\\sub\\");
  // The handled change has been taken off the list, or the next cycle would check the same folder
  // again.
  EXPECT_EQ(monitors[0]->ChangeCount(), 0);
  EXPECT_FALSE(Exists(request));

  // Rebuilding stops and frees the old monitors.
  s.CreateMonitors();
  // The vector counts every monitor ever built, 2 by now, while the service holds only the new
  // one.
  EXPECT_EQ(monitors.size(), 2u);
  EXPECT_EQ(s.MonitorCount(), 1u);
}

// Pause, new settings, continue: the new settings hold from the first cycle after it, and the
// monitors are rebuilt by the new action thread.
TEST_F(RemoteServiceMain, PauseChangeContinue) {
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\first\"\n");
  std::atomic<int> built{0};
  RequestProcessors().Monitors = [&] {
    ++built;
    return std::make_unique<FakeMonitor>();
  };
  Folder("second");  // a folder that is there: only its monitor tells of it
  TKestrowan_RemoteService& s = Create();
  bool done = false;
  s.ServiceStart(done);
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("Checking:\r\nC:\\first\\"); })) << log_.Dump();
  s.ServicePause(done);
  // The first settings carry no flag for subfolders, so the first action thread had no reason to
  // build a monitor.
  EXPECT_EQ(built.load(), 0);
  // Written while the service is paused. 65540 is 65536 + 4: an interval of one second with
  // subfolders on, so the folder is now watched through a monitor.
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\second\"\n\"RemoteServiceFlag\"=\"65540\"\n");
  const int from = static_cast<int>(log_.Size());
  s.ServiceStart(done);
  ASSERT_TRUE(WaitUntil([&] { return log_.Find("Creating monitor for C:\\second", from) >= 0; })) << log_.Dump();
  EXPECT_EQ(built.load(), 1);
  ASSERT_TRUE(WaitUntil([&] { return log_.Find("Running.", from) >= 0; }));
  s.ServiceStop(done);
  EXPECT_FALSE(log_.Contains("Checking:\r\nC:\\second"));  // monitors now decide
  EXPECT_EQ(s.WatchChecksumFolders(), std::vector<std::u16string>{u"C:\\second"});
}

// A watch folder that cannot be found says which of the causes it is, with the native path,
// whether subfolders are watched (through monitors) or not.
TEST_F(RemoteServiceMain, AWatchFolderNotFoundSaysWhyWithAndWithoutSubfolders) {
  // Sets up the three causes: a folder missing on a drive that is there, a drive mapped to a place
  // that does not exist, and, for E, no mapping at all.
  root_.WriteConfig("[Drives]\nC=" + root_.DriveC() + "\nD=" + root_.Path() + "/nowhere\n");
  const std::string folders = "\"WatchFoldersForChecksumming\"=\"C:\\\\missing,D:\\\\watch,E:\\\\watch\"\n";
  const std::vector<std::string> expected = {
      "Lister/Checksummer Tasks Running: 0. Path not found. C:\\missing\\" + kMask + " (" + root_.DriveC() +
          "/missing does not exist)",
      "Lister/Checksummer Tasks Running: 0. Path not found. D:\\watch\\" + kMask + " (drive D: is mapped to " +
          root_.Path() + "/nowhere, which does not exist)",
      "Lister/Checksummer Tasks Running: 0. Path not found. E:\\watch\\" + kMask + " (drive E: is not mapped)",
  };
  for (const bool subfolders : {false, true}) {
    SCOPED_TRACE(subfolders ? "with subfolders" : "without subfolders");
    // The first round leaves the flag out. The second sets 131076, whose bit of value 4 brings in
    // the monitors; they report no change, yet the missing folders must still be told.
    Registry("[Software\\Kestrowan]\n" + std::string(subfolders ? "\"RemoteServiceFlag\"=\"131076\"\n" : "") + folders);
    RequestProcessors().Monitors = [] { return std::make_unique<FakeMonitor>(); };
    service_.reset();
    TKestrowan_RemoteService& s = Create();
    s.GetWatchFolders();
    s.CreateMonitors();
    ASSERT_TRUE(s.Timer1Timer(nullptr));
    // The log runs on through both rounds, so in the second round the line from the first is taken
    // off: 2 - 1 = 1.
    for (const std::string& line : expected)  // once in this round
      EXPECT_EQ(log_.Count(line) - (subfolders ? 1 : 0), 1) << line << "\n" << log_.Dump();
    for (const std::string& line : expected)
      EXPECT_EQ(StatusLinePriority(plat::W(line)), plat::LogPriority::Warning) << line;
    service_.reset();
  }
}

// The own pipe server: a client of a service that was never started still gets the records
// of the cycle that its message runs (decoded by Python's struct).
TEST_F(RemoteServiceMain, PipeClientOfAServiceThatDoesNotRun) {
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n");
  Folder("watch");
  // Only ServiceCreate is called, never ServiceStart: the pipe server has to work without an
  // action thread.
  service_ = std::make_unique<TKestrowan_RemoteService>();
  service_->ServiceCreate();
  ASSERT_NE(service_->PipeServer1(), nullptr);
  service_->PipeServer1()->WaitUntilActive(60000);
  ASSERT_TRUE(service_->PipeServer1()->PipeCreatedOK());
  service_->GetWatchFolders();
  const std::string socket = plat::RunFolder() + "/pipe/KestrowanRemoteServiceCommPipe";
  std::string out;
  std::atomic<bool> done{false};
  // The client runs on its own thread so that this one can keep turning the main loop until the
  // client has ended. The output is read after the join and needs no lock.
  std::thread client([&] {
    out = kwtest::Run(std::string(kwtest::Python()) + " " + kwtest::TestSourceDir() +
                      "/service/status_record.py --pipe " + kwtest::Quote(socket) + " 3 2>&1")
              .output;
    done = true;
  });
  while (!done.load()) plat::MainLoop::Main().WaitAndProcess(10);
  client.join();
  EXPECT_NE(out.find("\"CurrentActionRow\": 1, \"LastSuccess\": \"\", \"LastSuccessLength\": 0, \"LastError\": \"\", "
                     "\"LastErrorLength\": 0, \"CurrentAction\": \"Running.\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"CurrentAction\": \"Lister/Checksummer Tasks Running: 0. Watching C:\\\\watch\\\\Kestrowan"),
            std::string::npos)
      << out;
  EXPECT_FALSE(service_->HasActionThread());
  service_.reset();  // the pipe server goes with the service object
}

// The comparison minds upper and lower case and looks at the beginning of the name: text after
// "checksumrequest" does no harm, but a small k or capitals in the word do.
TEST(RemoteServiceNames, ChecksumRequestsByName) {
  struct Case {
    const char16_t* name;
    bool checksum;
  } cases[] = {
      {u"Kestrowan.checksumrequest$$$", true},
      {u"Kestrowan.checksumrequest.1$$$x", true},
      {u"kestrowan.checksumrequest$$$", false},
      {u"Kestrowan.CHECKSUMREQUEST$$$", false},
      {u"Kestrowan.listrequest$$$", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsChecksumRequestName(c.name), c.checksum) << plat::U8(c.name);
}

}  // namespace

namespace {

using namespace kw;
using kwsvc::Exists;

// Requests deleted by the task (answered) and by the folder check (older than an hour) go by
// their name only: a hard link to a read-only file elsewhere keeps that file's mode, a link
// leaves its target alone.
class RequestDeletion : public kwsvc::ServiceTest {};

TEST_F(RequestDeletion, LinkedRequestsLeaveWhatTheyShareAlone) {
  const std::string outside = root_.Path() + "/outside";
  std::filesystem::create_directories(outside);
  kwtest::WriteFile(outside + "/ro_target", "read-only\r\n");
  kwtest::WriteFile(outside + "/ro_old", "read-only\r\n");
  // Read-only targets show whether deleting a request first changes the mode: through a hard link
  // such a change would reach the file outside.
  for (const char* name : {"/ro_target", "/ro_old"}) ASSERT_EQ(::chmod((outside + name).c_str(), 0444), 0);
  kwtest::WriteFile(outside + "/linked", "linked\r\n");
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n");
  const std::string watch = Folder("watch");
  struct Case {
    const char* name;
    bool hardLink;
    const char* target;
    int secondsAgo;
  } cases[] = {
      {"Kestrowan.listrequest$$$HARD", true, "/ro_target", 0},
      {"Kestrowan.listrequest$$$HARDOLD", true, "/ro_old", 2 * 3600},
      {"Kestrowan.listrequest$$$LINK", false, "/linked", 0},
  };
  std::atomic<int> calls{0};
  RequestProcessors().Listing = [&](const std::u16string&, const std::u16string&) { return ++calls, true; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request = watch + "/" + c.name;
    if (c.hardLink) {
      // A hard link is a second name for the same file, so mode, times and content are shared with
      // the one outside.
      ASSERT_EQ(::link((outside + c.target).c_str(), request.c_str()), 0);
    } else {
      std::filesystem::create_symlink(outside + c.target, request);
    }
    // Only the HARDOLD case has an age. Its time is shared with ro_old, and two hours put it over
    // the limit at which the folder check deletes a request itself.
    if (c.secondsAgo) {
      const std::string touch = "touch -h -d '" + std::to_string(c.secondsAgo) + " seconds ago' ";
      ASSERT_EQ(kwtest::Run(touch + kwtest::Quote(request)).exitCode, 0);
    }
  }
  TKestrowan_RemoteService& s = Create();
  s.GetWatchFolders();
  ASSERT_TRUE(s.Timer1Timer(nullptr));
  WaitForAllTasks();
  for (const Case& c : cases) EXPECT_FALSE(Exists(watch + "/" + c.name)) << c.name;
  // HARD and LINK are answered and then deleted by their tasks. HARDOLD goes by its age without a
  // call, so both ways of deleting are covered.
  EXPECT_EQ(calls.load(), 2);
  for (const char* name : {"/ro_target", "/ro_old"}) {
    struct stat st {};
    ASSERT_EQ(::stat((outside + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u) << name;
    // Back from 2 to 1: the name in the watch folder is gone and the file itself lives on under
    // its outside name.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(kwtest::ReadFile(outside + name), "read-only\r\n");
  }
  EXPECT_EQ(kwtest::ReadFile(outside + "/linked"), "linked\r\n");
}

}  // namespace
