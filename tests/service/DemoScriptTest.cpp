// The README's demo command, run as `bash scripts/run-demo.sh | tee demo.log` and ended with
// Ctrl-C: the reader of its output is gone when the cleanup runs, and the cleanup still stops
// and removes the service.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/tools/TestSupport.h"

namespace {

int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string Field(const std::string& text, const std::string& key) {
  const size_t at = text.find(key + "=");
  if (at == std::string::npos) return {};
  const size_t start = at + key.size() + 1;
  return text.substr(start, text.find(' ', start) - start);
}

TEST(DemoScript, CtrlCWithItsOutputClosedStopsAndUninstalls) {
  kwtest::ScratchRoot root;
  const std::string demo = root.Path() + "/demo";
  const std::string script = kwtest::TestSourceDir() + "/../scripts/run-demo.sh";
  // Two idle scan cycles (2 s apart) after both answers, then the interrupt.
  const auto r = kwtest::Run("KW_DEMO_NO_BUILD=1 KW_BUILD_DIR=" + kwtest::Quote(KESTROWAN_BUILD_DIR) +
                             " KW_DEMO_ROOT=" + kwtest::Quote(demo) + " " + kwtest::Python() + " " +
                             kwtest::TestSourceDir() + "/service/demo_interrupted.py " + kwtest::Quote(script) +
                             " 'both requests are answered' 5 2>&1");
  const std::string& out = r.output;
  ASSERT_EQ(r.exitCode, 0) << out;
  EXPECT_NE(out.find("EXIT 0\n"), std::string::npos) << out;

  const std::string services = demo + "/var/lib/kestrowan/services/Kestrowan_RemoteService";
  const std::string run = demo + "/run/kestrowan/services/Kestrowan_RemoteService";
  EXPECT_FALSE(std::ifstream(services + ".service").good()) << "still installed\n" << out;
  std::ifstream statusFile(run + ".status");
  ASSERT_TRUE(statusFile.good()) << "the service did not stop\n" << out;
  std::string status;
  std::getline(statusFile, status);
  EXPECT_EQ(Field(status, "state"), "1") << status;
  const std::string pid = Field(status, "pid");
  ASSERT_FALSE(pid.empty()) << status;
  // Gone, or a zombie that nobody has reaped yet.
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string statLine;
  if (std::getline(stat, statLine)) {
    const size_t close = statLine.rfind(')');
    ASSERT_NE(close, std::string::npos) << statLine;
    EXPECT_EQ(statLine.substr(close + 2, 1), "Z") << "service process " << pid << " still alive";
  }

  // Each answer with its path and summary; the listing did not see the checksum files.
  EXPECT_NE(out.find("listing " + demo + "/srv/watch/Kestrowan.list$$$: 1 part, 2 entries"), std::string::npos)
      << out;
  EXPECT_NE(out.find("checksums " + demo + "/srv/watch/data/sample.bin.KestrowanMD5, " + demo +
                     "/srv/watch/data/hello.txt.KestrowanMD5: 2 of 2 files checksummed"),
            std::string::npos)
      << out;
  // Idle cycles repeat their lines; each is shown once.
  EXPECT_EQ(CountOf(out, "]  Running.\n"), 1) << out;
  EXPECT_EQ(CountOf(out, "]  Checking: D:\\watch\\Kestrowan.*request*$$$*\n"), 1) << out;
}

}  // namespace
