#include "foundation/AnsiRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "foundation/RtlRegistry.h"
#include "platform/system/Locations.h"
#include "platform/text/Strings.h"
#include "tests/tools/TestSupport.h"

using namespace kw;

namespace {

std::string UserHive() { return plat::UserConfigFolder() + "/HKEY_CURRENT_USER.reg"; }
std::string MachineHive() { return plat::StateFolder() + "/HKEY_LOCAL_MACHINE.reg"; }

void WriteHive(const std::string& file, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  kwtest::WriteFile(file, text);
}

std::string Raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const ERegistryException& e) {
    return e.what();
  }
  return "(nothing raised)";
}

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
  EXPECT_EQ(reg.LastError(), 2);
  EXPECT_FALSE(reg.LastErrorMsg().empty());
  EXPECT_EQ(reg.CurrentKey(), first);
  EXPECT_EQ(reg.CurrentPath(), "Software\\X");
  // A relative key under the open one, then an absolute key.
  ASSERT_TRUE(reg.OpenKey("Sub", true));
  EXPECT_EQ(reg.CurrentPath(), "Software\\X\\Sub");
  ASSERT_TRUE(reg.OpenKey("\\Software", false));
  EXPECT_EQ(reg.CurrentPath(), "Software");
  EXPECT_TRUE(reg.HasSubKeys());
  EXPECT_TRUE(reg.KeyExists("X\\Sub"));
  // Read-only: the mask that worked stays.
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\X"));
  EXPECT_EQ(reg.Access(), plat::KEY_READ);
  EXPECT_EQ(Raised([&] { reg.WriteString("v", "x"); }), "Failed to set data for 'v'");
  reg.SetRootKey(plat::HKEY_LOCAL_MACHINE);
  EXPECT_EQ(reg.CurrentKey(), 0u);
  EXPECT_EQ(reg.RootKeyName(), "HKEY_LOCAL_MACHINE");
  reg.SetRootKey(0x1234);
  EXPECT_EQ(reg.RootKeyName(), "");
}

TEST(AnsiRegistry, TypedValuesOnTheOneStore) {
  kwtest::ScratchRoot root;
  TAnsiRegistry reg;
  ASSERT_TRUE(reg.OpenKey("Software\\Kestrowan", true));
  reg.WriteString("Empty", "");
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
  EXPECT_EQ(reg.ReadString("Missing"), "");
  EXPECT_EQ(reg.ReadString("umlaut"), "Gr\xFC\xDF" "e");
  EXPECT_EQ(reg.GetDataType("Path"), rdExpandString);
  EXPECT_EQ(reg.ReadInteger("Number"), -2);
  EXPECT_TRUE(reg.ReadBool("Flag"));
  EXPECT_EQ(reg.ReadFloat("Float"), 1.5);
  EXPECT_EQ(reg.ReadDateTime("When"), 45000.25);
  EXPECT_EQ(reg.ReadCurrency("Money"), 123456);
  uint8_t buffer[8] = {};
  EXPECT_EQ(reg.ReadBinaryData("Blob", buffer, sizeof buffer), 2);
  EXPECT_EQ(buffer[1], 0x0A);
  EXPECT_EQ(reg.ReadBinaryData("Missing", buffer, sizeof buffer), 0);

  // The wide class reads the same values with the same types.
  TRegistry wide;
  ASSERT_TRUE(wide.OpenKeyReadOnly(u"Software\\Kestrowan"));
  EXPECT_EQ(plat::U8(wide.ReadString(u"Umlaut")), "Gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(wide.ReadInteger(u"Number"), -2);
  EXPECT_EQ(wide.GetDataType(u"Blob"), rdBinary);
  // The hive holds them in its text form.
  const std::string hive = kwtest::ReadFile(UserHive());
  for (const char* line : {"\"Empty\"=\"\"\n", "\"Umlaut\"=\"Gr\xC3\xBC\xC3\x9F" "e\"\n", "\"Number\"=dword:fffffffe\n",
                           "\"Blob\"=hex:01,0a\n", "\"Path\"=hex(2):"})
    EXPECT_NE(hive.find(line), std::string::npos) << line << "\n" << hive;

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
  WriteHive(UserHive(),
            "REGEDIT4\n\n[K]\n\"Text\"=\"abc\"\n\"Dword\"=dword:000000ff\n\"Bin\"=hex:01,0a\n"
            "\"Multi\"=hex(7):61,00,00,00,00,00\n\"NoData\"=hex:\n\"Negative\"=dword:ffffffff\n");
  TAnsiRegistry reg;
  ASSERT_TRUE(reg.OpenKeyReadOnly("K"));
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
  ASSERT_TRUE(reg.OpenKey("Deep\\Deeper", true));
  reg.WriteString("Leaf", "x");
  reg.CloseKey();

  reg.MoveKey("Software\\Old", "Software\\New", true);
  EXPECT_FALSE(reg.KeyExists("Software\\Old"));
  ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\New\\Deep\\Deeper"));
  EXPECT_EQ(reg.ReadString("Leaf"), "x");
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\New"));
  TAnsiStringList names;
  reg.GetValueNames(names);
  EXPECT_EQ(names.GetCommaText(), "A,B,M");
  reg.GetKeyNames(names);
  EXPECT_EQ(names.GetCommaText(), "Deep");
  reg.CloseKey();
  // A move onto an existing key does nothing.
  ASSERT_TRUE(reg.CreateKey("Software\\Other"));
  reg.MoveKey("Software\\New", "Software\\Other", true);
  EXPECT_TRUE(reg.KeyExists("Software\\New\\Deep"));

  // Deleted with all subkeys.
  EXPECT_TRUE(reg.DeleteKey("Software\\New"));
  EXPECT_FALSE(reg.KeyExists("Software\\New"));
  EXPECT_FALSE(reg.DeleteKey("Software\\New"));
}

TEST(AnsiRegistry, OtherComputersAndHiveFiles) {
  kwtest::ScratchRoot root;
  WriteHive(plat::ComputersFolder() + "/FileServer2/HKEY_LOCAL_MACHINE.reg",
            "REGEDIT4\n\n[Software\\Kestrowan]\n\"ThreadPriority\"=dword:00000001\n");
  TAnsiRegistry reg;
  reg.SetRootKey(plat::HKEY_LOCAL_MACHINE);
  EXPECT_FALSE(reg.RegistryConnect("\\\\NoSuchHost"));
  EXPECT_EQ(reg.LastError(), 53);
  ASSERT_TRUE(reg.RegistryConnect("\\\\FILESERVER2"));
  ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\Kestrowan"));
  EXPECT_EQ(reg.ReadInteger("ThreadPriority"), 1);
  // The registry store mounts no hive files.
  EXPECT_FALSE(reg.SaveKey("Software", "x.hiv"));
  EXPECT_FALSE(reg.LoadKey("Mounted", "x.hiv"));
  EXPECT_EQ(reg.LastError(), 50);
}

// The buffer of a failed enumeration step used to be added: a key that goes away while its
// parent is listed must leave no stale or duplicate name.
TEST(AnsiRegistry, FailedEnumerationStepAddsNothing) {
  kwtest::ScratchRoot root;
  TAnsiRegistry reg;
  ASSERT_TRUE(reg.OpenKey("Software\\List", true));
  for (const char* k : {"A", "B", "C"}) ASSERT_TRUE(reg.CreateKey(k));
  std::atomic<bool> stop{false};
  std::thread remover([&] {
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
  reg.WriteString("Big", big);
  reg.WriteInteger("Counter", 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      reg.WriteString("Big", std::string(200000, static_cast<char>('a' + i % 26)));
      reg.WriteInteger("Counter", i);
    }
  });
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
  stop = true;
  writer.join();
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_EQ(kwtest::Trimmed(result.output), "0");
}

}  // namespace
