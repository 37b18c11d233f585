// platform.conf as the administrator writes it: what is wrong in it is reported with the file
// and the line, and what is sound in it is taken.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/system/Locations.h"
#include "platform/system/PlatformSettings.h"
#include "tests/tools/TestSupport.h"

namespace kw::plat {
namespace {

std::vector<std::string>& Reported() {
  static std::vector<std::string> lines;
  return lines;
}

class PlatformConf : public ::testing::Test {
 protected:
  void SetUp() override {
    Reported().clear();
    SetSettingsReporter([](const std::string& line) { Reported().push_back(line); });
  }
  void TearDown() override { SetSettingsReporter(nullptr); }

  // The reports of reading text as platform.conf.
  std::vector<std::string> Read(const std::string& text) {
    Reported().clear();
    root_.WriteConfig(text);
    return Reported();
  }
  std::string Conf() const { return root_.Path() + "/etc/kestrowan/platform.conf"; }

  kwtest::ScratchRoot root_;
};

// A drive or share mapped to a folder that is not there is named, with its line, and kept: the
// folder may be mounted later.
TEST_F(PlatformConf, MapsToMissingFoldersAreReportedAndKept) {
  const std::string r = root_.Path();
  std::filesystem::create_directories(r + "/data");
  kwtest::WriteFile(r + "/file", "x");
  const auto reported = Read("[Drives]\nD=" + r + "/data\nE=" + r + "/missing\nF=" + r + "/file\n[Shares]\n" +
                             "\\\\srv\\pub=" + r + "/nothing\n\\\\srv\\ok=" + r + "/data\n");
  EXPECT_EQ(reported, (std::vector<std::string>{
                          Conf() + ":3: drive E: maps to a folder that does not exist: " + r + "/missing",
                          Conf() + ":4: drive F: maps to a file that is not a folder: " + r + "/file",
                          Conf() + ":6: share \\\\srv\\pub maps to a folder that does not exist: " + r + "/nothing",
                      }));
  EXPECT_EQ(Settings().drives.size(), 3u);
  EXPECT_EQ(Settings().drives.at(u'E'), r + "/missing");
  EXPECT_EQ(Settings().shares.size(), 2u);
  // Read again after a change: the same causes, named again; once mended, nothing.
  std::string why;
  kwtest::WriteFile(Conf(), "[Drives]\nE=" + r + "/missing\n");
  Reported().clear();
  EXPECT_EQ(ReloadPathMaps(why), 0u);
  EXPECT_EQ(Reported(), std::vector<std::string>{Conf() + ":2: drive E: maps to a folder that does not exist: " + r +
                                                 "/missing"});
  std::filesystem::create_directories(r + "/missing");
  kwtest::WriteFile(Conf(), "[Drives]\nE=" + r + "/missing\n\n");
  Reported().clear();
  EXPECT_EQ(ReloadPathMaps(why), 0u);
  EXPECT_EQ(Reported(), std::vector<std::string>{});
}

// An unknown section is reported once, at its header, and its lines go with it; the sections
// after it count again.
TEST_F(PlatformConf, AnUnknownSectionIsReportedWithItsLine) {
  const auto reported = Read("[Drive]\nD=/srv\nAnsi=850\n[ CodePages ]\nAnsi=850\nbogus=850\n[Access]\nAdminGroup=adm\n");
  EXPECT_EQ(reported, (std::vector<std::string>{
                          Conf() + ":1: unknown section, its lines are ignored: [Drive]",
                          Conf() + ":6: unknown code-page setting, line ignored: bogus=850",
                      }));
  EXPECT_TRUE(Settings().drives.empty());
  EXPECT_EQ(Settings().ansiCodePage, 850);
  EXPECT_EQ(Settings().adminGroup, "adm");
}

}  // namespace
}  // namespace kw::plat
