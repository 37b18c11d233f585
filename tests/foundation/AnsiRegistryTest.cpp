/*
 * Drives the 8-bit registry class against hive text files that live in a scratch root, and checks
 * both what the class returns and what the files then hold. A test creates its ScratchRoot before
 * the registry objects, because the hive paths lead into it. Values written through one object are
 * read back through the same object, through the wide class or from the file's text. The hive file
 * tests share a fixture that fills one source key and turns any key into a single comparable
 * string. The concurrent tests run a thread beside the main one and must join it before they
 * return.
 */
#include "foundation/AnsiRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "foundation/RtlRegistry.h"
#include "platform/fs/PathMap.h"
#include "platform/system/Locations.h"
#include "platform/text/Strings.h"
#include "tests/tools/TestSupport.h"

using namespace kw;

namespace {

// The two hives lie in different folders: the user's among the user's configuration, the machine's
// in the shared state folder.
std::string UserHive() { return plat::UserConfigFolder() + "/HKEY_CURRENT_USER.reg"; }
std::string MachineHive() { return plat::StateFolder() + "/HKEY_LOCAL_MACHINE.reg"; }

// Places a hive by hand, before any registry call. The parent folders are created first, as
// nothing else has made them in a fresh scratch root.
void WriteHive(const std::string& file, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  kwtest::WriteFile(file, text);
}

// Returns the message of the registry exception that f raises. If f raises nothing, the
// placeholder text comes back and the comparison fails with it; an exception of another type
// passes through and fails the test by itself.
std::string Raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const ERegistryException& e) {
    return e.what();
  }
  return "(nothing raised)";
}

// Follows one object through a chain of opens, where each step depends on the key the step before
// left current. A name without a leading backslash is looked up under the open key, or under the
// root key when none is open.
TEST(AnsiRegistry, RelativeAndAbsoluteKeys) {
  kwtest::ScratchRoot root;
  TAnsiRegistry reg;
  EXPECT_EQ(reg.RootKeyName(), "HKEY_CURRENT_USER");
  ASSERT_TRUE(reg.OpenKey("Software\\X", true));
  reg.CloseKey();
  // Opened twice: the second is relative to the first and fails, the first stays current.
  ASSERT_TRUE(reg.OpenKey("Software\\X", false));
  const plat::HKEY first = reg.CurrentKey();
  EXPECT_FALSE(reg.OpenKey("Software\\X", false));
  // Error 2 is Windows' "file not found": under the open key the path would be
  // Software\X\Software\X, which does not exist.
  EXPECT_EQ(reg.LastError(), 2);
  EXPECT_FALSE(reg.LastErrorMsg().empty());
  EXPECT_EQ(reg.CurrentKey(), first);
  EXPECT_EQ(reg.CurrentPath(), "Software\\X");
  // A relative key under the open one, then an absolute key.
  ASSERT_TRUE(reg.OpenKey("Sub", true));
  EXPECT_EQ(reg.CurrentPath(), "Software\\X\\Sub");
  // The leading backslash starts at the root key again. CurrentPath gives the path back without
  // it.
  ASSERT_TRUE(reg.OpenKey("\\Software", false));
  EXPECT_EQ(reg.CurrentPath(), "Software");
  EXPECT_TRUE(reg.HasSubKeys());
  // KeyExists is relative too: with Software open, this asks for Software\X\Sub.
  EXPECT_TRUE(reg.KeyExists("X\\Sub"));
  // Read-only: the mask that worked stays.
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\X"));
  EXPECT_EQ(reg.Access(), plat::KEY_READ);
  // A failed write raises an exception, unlike a failed open, which returns false and sets
  // LastError.
  EXPECT_EQ(Raised([&] { reg.WriteString("v", "x"); }), "Failed to set data for 'v'");
  // Changing the root key also closes the current key, as a key of the old root would make no
  // sense under the new one.
  reg.SetRootKey(plat::HKEY_LOCAL_MACHINE);
  EXPECT_EQ(reg.CurrentKey(), 0u);
  EXPECT_EQ(reg.RootKeyName(), "HKEY_LOCAL_MACHINE");
  // A root key that is not one of the predefined ones is accepted and has an empty name.
  reg.SetRootKey(0x1234);
  EXPECT_EQ(reg.RootKeyName(), "");
}

// Writes one value of each kind, then reads them through the 8-bit class, the wide class and the
// hive's text, which must all agree. The table at the end holds the reads that must fail.
TEST(AnsiRegistry, TypedValuesOnTheOneStore) {
  kwtest::ScratchRoot root;
  TAnsiRegistry reg;
  ASSERT_TRUE(reg.OpenKey("Software\\Kestrowan", true));
  reg.WriteString("Empty", "");
  // The literal is split before the "e" because a hex escape takes every hex digit that follows:
  // unsplit, \xDFe would be read as one number too large for a char.
  reg.WriteString("Umlaut", "Gr\xFC\xDF" "e");  // 8-bit text in code page 1252
  reg.WriteExpandString("Path", "%TEMP%\\x");
  reg.WriteInteger("Number", -2);
  reg.WriteBool("Flag", true);
  reg.WriteFloat("Float", 1.5);
  reg.WriteDateTime("When", 45000.25);
  reg.WriteCurrency("Money", 123456);
  const uint8_t blob[] = {0x01, 0x0A};
  reg.WriteBinaryData("Blob", blob, 2);

  // An empty string is one zero byte.
  EXPECT_EQ(reg.GetDataSize("Empty"), 1);
  EXPECT_EQ(reg.GetDataType("Empty"), rdString);
  EXPECT_EQ(reg.ReadString("Empty"), "");
  // A missing string reads as empty without an exception, and missing binary data as 0 bytes; a
  // missing integer or float raises one. Callers that must tell a missing string from an empty one
  // need ValueExists or GetDataSize.
  EXPECT_EQ(reg.ReadString("Missing"), "");
  // Value names are matched without regard to case.
  EXPECT_EQ(reg.ReadString("umlaut"), "Gr\xFC\xDF" "e");
  EXPECT_EQ(reg.GetDataType("Path"), rdExpandString);
  EXPECT_EQ(reg.ReadInteger("Number"), -2);
  EXPECT_TRUE(reg.ReadBool("Flag"));
  EXPECT_EQ(reg.ReadFloat("Float"), 1.5);
  EXPECT_EQ(reg.ReadDateTime("When"), 45000.25);
  EXPECT_EQ(reg.ReadCurrency("Money"), 123456);
  uint8_t buffer[8] = {};
  // The result is the number of bytes stored, not the size of the buffer.
  EXPECT_EQ(reg.ReadBinaryData("Blob", buffer, sizeof buffer), 2);
  EXPECT_EQ(buffer[1], 0x0A);
  EXPECT_EQ(reg.ReadBinaryData("Missing", buffer, sizeof buffer), 0);

  // The wide class reads the same values with the same types.
  TRegistry wide;
  ASSERT_TRUE(wide.OpenKeyReadOnly(u"Software\\Kestrowan"));
  // The two code page 1252 bytes FC and DF must come back as the characters they stand for, here
  // compared in UTF-8.
  EXPECT_EQ(plat::U8(wide.ReadString(u"Umlaut")), "Gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(wide.ReadInteger(u"Number"), -2);
  EXPECT_EQ(wide.GetDataType(u"Blob"), rdBinary);
  // The hive holds them in its text form.
  const std::string hive = kwtest::ReadFile(UserHive());
  // Negative numbers are stored as two's complement, so -2 is fffffffe. The expandable string is
  // stored as hex of type 2, and only the start of its line is checked.
  for (const char* line : {"\"Empty\"=\"\"\n", "\"Umlaut\"=\"Gr\xC3\xBC\xC3\x9F" "e\"\n", "\"Number\"=dword:fffffffe\n",
                           "\"Blob\"=hex:01,0a\n", "\"Path\"=hex(2):"})
    EXPECT_NE(hive.find(line), std::string::npos) << line << "\n" << hive;

  // The "Invalid data type" text covers more than a wrong type: it also comes for the two-byte
  // Blob read as a float and for Float, a double, read into a buffer of four bytes. Only a value
  // that does not exist gives "Failed to get data".
  struct Case {
    std::function<void()> call;
    const char* message;
  } failures[] = {
      {[&] { reg.ReadInteger("Missing"); }, "Failed to get data for 'Missing'"},
      {[&] { reg.ReadInteger("Umlaut"); }, "Invalid data type for 'Umlaut'"},
      {[&] { reg.ReadString("Number"); }, "Invalid data type for 'Number'"},
      {[&] { reg.ReadFloat("Blob"); }, "Invalid data type for 'Blob'"},
      {[&] { reg.ReadFloat("Missing"); }, "Failed to get data for 'Missing'"},
      {[&] { reg.ReadBinaryData("Number", buffer, 8); }, "Invalid data type for 'Number'"},
      {[&] { reg.ReadBinaryData("Float", buffer, 4); }, "Invalid data type for 'Float'"},
  };
  for (const auto& c : failures) EXPECT_EQ(Raised(c.call), c.message);
}

TEST(AnsiRegistry, DataAsString) {
  kwtest::ScratchRoot root;
  // Written by hand to get kinds of data that the class's own write calls above do not produce,
  // such as a multi-string and a value with no bytes at all.
  WriteHive(UserHive(),
            "REGEDIT4\n\n[K]\n\"Text\"=\"abc\"\n\"Dword\"=dword:000000ff\n\"Bin\"=hex:01,0a\n"
            "\"Multi\"=hex(7):61,00,00,00,00,00\n\"NoData\"=hex:\n\"Negative\"=dword:ffffffff\n");
  TAnsiRegistry reg;
  ASSERT_TRUE(reg.OpenKeyReadOnly("K"));
  // With the prefix, a number is shown as eight upper-case hex digits; without it, as a signed
  // decimal, so ff gives 255 and ffffffff gives -1. The multi-string holds six bytes of UTF-16,
  // the letter "a" and two terminators, which become the three bytes 61,00,00. A value without
  // data and a missing value both give an empty text.
  const struct {
    const char* name;
    bool prefix;
    const char* expected;
  } cases[] = {
      {"Text", true, "abc"},           {"Text", false, "abc"},     {"Dword", true, "dword:000000FF"},
      {"Dword", false, "255"},         {"Bin", true, "hex:01,0A"}, {"Bin", false, "01,0A"},
      // A multi-string counts as unknown: its bytes in the 8-bit form, in hex.
      {"Multi", true, "hex:61,00,00"}, {"NoData", true, ""},       {"Missing", true, ""},
      {"Negative", false, "-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(reg.GetDataAsString(c.name, c.prefix), c.expected) << c.name;
  EXPECT_EQ(reg.GetDataType("Multi"), rdUnknown);
}

// Builds a small tree and then renames, moves and deletes parts of it. Keys are closed between the
// steps, because the paths without a leading backslash would otherwise be looked up under the key
// still open.
TEST(AnsiRegistry, RenameMoveAndDeleteKeys) {
  kwtest::ScratchRoot root;
  TAnsiRegistry reg;
  ASSERT_TRUE(reg.OpenKey("Software\\Old", true));
  reg.WriteString("A", "1");
  reg.WriteString("B", "2");
  reg.WriteInteger("N", 7);
  // Onto an existing name: both stay.
  reg.RenameValue("A", "B");
  EXPECT_EQ(reg.ReadString("A"), "1");
  EXPECT_EQ(reg.ReadString("B"), "2");
  // Onto a free name: the type is kept.
  reg.RenameValue("N", "M");
  EXPECT_FALSE(reg.ValueExists("N"));
  EXPECT_EQ(reg.ReadInteger("M"), 7);
  // One call creates both levels. The two subkeys let the move below show that it takes the whole
  // tree along and not just the first level.
  ASSERT_TRUE(reg.OpenKey("Deep\\Deeper", true));
  reg.WriteString("Leaf", "x");
  reg.CloseKey();

  // The last argument asks for the source to be removed after the copy.
  reg.MoveKey("Software\\Old", "Software\\New", true);
  EXPECT_FALSE(reg.KeyExists("Software\\Old"));
  ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\New\\Deep\\Deeper"));
  EXPECT_EQ(reg.ReadString("Leaf"), "x");
  // The backslash is needed here: Deep\Deeper is still open, and a plain path would be looked up
  // beneath it.
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\New"));
  TAnsiStringList names;
  reg.GetValueNames(names);
  EXPECT_EQ(names.GetCommaText(), "A,B,M");
  // The list is replaced, not extended: the value names read before are gone.
  reg.GetKeyNames(names);
  EXPECT_EQ(names.GetCommaText(), "Deep");
  reg.CloseKey();
  // A move onto an existing key does nothing.
  ASSERT_TRUE(reg.CreateKey("Software\\Other"));
  reg.MoveKey("Software\\New", "Software\\Other", true);
  // The source stays whole, although its removal was asked for.
  EXPECT_TRUE(reg.KeyExists("Software\\New\\Deep"));

  // Deleted with all subkeys.
  EXPECT_TRUE(reg.DeleteKey("Software\\New"));
  EXPECT_FALSE(reg.KeyExists("Software\\New"));
  // Deleting a key that no longer exists is reported as false, not raised.
  EXPECT_FALSE(reg.DeleteKey("Software\\New"));
}

// Another computer is a folder named after it that holds its own hives. The name is matched
// without regard to case: FILESERVER2 finds FileServer2.
TEST(AnsiRegistry, OtherComputersAndHiveFiles) {
  kwtest::ScratchRoot root;
  WriteHive(plat::ComputersFolder() + "/FileServer2/HKEY_LOCAL_MACHINE.reg",
            "REGEDIT4\n\n[Software\\Kestrowan]\n\"ThreadPriority\"=dword:00000001\n");
  TAnsiRegistry reg;
  reg.SetRootKey(plat::HKEY_LOCAL_MACHINE);
  EXPECT_FALSE(reg.RegistryConnect("\\\\NoSuchHost"));
  // Error 53 is Windows' "network path not found".
  EXPECT_EQ(reg.LastError(), 53);
  ASSERT_TRUE(reg.RegistryConnect("\\\\FILESERVER2"));
  ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\Kestrowan"));
  EXPECT_EQ(reg.ReadInteger("ThreadPriority"), 1);
  // Another computer's keys are saved from its own store.
  reg.CloseKey();
  ASSERT_TRUE(reg.SaveKey("Software\\Kestrowan", "C:\\remote.reg"));
  EXPECT_EQ(kwtest::ReadFile(root.DriveC() + "/remote.reg"),
            "REGEDIT4\n\n[]\n\"ThreadPriority\"=dword:00000001\n");
}

// Hive files through the 8-bit class: saved, restored, loaded, unloaded and replaced, each in
// the hive's own text form.
class AnsiHiveFiles : public ::testing::Test {
 protected:
  // Fills Software\Src with a text, a number, binary data and a subkey two levels down, matching
  // srcTree. The blob has a zero byte in the middle, which would show data cut off at the first
  // zero. The key is closed at the end, so a test starts with none open.
  void SetUp() override {
    reg.SetRootKey(plat::HKEY_LOCAL_MACHINE);
    std::filesystem::create_directories(root.DriveC() + "/h");
    ASSERT_TRUE(reg.OpenKey("\\Software\\Src", true));
    reg.WriteString("Text", "t\xe9xt");  // 8-bit text in the system code page
    reg.WriteInteger("Number", 42);
    const char blob[] = {1, 2, 0, 3};
    reg.WriteBinaryData("Blob", blob, sizeof blob);
    ASSERT_TRUE(reg.OpenKey("Sub\\Deeper", true));
    reg.WriteString("Inner", "in");
    reg.CloseKey();
  }
  // The key's values and subkeys, every level, as one text.
  std::string Tree(const std::string& key) {
    TAnsiRegistry r;
    r.SetRootKey(plat::HKEY_LOCAL_MACHINE);
    if (!r.OpenKeyReadOnly(key)) return "(cannot open " + key + ")";
    std::string out;
    TAnsiStringList names;
    r.GetValueNames(names);
    for (int32_t i = 0; i < names.Count(); ++i)
      out += names.Get(i) + "=" + r.GetDataAsString(names.Get(i), true) + ";";
    r.GetKeyNames(names);
    for (int32_t i = 0; i < names.Count(); ++i) out += "[" + names.Get(i) + ":" + Tree(key + "\\" + names.Get(i)) + "]";
    return out;
  }
  std::string C(const std::string& name) const { return root.DriveC() + "/h/" + name; }

  // Declared before reg, so the scratch root is in place when the registry object is built and is
  // removed after it.
  kwtest::ScratchRoot root;
  TAnsiRegistry reg;
  // What Tree returns for the key that SetUp fills; 42 appears as 0000002A. Changing one of the
  // two means changing the other.
  const std::string srcTree = "Text=t\xe9xt;Number=dword:0000002A;Blob=hex:01,02,00,03;[Sub:[Deeper:Inner=in;]]";
};

// One long chain in which later steps use the files of earlier ones: src.reg from the save is
// restored, loaded, changed while loaded and finally replaced. The steps cannot be reordered or
// run alone.
TEST_F(AnsiHiveFiles, RoundTrips) {
  // Save: a new file holding the key, readable by its owner only.
  ASSERT_TRUE(reg.SaveKey("\\Software\\Src", "C:\\h\\src.reg")) << reg.LastError();
  const std::string saved = kwtest::ReadFile(C("src.reg"));
  EXPECT_EQ(saved.substr(0, 9), "REGEDIT4\n");
  // Section names are relative to the saved key: Software\Src\Sub\Deeper is written as Sub\Deeper.
  EXPECT_NE(saved.find("\n[Sub\\Deeper]\n\"Inner\"=\"in\"\n"), std::string::npos) << saved;
  EXPECT_EQ(std::filesystem::status(C("src.reg")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Restore: the key's own values and subkeys give way to the file's.
  ASSERT_TRUE(reg.OpenKey("\\Software\\Dst\\Old", true));
  reg.WriteString("Gone", "x");
  ASSERT_TRUE(reg.OpenKey("\\Software\\Dst", false));
  reg.WriteString("AlsoGone", "x");
  reg.CloseKey();
  ASSERT_TRUE(reg.RestoreKey("\\Software\\Dst", "C:\\h\\src.reg")) << reg.LastError();
  EXPECT_EQ(Tree("\\Software\\Dst"), srcTree);
  EXPECT_EQ(Tree("\\Software\\Src"), srcTree);

  // Load: the file is the subkey until it is unloaded; writes go to the file.
  const std::string machineBefore = kwtest::ReadFile(MachineHive());
  ASSERT_TRUE(reg.LoadKey("\\Mounted", "C:\\h\\src.reg")) << reg.LastError();
  EXPECT_EQ(Tree("\\Mounted"), srcTree);
  EXPECT_TRUE(reg.KeyExists("Mounted\\Sub\\Deeper"));
  ASSERT_TRUE(reg.OpenKey("\\Mounted", false));
  reg.WriteString("Added", "a");
  ASSERT_TRUE(reg.OpenKey("New", true));
  TAnsiStringList names;
  {
    TAnsiRegistry top;
    top.SetRootKey(plat::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(top.OpenKeyReadOnly("\\"));
    top.GetKeyNames(names);
    // The loaded key is listed after the hive's own keys.
    EXPECT_EQ(names.GetCommaText(), "Software,Mounted");
  }
  // reg still has Mounted\New open from the creation above. The unload is refused with error 5 and
  // works once that key is closed.
  EXPECT_FALSE(reg.UnLoadKey("Mounted"));  // one of its keys is open
  EXPECT_EQ(reg.LastError(), 5);
  reg.CloseKey();
  ASSERT_TRUE(reg.UnLoadKey("Mounted")) << reg.LastError();
  EXPECT_FALSE(reg.KeyExists("\\Mounted"));
  EXPECT_EQ(kwtest::ReadFile(MachineHive()), machineBefore);
  EXPECT_NE(kwtest::ReadFile(C("src.reg")).find("\"Added\"=\"a\""), std::string::npos);
  EXPECT_NE(kwtest::ReadFile(C("src.reg")).find("[New]"), std::string::npos);

  // Replace: the loaded hive goes on with the old file (now the backup); the next load reads
  // the new one.
  ASSERT_TRUE(reg.SaveKey("\\Software\\Src\\Sub", "C:\\h\\sub.reg"));
  ASSERT_TRUE(reg.LoadKey("Mounted", "C:\\h\\src.reg"));
  // Taken after the load and before the replacement; the backup must hold exactly this text.
  const std::string oldText = kwtest::ReadFile(C("src.reg"));
  // Although the call names the subkey Mounted\Sub, it exchanges the whole hive file that contains
  // it. src.reg moves to src.bak and sub.reg takes the name src.reg, so no sub.reg is left.
  ASSERT_TRUE(reg.ReplaceKey("\\Mounted\\Sub", "C:\\h\\sub.reg", "C:\\h\\src.bak")) << reg.LastError();
  EXPECT_FALSE(std::filesystem::exists(C("sub.reg")));
  EXPECT_EQ(kwtest::ReadFile(C("src.bak")), oldText);
  EXPECT_TRUE(reg.KeyExists("\\Mounted\\New"));
  ASSERT_TRUE(reg.OpenKey("\\Mounted", false));
  // Goes through the key still loaded, which now belongs to the backup file; the new src.reg must
  // not receive it.
  reg.WriteString("StillOld", "s");
  reg.CloseKey();
  EXPECT_NE(kwtest::ReadFile(C("src.bak")).find("\"StillOld\"=\"s\""), std::string::npos);
  ASSERT_TRUE(reg.UnLoadKey("Mounted"));
  ASSERT_TRUE(reg.LoadKey("Mounted", "C:\\h\\src.reg"));
  // The new file was saved from Sub, so Sub's content now stands directly under the loaded key and
  // the old values are gone.
  EXPECT_EQ(Tree("\\Mounted"), "[Deeper:Inner=in;]");
  ASSERT_TRUE(reg.UnLoadKey("Mounted"));

  // The store's own hive is read anew at every call: replaced, it is the new one at once, with
  // the mode of the old.
  ASSERT_TRUE(reg.SaveKey("\\", "C:\\h\\whole.reg"));
  const std::string whole = kwtest::ReadFile(C("whole.reg"));
  ASSERT_TRUE(reg.OpenKey("\\Software\\Later", true));
  reg.CloseKey();
  const std::string later = kwtest::ReadFile(MachineHive());
  // Saved files are readable and writable by their owner alone, so the hive's own mode has to be
  // noted here to show that it is carried over to the replacement.
  const auto mode = std::filesystem::status(MachineHive()).permissions();
  ASSERT_TRUE(reg.ReplaceKey("\\Software\\Src", "C:\\h\\whole.reg", "C:\\h\\machine.bak")) << reg.LastError();
  EXPECT_FALSE(reg.KeyExists("\\Software\\Later"));
  EXPECT_EQ(kwtest::ReadFile(MachineHive()), whole);
  EXPECT_EQ(std::filesystem::status(MachineHive()).permissions(), mode);
  EXPECT_EQ(kwtest::ReadFile(C("machine.bak")), later);
}

// Runs a table of calls that must fail, each with its own error number and without changing a
// single file. Loaded stays loaded throughout, because several cases need a loaded key or a hive
// file in use.
TEST_F(AnsiHiveFiles, EachErrorAndADamagedFileWithItsLine) {
  ASSERT_TRUE(reg.SaveKey("\\Software\\Src", "C:\\h\\src.reg"));
  kwtest::WriteFile(C("damaged.reg"), "REGEDIT4\n\n[Key]\n\"Name\"=dword:zz\n");
  kwtest::WriteFile(C("empty.reg"), "");
  kwtest::WriteFile(C("taken.bak"), "x");
  ASSERT_TRUE(reg.LoadKey("Loaded", "C:\\h\\src.reg"));
  TAnsiRegistry user;  // HKEY_CURRENT_USER takes no loads
  // The registry calls take Windows paths in 8-bit text, so the native path of the hive is
  // converted back.
  const std::string machine = plat::WideToAnsi(plat::NativePathToWindows(MachineHive()));
  TAnsiRegistry readOnly(plat::KEY_READ);
  readOnly.SetRootKey(plat::HKEY_LOCAL_MACHINE);
  // "by" is the object that makes the call, as LastError belongs to each object. An empty report
  // is found in any text, so standard error is compared only in the rows that name a text; there
  // the message must give the line of the damage.
  const struct {
    const char* what;
    std::function<bool()> call;
    int32_t error;
    TAnsiRegistry* by;
    const char* report;  // on standard error
  } cases[] = {
      {"save of a missing key", [&] { return reg.SaveKey("\\Software\\None", "C:\\h\\n.reg"); }, 2, &reg, ""},
      {"save over a file", [&] { return reg.SaveKey("\\Software\\Src", "C:\\h\\src.reg"); }, 183, &reg, ""},
      {"save into a missing folder", [&] { return reg.SaveKey("\\Software\\Src", "C:\\none\\n.reg"); }, 3, &reg, ""},
      {"restore from a missing file", [&] { return reg.RestoreKey("\\Software\\Src", "C:\\h\\n.reg"); }, 2, &reg, ""},
      {"restore from a damaged file", [&] { return reg.RestoreKey("\\Software\\Src", "C:\\h\\damaged.reg"); },
       1009, &reg, "damaged.reg cannot be read: line 4: malformed value: \"Name\"=dword:zz"},
      {"restore from an empty file", [&] { return reg.RestoreKey("\\Software\\Src", "C:\\h\\empty.reg"); }, 1009,
       &reg, "empty.reg cannot be read: line 1: not a registry file: "},
      {"restore over the whole hive", [&] { return reg.RestoreKey("\\", "C:\\h\\src.reg"); }, 87, &reg, ""},
      {"restore through a read-only key",
       [&] { return readOnly.RestoreKey("\\Software\\Src", "C:\\h\\src.reg"); }, 5, &readOnly, ""},
      {"load elsewhere than the machine", [&] { return user.LoadKey("X", "C:\\h\\src.reg"); }, 87, &user, ""},
      {"load deeper down", [&] { return reg.LoadKey("Software\\X", "C:\\h\\src.reg"); }, 87, &reg, ""},
      {"load over a key", [&] { return reg.LoadKey("Software", "C:\\h\\src.reg"); }, 183, &reg, ""},
      {"load over a loaded key", [&] { return reg.LoadKey("Loaded", "C:\\h\\src.reg"); }, 183, &reg, ""},
      {"load of a loaded file", [&] { return reg.LoadKey("Twice", "C:\\h\\src.reg"); }, 32, &reg, ""},
      {"load of the store's own hive", [&] { return reg.LoadKey("Own", machine); }, 32, &reg, ""},
      {"load of a damaged file", [&] { return reg.LoadKey("X", "C:\\h\\damaged.reg"); }, 1009, &reg,
       "line 4: malformed value"},
      {"unload of a key not loaded", [&] { return reg.UnLoadKey("Software"); }, 87, &reg, ""},
      {"unload of a missing key", [&] { return reg.UnLoadKey("None"); }, 2, &reg, ""},
      {"replace of a missing key", [&] { return reg.ReplaceKey("\\Loaded\\None", "C:\\h\\src.reg", "C:\\h\\n.bak"); },
       2, &reg, ""},
      {"replace with a damaged file",
       [&] { return reg.ReplaceKey("\\Loaded", "C:\\h\\damaged.reg", "C:\\h\\n.bak"); }, 1009, &reg,
       "line 4: malformed value"},
      {"replace onto a taken backup name",
       [&] { return reg.ReplaceKey("\\Loaded", "C:\\h\\src.reg", "C:\\h\\taken.bak"); }, 183, &reg, ""},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, so a change is reported with the case that made it.
    const auto before = kwtest::Snapshot(root.Path());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(c.call()) << c.what;
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.by->LastError(), c.error) << c.what;
    EXPECT_NE(report.find(c.report), std::string::npos) << c.what << ": " << report;
    EXPECT_EQ(kwtest::Snapshot(root.Path()), before) << c.what << ": nothing changes";
  }
  EXPECT_EQ(Tree("\\Software\\Src"), srcTree);
  ASSERT_TRUE(reg.UnLoadKey("Loaded"));
}

// The store's write rights hold for hive files: a user who may read but not write the machine's
// hive can save from it, but not restore, load or unload into it.
TEST_F(AnsiHiveFiles, ChangesNeedTheRightsOfWrites) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  root.LetOthersIn();
  kwtest::WriteFile(C("plain.reg"), "REGEDIT4\n\n[]\n\"V\"=\"1\"\n");
  // The folders are opened to everybody so that the other user can create mine.reg, and a refusal
  // below comes from the rights on the hive and not from the folder.
  std::filesystem::permissions(root.DriveC() + "/h", std::filesystem::perms::all);
  std::filesystem::permissions(root.DriveC(), std::filesystem::perms::all);
  // The child runs as the other user and builds its own registry objects. Its exit code tells
  // which step went wrong: 10 or more for the save, with the error number added, 20 for the
  // restore and 30 for the load.
  EXPECT_EQ(kwtest::RunInChild(true, [] {
              TAnsiRegistry reader(plat::KEY_READ), r;
              reader.SetRootKey(plat::HKEY_LOCAL_MACHINE);
              r.SetRootKey(plat::HKEY_LOCAL_MACHINE);
              if (!reader.SaveKey("\\Software\\Src", "C:\\h\\mine.reg")) return 10 + reader.LastError();
              if (r.RestoreKey("\\Software\\Src", "C:\\h\\plain.reg") || r.LastError() != 5) return 20;
              if (r.LoadKey("X", "C:\\h\\plain.reg") || r.LastError() != 5) return 30;
              return 0;
            }),
            0);
  ASSERT_TRUE(reg.LoadKey("X", "C:\\h\\plain.reg"));
  EXPECT_EQ(kwtest::RunInChild(true, [] {
              TAnsiRegistry r;
              r.SetRootKey(plat::HKEY_LOCAL_MACHINE);
              // The condition covers both parts: the result is 1 if the unload succeeds or fails
              // with an error other than 5.
              return r.UnLoadKey("X") || r.LastError() != 5 ? 1 : 0;
            }),
            0);
  // The refused unload must have left the key loaded, so that the parent process can still unload
  // it.
  ASSERT_TRUE(reg.UnLoadKey("X"));
}

// The buffer of a failed enumeration step used to be added: a key that goes away while its
// parent is listed must leave no stale or duplicate name.
TEST(AnsiRegistry, FailedEnumerationStepAddsNothing) {
  kwtest::ScratchRoot root;
  TAnsiRegistry reg;
  ASSERT_TRUE(reg.OpenKey("Software\\List", true));
  // C, the key that comes and goes, is last: a listing that runs into its removal can only be A,B
  // or A,B,C. A stale buffer would show as A,B,B or A,B,C,C.
  for (const char* k : {"A", "B", "C"}) ASSERT_TRUE(reg.CreateKey(k));
  std::atomic<bool> stop{false};
  std::thread remover([&] {
    // The thread has an object of its own and shares only the store with the listing side.
    TAnsiRegistry other;
    while (!stop) {
      other.DeleteKey("Software\\List\\C");
      other.CreateKey("Software\\List\\C");
    }
  });
  for (int i = 0; i < 200; ++i) {
    TAnsiStringList names;
    reg.GetKeyNames(names);
    const std::string text = names.GetCommaText();
    // A check that does not return from the test: leaving with the thread still running would end
    // the whole program when its std::thread is destroyed.
    EXPECT_TRUE(text == "A,B,C" || text == "A,B") << text;
  }
  stop = true;
  remover.join();
}

// A second process reads the hive file over and over while this one writes: every read is a
// whole hive.
TEST(AnsiRegistry, ReaderNeverSeesHalfAHive) {
  kwtest::ScratchRoot root;
  TAnsiRegistry reg;
  reg.SetRootKey(plat::HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey("Software\\Kestrowan", true));
  const std::string big(200000, 'x');
  // Both values exist before the thread starts, so even the reader's first pass finds a complete
  // hive.
  reg.WriteString("Big", big);
  reg.WriteInteger("Counter", 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      // Each round fills the value with one other letter, a to z and over again, while the length
      // stays the same. The reader can then spot a mix of two writes by a second letter in the
      // line.
      reg.WriteString("Big", std::string(200000, static_cast<char>('a' + i % 26)));
      reg.WriteInteger("Counter", i);
    }
  });
  // The line for Big has 200008 characters: six for the name, its quotes and the equals sign, two
  // for the quotes around the text, and 200000 letters. The slice from 7 to -1 leaves just the
  // letters, which must all be the same. The script prints the number of reads that failed a
  // check.
  const auto result = kwtest::RunPython(
      "import sys\n"
      "bad = 0\n"
      "for _ in range(300):\n"
      "    t = open(sys.argv[1], 'rb').read().decode('utf-8')\n"
      "    lines = t.split('\\n')\n"
      "    big = [l for l in lines if l.startswith('\"Big\"=')]\n"
      "    ok = t.startswith('REGEDIT4\\n') and t.endswith('\\n') and len(big) == 1 and len(big[0]) == 200008\n"
      "    ok = ok and len(set(big[0][7:-1])) == 1 and any(l.startswith('\"Counter\"=dword:') for l in lines)\n"
      "    bad += not ok\n"
      "print(bad)\n",
      {MachineHive()});
  // Stopped and joined before the assertion, which returns from the test when it fails.
  stop = true;
  writer.join();
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_EQ(kwtest::Trimmed(result.output), "0");
}

}  // namespace
