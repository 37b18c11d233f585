/*
 * Raises exceptions in known ways and checks the text reports made from them. Caught turns a throw
 * into an exception_ptr, which the tests pass to the report functions; one test instead lets a
 * thread body fail and reads what the thread code wrote. Reports go to the shared log in the temp
 * folder, to a file the caller opened, or to a worker's thread log. The format of whole blocks is
 * judged by a Python checker. Two tests start this same program again as a child, steered by
 * environment variables.
 */
#include "foundation/QvExceptionReport.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/QvGlobal.h"
#include "foundation/QvThreads.h"
#include "platform/fs/PathMap.h"
#include "platform/system/StackTrace.h"
#include "platform/text/Strings.h"
#include "tests/foundation/DiagnosticsTestSupport.h"

namespace kw {

// Declared in kw itself, outside the unnamed namespace. Reports show it as plain EReportTest,
// without the namespace.
class EReportTest : public Exception {
 public:
  using Exception::Exception;
};
// The connection class whose graceful close counts as a soft exception.
class EIdConnClosedGracefully : public Exception {
 public:
  using Exception::Exception;
};

namespace {

using kwtest::Count;

// Kept out of line so that it has a stack frame and an address of its own, which the stack and
// message tests look for.
[[gnu::noinline]] void RaiseFromKnownPlace() {
  throw EReportTest(u"raised at a known place");
}

// Fails inside Execute, so its report has to come from the code that runs the thread.
class RaisingThread : public TQvThread {
 public:
  RaisingThread() : TQvThread(false, u"raiser") {}

 protected:
  void Execute() override {
    RaiseFromKnownPlace();
    // Leaves something to do after the call, so that it cannot become a tail jump that drops the
    // frame of Execute from the stack.
    asm volatile("");
  }
};

std::string Checker() { return kwtest::TestSourceDir() + "/foundation/check_exception_report.py"; }
// The link names the running binary whatever the current folder or the first argument is.
std::string SelfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// The returned pointer keeps the exception alive after the catch block has ended. It is null if
// raise returns normally.
std::exception_ptr Caught(const std::function<void()>& raise) {
  try {
    raise();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

class QvExceptionReportTest : public kwtest::DiagnosticsTest {};

TEST_F(QvExceptionReportTest, TheLogIsInTheTempFolder) {
  EXPECT_EQ(ExceptionLogPath(), plat::NativePathToWindows(Temp()) + u"\\VurnExceptions.log");
}

// The whole block of an exception raised in a thread body, judged by python: lines, program
// facts from /proc, the stack, and the address of the raise inside the raising function.
TEST_F(QvExceptionReportTest, ABlockFromAThreadBodyHasTheFormatAndTheStackOfTheRaise) {
  RaisingThread* t = TQvThread::Create<RaisingThread>();
  // The thread must have finished before the log is read, and it can be freed only after that.
  t->WaitFor();
  t->Free();
  // The process id lets the checker compare the block with /proc, which works because this program
  // is still running.
  const auto r = kwtest::Run(std::string(kwtest::Python()) + " " + kwtest::Quote(Checker()) + " block " +
                             kwtest::Quote(ExceptionLogFile()) + " " + std::to_string(::getpid()) +
                             " EReportTest 'raised at a known place' QvThreads.ThreadProc RaiseFromKnownPlace");
  EXPECT_EQ(r.output, "OK\n") << ExceptionLog();
  EXPECT_EQ(r.exitCode, 0);
  const std::string log = ExceptionLog();
  // The leading line break pins the demangled name to the start of a stack line, and " + $" begins
  // the offset within that function.
  EXPECT_NE(log.find("\r\nkw::(anonymous namespace)::RaiseFromKnownPlace() + $"), std::string::npos) << log;
  EXPECT_NE(log.find("\r\nkw::TQvThread::ThreadProc(void*) + $"), std::string::npos) << log;
}

// Child programs of the tests below; they do nothing in a normal run.
bool InChild() { return getenv("KW_REPORT_CHILD") != nullptr; }

TEST(ExceptionReportChild, WriteOneReport) {
  if (!InChild()) GTEST_SKIP() << "runs as a child program only";
  WriteExceptionReport(Caught(RaiseFromKnownPlace), u"child");
}

TEST_F(QvExceptionReportTest, EachProgramArgumentGivesOneParameterLine) {
  // The filter travels in the environment, which leaves just two arguments on the command line.
  // The child inherits the temp folder too, so the parent can read its log.
  const auto r = kwtest::Run("KW_REPORT_CHILD=1 GTEST_FILTER=ExceptionReportChild.WriteOneReport " +
                             kwtest::Quote(SelfExe()) + " alpha 'beta gamma' >/dev/null 2>&1");
  ASSERT_EQ(r.exitCode, 0);
  const std::string log = ExceptionLog();
  // Two lines, not three: the quoted "beta gamma" stays one parameter, and the program's own path
  // is not listed.
  EXPECT_EQ(Count(log, "\r\nParameter: "), 2) << log;
  EXPECT_NE(log.find("\r\nParameter: alpha\r\nParameter: beta gamma\r\n\r\nStack Trace\r\n"), std::string::npos) << log;
}

// Classes of kw lose their namespace while std::runtime_error keeps its own. A thrown 42 is
// reported by its type, int, with an empty message; the value does not appear.
TEST_F(QvExceptionReportTest, ClassNamesAndMessages) {
  const struct {
    const char* name;
    std::function<void()> raise;
    std::u16string className;
    std::u16string message;
  } cases[] = {
      {"own class", [] { throw EReportTest(u"own"); }, u"EReportTest", u"own"},
      {"thread error", [] { throw EThread(u"thread"); }, u"EThread", u"thread"},
      {"standard class", [] { throw std::runtime_error("std"); }, u"std::runtime_error", u"std"},
      {"not an exception", [] { throw 42; }, u"int", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = Caught(c.raise);
    EXPECT_EQ(ExceptionClassName(e), c.className);
    EXPECT_EQ(ExceptionMessage(e), c.message);
    const std::string block = ExceptionReportBlock(e, u"here");
    // An empty message still leaves the colon and the space, so the last case must give "Exception
    // int: " followed directly by the line end.
    EXPECT_NE(block.find("\r\nException " + plat::U8(c.className) + ": " + plat::U8(c.message) + "\r\nWhere: here\r\n"),
              std::string::npos)
        << block;
  }
}

TEST_F(QvExceptionReportTest, ASoftExceptionWritesItsMessageAlone) {
  const auto e = Caught([] { throw EIdConnClosedGracefully(u"Connection Closed Gracefully."); });
  EXPECT_TRUE(IsSoftException(e));
  WriteExceptionReport(e, u"ignored");
  // Compares the whole log: neither a header nor the "ignored" place is written for a soft
  // exception.
  EXPECT_EQ(ExceptionLog(), "Connection Closed Gracefully.\r\n");
}

TEST_F(QvExceptionReportTest, ATempFolderThatCannotBeWrittenSkipsTheReport) {
  // A path below a plain file cannot be created even by root, whom permission bits would not stop.
  kwtest::WriteFile(Temp() + "/not-a-folder", "x");
  setenv("TEMP", plat::U8(plat::NativePathToWindows(Temp() + "/not-a-folder/sub")).c_str(), 1);
  WriteExceptionReport(Caught(RaiseFromKnownPlace), u"nowhere");
  EXPECT_FALSE(std::filesystem::exists(Temp() + "/not-a-folder/sub"));
  EXPECT_EQ(kwtest::ReadFile(Temp() + "/not-a-folder"), "x");
}

TEST_F(QvExceptionReportTest, TheCallersFileGetsTheBlockAndStaysOpen) {
  plat::File file;
  const std::string path = Temp() + "/caller.log";
  ASSERT_EQ(file.Open(plat::NativePathToWindows(path), plat::GENERIC_WRITE, plat::FILE_SHARE_READ,
                      plat::Disposition::CreateAlways),
            0u);
  WriteExceptionReport(Caught(RaiseFromKnownPlace), u"into the caller's file", &file);
  // The report must not close a file it was handed; the caller goes on writing to it.
  ASSERT_TRUE(file.IsOpen());
  file.Write("after\r\n", 7);
  file.Close();
  const std::string text = kwtest::ReadFile(path);
  EXPECT_EQ(text.rfind("Application Error At ", 0), 0u);
  EXPECT_NE(text.find("Where: into the caller's file\r\n"), std::string::npos);
  // The last 22 characters are 11 dashes, two line ends of 2 each, and the 7 of "after" with its
  // line end. The block therefore ends with one empty line.
  EXPECT_EQ(text.substr(text.size() - 22), "-----------\r\n\r\nafter\r\n");
  // A block given to the caller's file is not copied to the shared log.
  EXPECT_EQ(ExceptionLog(), "");
}

TEST_F(QvExceptionReportTest, ConcurrentWritersNeverMixTheirBlocks) {
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w)
    writers.emplace_back([w] {
      for (int i = 0; i < kEach; ++i) {
        // The text differs for each block. The lambda below may capture it by reference because
        // Caught runs it at once.
        const std::u16string text = plat::W("writer " + std::to_string(w) + " block " + std::to_string(i));
        WriteExceptionReport(Caught([&] { throw EReportTest(text); }), u"concurrent");
      }
    });
  for (auto& t : writers) t.join();
  // The checker is told to expect 4 * 25 = 100 blocks.
  const auto r = kwtest::Run(std::string(kwtest::Python()) + " " + kwtest::Quote(Checker()) + " blocks " +
                             kwtest::Quote(ExceptionLogFile()) + " " + std::to_string(kThreads * kEach));
  EXPECT_EQ(r.output, "OK\n");
}

TEST(ExceptionReportChild, WriteManyReports) {
  if (!InChild()) GTEST_SKIP() << "runs as a child program only";
  const char* name = getenv("KW_REPORT_WRITER");
  for (int i = 0; i < 40; ++i) {
    const std::u16string text = plat::W(std::string(name ? name : "?") + " block " + std::to_string(i));
    WriteExceptionReport(Caught([&] { throw EReportTest(text); }), u"other process");
  }
}

TEST_F(QvExceptionReportTest, BlocksOfSeveralProcessesStayWhole) {
  const std::string child = "KW_REPORT_CHILD=1 GTEST_FILTER=ExceptionReportChild.WriteManyReports " +
                            kwtest::Quote(SelfExe()) + " >/dev/null 2>&1";
  // The closing wait holds the shell until the three writers have ended; without it the log could
  // be read too early. A wait without operands returns 0 whatever the children did, so the 120
  // blocks (3 * 40) are the real proof that they wrote.
  const auto r = kwtest::Run("(KW_REPORT_WRITER=one " + child + " & KW_REPORT_WRITER=two " + child +
                             " & KW_REPORT_WRITER=three " + child + " & wait)");
  ASSERT_EQ(r.exitCode, 0);
  const auto check = kwtest::Run(std::string(kwtest::Python()) + " " + kwtest::Quote(Checker()) + " blocks " +
                                 kwtest::Quote(ExceptionLogFile()) + " 120");
  EXPECT_EQ(check.output, "OK\n");
}

TEST_F(QvExceptionReportTest, SoftExceptionHandling) {
  std::vector<std::u16string> notes;
  // The stored function refers to the local notes, so it must be taken out again before this test
  // returns.
  SetSoftExceptionNote([&](std::u16string_view text) { notes.emplace_back(text); });
  const auto soft = Caught([] { throw EIdConnClosedGracefully(u"closed"); });
  const auto hard = Caught(RaiseFromKnownPlace);

  // On the main thread: the note for a soft one; nothing is written without a thread log.
  HandleSoftException(soft, true, false, u"reading");
  HandleSoftException(hard, true, false, u"reading");
  // One note for two calls: the hard exception gives none. The text is the place, a line break,
  // then the message.
  EXPECT_EQ(notes, (std::vector<std::u16string>{u"reading\r\nclosed"}));
  EXPECT_EQ(ExceptionLog(), "");

  // On a worker with its log open, both go to that log, and no note is shown.
  SetThreadLogBaseName(plat::NativePathToWindows(Temp() + "/run"));
  std::string logName;
  std::thread worker([&] {
    // In a lambda ASSERT_TRUE leaves just the lambda; the checks after the join still run.
    ASSERT_TRUE(OpenThreadLog(true));
    logName = Temp() + "/run.thread" + std::to_string(plat::CurrentThreadId()) + ".log";
    HandleSoftException(soft, true, false, u"worker");
    HandleSoftException(hard, true, false, u"worker");
    // The false second argument suppresses the entry even for a hard exception with the log open.
    HandleSoftException(hard, false, false, u"not logged");
  });
  worker.join();
  SetThreadLogBaseName(u"");
  SetSoftExceptionNote(nullptr);
  EXPECT_EQ(notes.size(), 1u);
  const std::string text = kwtest::ReadFile(logName);
  // The byte order mark is a literal of its own because the F of "FTP" would otherwise be read as
  // a further hex digit after BF. The soft exception adds its bare message, the hard one a full
  // block.
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF" "FTP Log for separate thread\r\nclosed\r\nApplication Error At ", 0), 0u) << text;
  EXPECT_EQ(Count(text, "Where: worker\r\n"), 1);
  EXPECT_EQ(Count(text, "not logged"), 0);
  EXPECT_EQ(ExceptionLog(), "");
}

TEST_F(QvExceptionReportTest, ExceptionMessageText) {
  const auto e = Caught([] { throw EReportTest(u"Bad value"); });
  const uintptr_t address = reinterpret_cast<uintptr_t>(&RaiseFromKnownPlace);
  char hex[16];
  // The message shows the address relative to the start of the program code, as eight hex digits:
  // an offset of 0x1A2B reads 00001A2B.
  std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(address - plat::ProgramCodeStart()));
  const std::u16string expected = u"Exception EReportTest in module " +
                                  plat::W(std::filesystem::path(SelfExe()).filename().string()) + u" at " + plat::W(hex) +
                                  u".\r\n\r\nBad value.\r\n\r\nPlease click OK to see more information.";
  char16_t buffer[512];
  // The result counts the characters without the terminating null.
  EXPECT_EQ(ExceptionMessageText(e, address, buffer, 512), static_cast<int>(expected.size()));
  EXPECT_EQ(std::u16string(buffer), expected);
  // A message with its own full stop keeps one; a short buffer is cut but the length stays.
  const auto dotted = Caught([] { throw EReportTest(u"Done."); });
  // "Bad value" gains a full stop and takes 10 characters, "Done." takes 5, hence 5 fewer. Ten
  // places hold the nine letters of "Exception" and the null, yet the full length is returned.
  EXPECT_EQ(ExceptionMessageText(dotted, address, buffer, 10), static_cast<int>(expected.size()) - 5);
  EXPECT_EQ(std::u16string(buffer), u"Exception");
  ExceptionMessageText(dotted, address, buffer, 512);
  EXPECT_NE(std::u16string(buffer).find(u"\r\n\r\nDone.\r\n\r\n"), std::u16string::npos);
}

}  // namespace
}  // namespace kw
