// The options writer: the values it writes (judged by Python's configparser reading the hive),
// their round trip through the service's reader, another computer's store, and failures that
// leave the settings as they were.
#include <gtest/gtest.h>

#include <filesystem>

#include "controlpanel/RemoteServiceConfig.h"
#include "platform/system/Errors.h"
#include "platform/system/Locations.h"
#include "platform/text/Strings.h"
#include "tests/controlpanel/PanelTestSupport.h"
#include "tests/tools/TestSupport.h"

namespace kw {
namespace {

namespace fs = std::filesystem;

// Saves the process-wide RemoteServiceOptions and judges the result by the hive file left under
// the scratch root. Each test changes the options under their lock, calls
// SaveRemoteServiceOptions, then reads the hive through Python, loads it back or compares it byte
// for byte with an earlier copy. Options and recorded message boxes outlive a single test, so
// SetUp resets both to a known start. Failures surface in two ways: missing rights give a message
// box, the others an exception.
class OptionsWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    kwcpl::App();
    kwcpl::Boxes::Get().Clear();
    std::lock_guard<std::mutex> g(RemoteServiceOptionsLock());
    RemoteServiceOptions = TRemoteServiceOptions{};
    RemoteServiceOptions.PollingInterval = 1;
    RemoteServiceOptions.CreateLogFile = true;
    RemoteServiceOptions.CPUUsage = 20;
    RemoteServiceOptions.MaxParallelListings = 5;
    RemoteServiceOptions.MaxParallelMD5s = 5;
    RemoteServiceOptions.ThreadPriority = 3;
  }
  // The lock is held only while the change runs. The change must not take it again, since
  // std::mutex is not recursive.
  void Set(const std::function<void(TRemoteServiceOptions&)>& change) {
    std::lock_guard<std::mutex> g(RemoteServiceOptionsLock());
    change(RemoteServiceOptions);
  }
  std::string Hive() const { return plat::StateFolder() + "/HKEY_LOCAL_MACHINE.reg"; }
  // name=value lines of the key, as configparser reads the hive.
  std::string Values(const std::string& hive) const {
    // The hive's first line stands before any section, which configparser would reject, so it is
    // cut off. Setting optionxform to str keeps the case of names, which are otherwise lowered,
    // and no interpolation leaves percent signs alone. Names and strings keep their quotes, so the
    // tests search for them with quotes.
    const auto r = kwtest::RunPython(
        "import configparser,sys\n"
        "cp=configparser.ConfigParser(interpolation=None,strict=False,delimiters=('=',))\n"
        "cp.optionxform=str\n"
        "cp.read_string(open(sys.argv[1],encoding='utf-8').read().split('\\n',1)[1])\n"
        "for k,v in cp['Software\\\\Kestrowan'].items(): print(k+'='+v)\n",
        {hive});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
  }
  kwtest::ScratchRoot root_;
};

TEST_F(OptionsWriter, FlagValuesAndIntegersAsPythonReadsThem) {
  SaveRemoteServiceOptions(u"");
  std::string v = Values(Hive());
  // The interval sits above the low 16 bits and the log file option is bit 0: 1 * 65536 + 1 =
  // 65537.
  EXPECT_NE(v.find("\"RemoteServiceFlag\"=\"65537\"\n"), std::string::npos) << v;
  EXPECT_NE(v.find("\"MaxParallelListings\"=dword:00000005\n"), std::string::npos) << v;
  EXPECT_NE(v.find("\"ThreadPriority\"=dword:00000003\n"), std::string::npos) << v;
  // The dword is hexadecimal: 20 is 0x14.
  EXPECT_NE(v.find("\"RemoteServiceCPUUsage\"=dword:00000014\n"), std::string::npos) << v;

  Set([](TRemoteServiceOptions& o) {
    o.PollingInterval = 60;
    o.CheckSubfolders = true;
    o.ThreadPriority = 0;
  });
  SaveRemoteServiceOptions(u"");
  v = Values(Hive());
  // 60 * 65536 is 3932160; the log file option adds 1 and the subfolder option 4, giving 3932165.
  EXPECT_NE(v.find("\"RemoteServiceFlag\"=\"" + std::to_string(60 * 65536 + 1 + 4) + "\"\n"), std::string::npos) << v;
  EXPECT_NE(v.find("\"ThreadPriority\"=dword:00000000\n"), std::string::npos) << v;
  EXPECT_TRUE(kwcpl::Boxes::Get().All().empty());
}

TEST_F(OptionsWriter, FolderListsComeBackThroughTheServicesReader) {
  const std::u16string folders = ListToCommaText({u"C:\\a", u"C:\\b c"});
  // Only the item with a space is quoted; without the quotes the list could not be split back
  // reliably.
  EXPECT_EQ(folders, u"C:\\a,\"C:\\b c\"");
  Set([&](TRemoteServiceOptions& o) {
    o.WatchFolders = folders;
    o.WatchChecksumFolders = u"D:\\requests";
    o.MaxParallelMD5s = 2;
  });
  const TRemoteServiceOptions written = CurrentRemoteServiceOptions();
  SaveRemoteServiceOptions(u"");
  // Wiping the options first means that the values compared below can only have come from the
  // hive.
  Set([](TRemoteServiceOptions& o) { o = TRemoteServiceOptions{}; });
  LoadRemoteServiceOptions(u"");
  EXPECT_EQ(CurrentRemoteServiceOptions(), written);
  EXPECT_EQ(CommaTextToList(CurrentRemoteServiceOptions().WatchFolders),
            (std::vector<std::u16string>{u"C:\\a", u"C:\\b c"}));
}

TEST_F(OptionsWriter, AnIntervalTheFlagCannotHoldChangesNothing) {
  Set([](TRemoteServiceOptions& o) { o.WatchFolders = u"C:\\first"; });
  SaveRemoteServiceOptions(u"");
  const std::string before = kwtest::ReadFile(Hive());
  // 40000 * 65536 is 2621440000, above the signed 32-bit limit of 2147483647. The folder is
  // changed as well, so a save that wrote some values before failing would show up in the
  // comparison.
  Set([](TRemoteServiceOptions& o) {
    o.WatchFolders = u"C:\\second";
    o.PollingInterval = 40000;
  });
  try {
    SaveRemoteServiceOptions(u"");
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Integer overflow");
  }
  EXPECT_EQ(kwtest::ReadFile(Hive()), before);
}

TEST_F(OptionsWriter, AnotherComputersStoreAndAnUnknownComputer) {
  const std::string store = plat::ComputersFolder() + "/FARHOST";
  fs::create_directories(store);
  // FARHOST gets a folder and a hive with nothing but its header; NOWHERE gets neither, so it must
  // be reported as unreachable.
  kwtest::WriteFile(store + "/HKEY_LOCAL_MACHINE.reg", "REGEDIT4\n\n");
  SaveRemoteServiceOptions(u"FARHOST");
  EXPECT_NE(Values(store + "/HKEY_LOCAL_MACHINE.reg").find("\"RemoteServiceFlag\"=\"65537\""), std::string::npos);
  EXPECT_FALSE(fs::exists(Hive()));  // the local one is untouched
  try {
    SaveRemoteServiceOptions(u"NOWHERE");
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Unable to connect to computer NOWHERE");
  }
}

TEST_F(OptionsWriter, WithoutRightsTheNoteIsShownAndNothingWritten) {
  // This first save leaves a hive to compare with after the refused one.
  SaveRemoteServiceOptions(u"");
  const std::string before = kwtest::ReadFile(Hive());
  root_.LetOthersIn();
  // The box is recorded in the child's memory, so the child judges it and reports through its exit
  // code: 0 is right, 2 a wrong text, and 10 plus the count a wrong number of boxes, so 10 means
  // none.
  const int rc = kwtest::RunInChild(true, [] {
    kwcpl::Boxes::Get().Clear();
    {
      std::lock_guard<std::mutex> g(RemoteServiceOptionsLock());
      RemoteServiceOptions.PollingInterval = 7;
    }
    SaveRemoteServiceOptions(u"");
    const auto boxes = kwcpl::Boxes::Get().All();
    if (boxes.size() != 1) return 10 + static_cast<int>(boxes.size());
    return boxes[0].text == "Could not save config - must run as Administrator" ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(kwtest::ReadFile(Hive()), before);
}

// A key that cannot be opened for another reason than rights says why, and nothing is written.
TEST_F(OptionsWriter, ADamagedHiveIsReportedWithItsError) {
  // Nothing has been saved in this test, so the folder may not exist yet.
  fs::create_directories(plat::StateFolder());
  kwtest::WriteFile(Hive(), "not a hive\n");
  kwcpl::Boxes::Get().Clear();
  try {
    SaveRemoteServiceOptions(u"");
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Could not save config - " + plat::W(plat::WinErrorText(plat::ERROR_BADDB)) + u" (error 1009)");
  }
  // This failure travels by exception alone; a box as well would report it twice.
  EXPECT_TRUE(kwcpl::Boxes::Get().All().empty());
  EXPECT_EQ(kwtest::ReadFile(Hive()), "not a hive\n");
}

}  // namespace
}  // namespace kw
