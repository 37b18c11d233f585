// The settings store of QvUtils: its registry road, its ini road and the pieces of long values.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "foundation/AnsiRegistry.h"
#include "foundation/QvCheckpoints.h"
#include "foundation/QvIniFiles.h"
#include "foundation/QvUtils.h"
#include "foundation/RtlRegistry.h"
#include "foundation/UserIO.h"
#include "platform/fs/PathMap.h"
#include "platform/system/Locations.h"
#include "platform/system/SystemInfo.h"
#include "platform/text/Strings.h"
#include "platform/threads/Threads.h"
#include "tests/tools/TestSupport.h"

using namespace kw;

namespace {

// A scratch root, the store pointed at HKLM\Software\Kestrowan, and everything put back after.
struct Store : ::testing::Test {
  kwtest::ScratchRoot root;
  std::vector<std::u16string> notes;

  void SetUp() override {
    SetRegistryRootKey(plat::HKEY_LOCAL_MACHINE);
    SetRegistryKey(u"Software\\Kestrowan");
    SetOldRegistryKey(u"");
    SetGlobalIniFile(nullptr);
    UseIniFile = false;
    IniWritesEnabled = true;
    ReportIniWriteErrors = true;
  }
  void TearDown() override {
    SetGlobalIniFile(nullptr);
    UseIniFile = false;
    IniWritesEnabled = true;
    SetOldRegistryKey(u"");
    SetUserInteraction({});
    SuppressMessages = true;
  }
  // Notes shown are collected instead (the panel's way of showing them).
  void CollectNotes() {
    TUserInteraction ui;
    ui.MessageBox = [this](std::u16string_view text, std::u16string_view, TMessageIcon, TMessageButtons) {
      notes.emplace_back(text);
      return kIdOk;
    };
    SetUserInteraction(ui);
    SuppressMessages = false;
  }
  std::string IniNative() const { return root.DriveC() + "/store.ini"; }
  void UseIni() { SetGlobalIniFile(std::make_shared<TQvIniFile>("C:\\store.ini")); }
  // The value as the registry holds it, "" when missing.
  static std::u16string RegValue(std::u16string_view name) {
    TRegistry reg;
    reg.SetRootKey(plat::HKEY_LOCAL_MACHINE);
    if (!reg.OpenKeyReadOnly(u"Software\\Kestrowan")) return u"<no key>";
    return reg.ValueExists(name) ? reg.ReadString(name) : u"<missing>";
  }
  std::string IniValue(const std::string& section, const std::string& key) const {
    const auto r = kwtest::RunPython(
        "import configparser, sys\n"
        "c = configparser.ConfigParser(interpolation=None, strict=True)\n"
        "c.optionxform = str\n"
        "c.read(sys.argv[1], encoding='cp1252')\n"
        "print(c.get(sys.argv[2], sys.argv[3], fallback='<missing>'))\n",
        {IniNative(), section, key});
    return kwtest::Trimmed(r.output);
  }
};

std::u16string Repeat(char16_t c, size_t n) { return std::u16string(n, c); }

TEST_F(Store, LongValuesAreStoredInPiecesInTheRegistry) {
  std::u16string value = Repeat(u'a', 10000) + Repeat(u'b', 10000) + Repeat(u'c', 5000);
  WriteSetting(u"Long", value, u"Main");
  EXPECT_EQ(RegValue(u"Long"), Repeat(u'a', 10000));
  EXPECT_EQ(RegValue(u"Long_"), Repeat(u'b', 10000));
  EXPECT_EQ(RegValue(u"Long__"), Repeat(u'c', 5000));
  EXPECT_EQ(ReadSetting(u"Long", u"Main"), value);
  EXPECT_EQ(ReadSetting(u"Long", u"Main", false), Repeat(u'a', 10000));
  // A shorter value with deletion of old pieces leaves no stale piece behind.
  WriteSetting(u"Long", Repeat(u'd', 5000), u"Main", true);
  EXPECT_EQ(RegValue(u"Long_"), u"<missing>");
  EXPECT_EQ(RegValue(u"Long__"), u"<missing>");
  EXPECT_EQ(ReadSetting(u"Long", u"Main"), Repeat(u'd', 5000));
  // A first piece under 2000 characters ends the joining, whatever follows.
  WriteSetting(u"Short", u"x", u"Main");
  WriteSetting(u"Short_", u"y", u"Main");
  EXPECT_EQ(ReadSetting(u"Short", u"Main"), u"x");
  // Deletion takes the pieces along.
  WriteSetting(u"Long", value, u"Main");
  DeleteSetting(u"Long", u"Main");
  EXPECT_EQ(RegValue(u"Long"), u"<missing>");
  EXPECT_EQ(RegValue(u"Long__"), u"<missing>");
  EXPECT_EQ(ReadSetting(u"Missing", u"Main"), u"");
}

TEST_F(Store, PiecesAreNeverCutNextToASpace) {
  const struct {
    std::u16string value;
    size_t firstPiece;
  } cases[] = {
      {Repeat(u'a', 20000), 10000},
      {Repeat(u'a', 9999) + u" " + Repeat(u'b', 5000), 9998},            // character 10000 is a space
      {Repeat(u'a', 10000) + u" " + Repeat(u'b', 5000), 9999},           // character 10001 is a space
      {Repeat(u'a', 9990) + Repeat(u' ', 20) + Repeat(u'b', 5000), 9989},  // a run of spaces
      {Repeat(u' ', 12000), 2000},                                       // all spaces
  };
  for (const auto& c : cases) {
    WriteSetting(u"Cut", c.value, u"Main");
    EXPECT_EQ(RegValue(u"Cut").size(), c.firstPiece);
    const std::u16string rest = RegValue(u"Cut_");
    if (c.firstPiece >= 2000 && c.value.size() - c.firstPiece <= 10000) {
      EXPECT_EQ(RegValue(u"Cut") + rest, c.value);
    }
    EXPECT_EQ(ReadSetting(u"Cut", u"Main"), c.value);
  }
}

TEST_F(Store, LineBreaksBecomeSpacesAndEmptyNamesWriteNothing) {
  WriteSetting(u"Two\r\nLines", u"a\r\nb", u"Main");
  EXPECT_EQ(RegValue(u"Two  Lines"), u"a  b");
  WriteSetting(u"", u"value", u"Main");
  TAnsiRegistry reg;
  reg.SetRootKey(plat::HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\Kestrowan"));
  TAnsiStringList names;
  reg.GetValueNames(names);
  EXPECT_EQ(names.GetCommaText(), "\"Two  Lines\"");
}

TEST_F(Store, TheRoadsChoice) {
  // Without a key of its own the store uses the foundation's.
  SetRegistryKey(u"");
  WriteSetting(u"Name", u"v", u"Main");
  EXPECT_EQ(RegistryKey(), u"Software\\WENDRACK");
  TRegistry reg;
  reg.SetRootKey(plat::HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKeyReadOnly(u"Software\\WENDRACK"));
  EXPECT_EQ(reg.ReadString(u"Name"), u"v");
  SetRegistryKey(u"Software\\Kestrowan");

  // With an ini object every section but "**REGISTRY**" goes to the ini file.
  UseIni();
  WriteSetting(u"Name", u"in ini", u"Main");
  WriteSetting(u"Pos", u"in registry", RegistrySectionMarker);
  EXPECT_EQ(IniValue("Main", "Name"), "in ini");
  EXPECT_EQ(RegValue(u"Name"), u"<missing>");
  EXPECT_EQ(RegValue(u"Pos"), u"in registry");
  EXPECT_EQ(ReadSetting(u"Pos", RegistrySectionMarker), u"in registry");
  EXPECT_EQ(ReadSetting(u"Name", u"Main"), u"in ini");
  // Ini writes switched off: skipped unless forced.
  IniWritesEnabled = false;
  WriteSetting(u"Name", u"skipped", u"Main");
  EXPECT_EQ(IniValue("Main", "Name"), "in ini");
  DeleteSetting(u"Name", u"Main");
  EXPECT_EQ(IniValue("Main", "Name"), "in ini");
  WriteSetting(u"Name", u"forced", u"Main", true, false, 0, true);
  EXPECT_EQ(IniValue("Main", "Name"), "forced");
  IniWritesEnabled = true;
  DeleteSetting(u"Name", u"Main");
  EXPECT_EQ(IniValue("Main", "Name"), "<missing>");
}

TEST_F(Store, LongValuesInTheIniFile) {
  UseIni();
  const std::u16string value = Repeat(u'a', 10000) + Repeat(u'b', 10000) + Repeat(u'c', 5000);
  AnsiWriteSetting("Long", plat::WideToAnsi(value), "Main");
  EXPECT_EQ(IniValue("Main", "Long").size(), 10000u);
  EXPECT_EQ(IniValue("Main", "Long__"), std::string(5000, 'c'));
  EXPECT_EQ(AnsiReadSetting("Long", "Main"), plat::WideToAnsi(value));
  EXPECT_EQ(ReadSetting(u"Long", u"Main"), value);
  EXPECT_EQ(AnsiReadSettingW(u"Long", u"Main", false), std::string(10000, 'a'));
  AnsiWriteSetting("Long", "short", "Main", true);
  EXPECT_EQ(IniValue("Main", "Long_"), "<missing>");
  EXPECT_EQ(IniValue("Main", "Long__"), "<missing>");
  AnsiWriteSetting("Long", plat::WideToAnsi(value), "Main");
  AnsiDeleteSetting("Long", "Main");
  EXPECT_EQ(IniValue("Main", "Long__"), "<missing>");
}

constexpr char16_t kShellFolders[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr char16_t kUserShellFolders[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

// Sets (or, for nullptr, removes) a value of the current user's shell-folder keys.
void SetShellFolder(std::u16string_view key, std::u16string_view name, const char16_t* value) {
  TRegistry reg;
  reg.SetRootKey(plat::HKEY_CURRENT_USER);
  ASSERT_TRUE(reg.OpenKey(key, true));
  if (value)
    reg.WriteString(name, value);
  else
    reg.DeleteValue(name);
  reg.CloseKey();
}

void SetShellFolders(const char16_t* appData, const char16_t* personal, const char16_t* userAppData,
                     const char16_t* userPersonal) {
  SetShellFolder(kShellFolders, u"AppData", appData);
  SetShellFolder(kShellFolders, u"Personal", personal);
  SetShellFolder(kUserShellFolders, u"AppData", userAppData);
  SetShellFolder(kUserShellFolders, u"Personal", userPersonal);
}

// The test program's own path with the extension ".ini".
std::string ProgramIni() {
  std::u16string program = plat::ProgramFilePath();
  program = program.substr(0, program.rfind(u'.') > program.rfind(u'\\') ? program.rfind(u'.') : program.size());
  return plat::U8(program) + ".ini";
}

TEST_F(Store, TheProgramsIniFileIsOpenedForACall) {
  // Only with the ini road allowed and no ini object of the program's.
  SetShellFolders(u"C:\\AppData\\Roaming", nullptr, nullptr, nullptr);
  UseIniFile = true;
  SetIniBaseName(u"Kestrowan");
  WriteSetting(u"Name", u"value", u"Main");
  const std::string file = root.DriveC() + "/AppData/Roaming/Kestrowan.ini";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_NE(kwtest::ReadFile(file).find("[Main]\r\nName=value\r\n"), std::string::npos);
  EXPECT_EQ(ReadSetting(u"Name", u"Main"), u"value");
  SetIniBaseName(u"Tamberlinq");
  SetShellFolders(nullptr, nullptr, nullptr, nullptr);
  // The home ini path's %HOME% is the home below the one root.
  SetHomeIniPath(u"%HOME%/.Tamberlinq\\Kestrowan");
  EXPECT_EQ(plat::U8(ExpandedHomeIniPath()), plat::U8(plat::NativePathToWindows(root.Path())) + "\\home\\.Tamberlinq\\Kestrowan");
  SetHomeIniPath(u"%HOME%/.Tamberlinq/Tamberlinq.ini");
}

// The ini file's folder: "AppData", else "Personal" of "Shell Folders", then the same of "User
// Shell Folders" (an empty value counts as none), and only without any the program file.
TEST_F(Store, TheIniFileFollowsTheShellFolders) {
  const struct {
    const char16_t *appData, *personal, *userAppData, *userPersonal;
    std::string expected;  // "" for the program file's own ini
  } cases[] = {
      {u"C:\\A", u"C:\\P", u"C:\\UA", u"C:\\UP", "C:\\A\\Kestrowan.ini"},
      {nullptr, u"C:\\P", u"C:\\UA", u"C:\\UP", "C:\\P\\Kestrowan.ini"},
      {u"", u"C:\\P\\", u"C:\\UA", nullptr, "C:\\P\\Kestrowan.ini"},
      {nullptr, nullptr, u"C:\\UA", u"C:\\UP", "C:\\UA\\Kestrowan.ini"},
      {nullptr, u"", nullptr, u"C:\\UP\\x\\..", "C:\\UP\\Kestrowan.ini"},
      {nullptr, nullptr, u"%USERPROFILE%\\AppData", nullptr, "%USERPROFILE%\\AppData\\Kestrowan.ini"},
      {nullptr, nullptr, u"", u"", ""},
      {nullptr, nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SetShellFolders(c.appData, c.personal, c.userAppData, c.userPersonal);
    const std::string expected = c.expected.empty() ? ProgramIni() : c.expected;
    const auto ini = OpenAppDataIni(u"Kestrowan", &NewQvIniFile);
    ASSERT_NE(ini, nullptr) << expected;
    EXPECT_EQ(ini->FileName(), expected);
    std::string native;
    ASSERT_EQ(plat::ToNativePath(plat::AnsiToWide(expected), native), 0u);
    EXPECT_FALSE(std::filesystem::exists(native)) << "opening writes nothing";
  }
  // The folder the shell names is made when missing; a value that is no absolute path makes
  // nothing in the current folder.
  EXPECT_TRUE(std::filesystem::is_directory(root.DriveC() + "/UP"));
  EXPECT_FALSE(std::filesystem::exists("%USERPROFILE%"));
}

// A program whose folder may not be written (an installed program's, for a user) keeps its
// ini file in the user's settings folder instead.
TEST_F(Store, AProgramFolderThatMayNotBeWrittenGivesWayToTheSettingsFolder) {
  SetShellFolders(nullptr, nullptr, nullptr, nullptr);
  root.LetOthersIn();
  const std::string expected =
      plat::WideToAnsi(plat::NativePathToWindows(plat::UserConfigFolder())) + "\\Kestrowan.ini";
  EXPECT_TRUE(kwtest::AsNobody([&] {
    if (::geteuid() != 65534) return true;  // not run as root: the build folder is ours
    const auto ini = OpenAppDataIni(u"Kestrowan", &NewQvIniFile);
    return ini && ini->FileName() == expected;
  }));
}

TEST_F(Store, AValueMissingUnderTheKeyMovesOverFromTheOldKey) {
  TRegistry reg;
  reg.SetRootKey(plat::HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey(u"Software\\Tamberlinq", true));
  reg.WriteString(u"Moved", u"old value");
  reg.CloseKey();
  SetOldRegistryKey(u"Software\\Tamberlinq");
  EXPECT_EQ(ReadSetting(u"Moved", u"Main"), u"old value");
  EXPECT_EQ(RegValue(u"Moved"), u"old value");
  // The old key, empty now, is gone.
  EXPECT_FALSE(reg.KeyExists(u"Software\\Tamberlinq"));
  EXPECT_EQ(AnsiReadSetting("Moved", "Main"), "old value");
}

TEST_F(Store, RegistryReadsRetry) {
  TRegistry reg;
  reg.SetRootKey(plat::HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey(u"Software\\Kestrowan", true));
  reg.WriteString(u"Text", u"t");
  reg.WriteString(u"Empty", u"");
  std::u16string value;
  EXPECT_TRUE(ReadRegStringRetry(reg, u"Text", value));
  EXPECT_EQ(value, u"t");
  EXPECT_FALSE(ReadRegStringRetry(reg, u"Empty", value));
  EXPECT_FALSE(ReadRegStringRetry(reg, u"Missing", value));
  TAnsiRegistry ansi;
  ansi.SetRootKey(plat::HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(ansi.OpenKey("Software\\Kestrowan", false));
  std::string text;
  EXPECT_TRUE(AnsiReadRegStringRetry(ansi, "Text", text));
  EXPECT_EQ(text, "t");
  // An empty key goes, one with values stays.
  ASSERT_TRUE(reg.OpenKey(u"\\Software\\Empty", true));
  DeleteKeyIfEmpty(reg);
  EXPECT_FALSE(reg.KeyExists(u"Software\\Empty"));
  ASSERT_TRUE(reg.OpenKey(u"\\Software\\Kestrowan", false));
  DeleteKeyIfEmpty(reg);
  EXPECT_TRUE(reg.KeyExists(u"\\Software\\Kestrowan"));
}

TEST_F(Store, AFailedIniWriteIsReportedOrRaised) {
  CollectNotes();
  // A folder that does not exist: error 3, retried up to the caller's bound.
  SetGlobalIniFile(std::make_shared<TQvIniFile>("C:\\no\\such\\store.ini"));
  CheckpointsEnabled = true;
  const std::string trace = plat::PrivateTempFolder() + "/QvCP-" + std::to_string(plat::CurrentThreadId()) + ".log";
  WriteSetting(u"Name", u"the value", u"Main", true, false, 3);
  CheckpointsEnabled = false;
  ASSERT_EQ(notes.size(), 1u);
  const std::string note = plat::U8(notes[0]);
  EXPECT_EQ(note.rfind("Error writing to INI file.\r\n\r\nException message: Error 3 writing to INI file "
                       "C:\\no\\such\\store.ini\r\n",
                       0),
            0u)
      << note;
  EXPECT_NE(note.find("\r\nLast Win Error: "), std::string::npos);
  const std::string tail =
      "\r\n\r\nTried to write to section \"Main\"\r\nINI file name is C:\\no\\such\\store.ini\r\n"
      "INI object type code is I\r\n\r\nOption string was \"the value\"";
  EXPECT_EQ(note.substr(note.size() - tail.size()), tail);
  const auto lines = kwtest::RunPython(
      "import sys\nprint(open(sys.argv[1], 'rb').read().count(b'Ini Write Exception: Error 3 writing'))\n",
      {trace});
  EXPECT_EQ(kwtest::Trimmed(lines.output), "3");
  // With raiseErrors the failure reaches the caller; not reported, nothing shown.
  notes.clear();
  EXPECT_THROW(WriteSetting(u"Name", u"v", u"Main", true, true, 1), EQvIniFileException);
  ReportIniWriteErrors = false;
  WriteSetting(u"Name", u"v", u"Main", true, false, 1);
  ReportIniWriteErrors = true;
  EXPECT_TRUE(notes.empty());
}

TEST_F(Store, AccessDeniedGivesUpAtOnceAndTheServiceShowsNothing) {
  std::filesystem::create_directories(root.DriveC() + "/locked");
  kwtest::WriteFile(root.DriveC() + "/locked/store.ini", "[Main]\r\nName=old\r\n");
  root.LetOthersIn();
  ::chmod(root.DriveC().c_str(), 0755);
  ::chmod((root.DriveC() + "/locked").c_str(), 0555);
  const int code = kwtest::RunInChild(true, [] {
    SetGlobalIniFile(std::make_shared<TQvIniFile>("C:\\locked\\store.ini"));
    // The service: no user interaction, notes suppressed.
    WriteSetting(u"Name", u"new", u"Main");
    try {
      WriteSetting(u"Name", u"new", u"Main", true, true, 0);
    } catch (const EQvIniFileException& e) {
      return std::string(e.what()).rfind("Error 5 writing", 0) == 0 ? 0 : 1;
    }
    return 2;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(kwtest::ReadFile(root.DriveC() + "/locked/store.ini"), "[Main]\r\nName=old\r\n");
}

TEST_F(Store, ARegistryThatCannotBeWrittenIsLeftAlone) {
  // HKLM is the root's; a user without rights writes nothing and reads what is there.
  WriteSetting(u"Name", u"root's", u"Main");
  root.LetOthersIn();
  for (const std::string& folder : {root.Path() + "/var", root.Path() + "/var/lib", plat::StateFolder()})
    ::chmod(folder.c_str(), 0755);
  ::chmod((plat::StateFolder() + "/HKEY_LOCAL_MACHINE.reg").c_str(), 0644);
  const int code = kwtest::RunInChild(true, [] {
    WriteSetting(u"Name", u"nobody's", u"Main");
    return ReadSetting(u"Name", u"Main") == u"root's" ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(RegValue(u"Name"), u"root's");
}

}  // namespace
