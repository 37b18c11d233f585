/*
 * Runs TRegistry against hives kept as REGEDIT4 text, some planted by the test and some written by
 * the class. Each test makes its ScratchRoot before it asks for a folder, then sets a root key and
 * opens a key before it touches values. The first test reads planted text, the second writes
 * through the object and compares what lands in the file, and the third connects to another
 * computer before opening a key in that computer's hive.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/RtlRegistry.h"
#include "platform/system/Locations.h"
#include "tests/tools/TestSupport.h"

using namespace kw;

namespace {

std::string Hive() { return plat::StateFolder() + "/HKEY_LOCAL_MACHINE.reg"; }

void WriteHive(const std::string& text) {
  std::filesystem::create_directories(plat::StateFolder());
  kwtest::WriteFile(Hive(), text);
}

TEST(RtlRegistry, TypedReadsAndTheirFailures) {
  kwtest::ScratchRoot root;
  WriteHive(
      "REGEDIT4\n\n[Software\\Kestrowan]\n\"Text\"=\"a \\\"b\\\"\"\n\"Number\"=dword:fffffffe\n"
      "\"Blob\"=hex:01,02\n");
  TRegistry reg;
  reg.SetRootKey(plat::HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKeyReadOnly(u"Software\\Kestrowan"));
  EXPECT_EQ(reg.CurrentPath(), u"Software\\Kestrowan");
  // Value names match whatever their case: "text" finds "Text". The backslashes that escape the
  // quotes in the hive are gone from the result.
  EXPECT_EQ(reg.ReadString(u"text"), u"a \"b\"");
  // The dword fffffffe is 4294967294 unsigned; read as a signed 32-bit number it is -2.
  EXPECT_EQ(reg.ReadInteger(u"Number"), -2);
  EXPECT_EQ(reg.GetDataType(u"Number"), rdInteger);
  EXPECT_EQ(reg.GetDataType(u"Blob"), rdBinary);
  EXPECT_EQ(reg.GetDataSize(u"Blob"), 2);
  EXPECT_EQ(reg.GetDataSize(u"Missing"), -1);
  EXPECT_TRUE(reg.ValueExists(u"Text"));
  EXPECT_FALSE(reg.ValueExists(u"Missing"));
  // A missing string is empty; a missing integer and every wrong type raise.
  EXPECT_EQ(reg.ReadString(u"Missing"), u"");
  struct Case {
    std::function<void()> read;
    const char* message;
  } cases[] = {
      {[&] { reg.ReadInteger(u"Missing"); }, "Failed to get data for 'Missing'"},
      {[&] { reg.ReadInteger(u"Text"); }, "Invalid data type for 'Text'"},
      {[&] { reg.ReadString(u"Number"); }, "Invalid data type for 'Number'"},
      {[&] { reg.ReadString(u"Blob"); }, "Invalid data type for 'Blob'"},
  };
  for (const auto& c : cases) {
    try {
      c.read();
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const ERegistryException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Read-only: writes are refused.
  EXPECT_THROW(reg.WriteInteger(u"Number", 1), ERegistryException);
}

TEST(RtlRegistry, OpenCreateWriteAndRelativeKeys) {
  kwtest::ScratchRoot root;
  TRegistry reg;
  reg.SetRootKey(plat::HKEY_LOCAL_MACHINE);
  EXPECT_FALSE(reg.KeyExists(u"Software\\Kestrowan"));
  // The second argument decides about a missing key: with false the open fails, with true the same
  // path is created and opened.
  EXPECT_FALSE(reg.OpenKey(u"Software\\Kestrowan", false));
  ASSERT_TRUE(reg.OpenKey(u"Software\\Kestrowan", true));
  reg.WriteString(u"RemoteServiceFlag", u"327684");
  reg.WriteInteger(u"MaxParallelMD5s", 3);
  reg.WriteBool(u"Flag", true);
  // Relative to the current key; "\" starts again from the root.
  ASSERT_TRUE(reg.OpenKey(u"Sub", true));
  EXPECT_EQ(reg.CurrentPath(), u"Software\\Kestrowan\\Sub");
  ASSERT_TRUE(reg.OpenKey(u"\\Software\\Kestrowan", false));
  EXPECT_EQ(reg.CurrentPath(), u"Software\\Kestrowan");
  EXPECT_TRUE(reg.ReadBool(u"Flag"));
  reg.CloseKey();
  EXPECT_TRUE(reg.KeyExists(u"Software\\Kestrowan\\Sub"));
  EXPECT_TRUE(reg.DeleteKey(u"Software\\Kestrowan\\Sub"));
  const std::string text = kwtest::ReadFile(Hive());
  // The two values must stand directly after the key line in the order they were written, the
  // number 3 as eight hex digits.
  EXPECT_NE(text.find("[Software\\Kestrowan]\n\"RemoteServiceFlag\"=\"327684\"\n\"MaxParallelMD5s\"=dword:00000003\n"),
            std::string::npos)
      << text;
}

TEST(RtlRegistry, OtherComputers) {
  kwtest::ScratchRoot root;
  std::filesystem::create_directories(plat::ComputersFolder() + "/FileServer2");
  kwtest::WriteFile(plat::ComputersFolder() + "/FileServer2/HKEY_LOCAL_MACHINE.reg",
                    "REGEDIT4\n\n[Software\\Kestrowan]\n\"ThreadPriority\"=dword:00000001\n");
  TRegistry reg;
  reg.SetRootKey(plat::HKEY_LOCAL_MACHINE);
  EXPECT_FALSE(reg.RegistryConnect(u"\\\\NoSuchHost"));
  // 53 is the Windows code for a network path that was not found.
  EXPECT_EQ(reg.LastError(), 53u);
  // The planted folder is spelled FileServer2, so this connect also shows that host names match
  // whatever their case.
  ASSERT_TRUE(reg.RegistryConnect(u"\\\\FILESERVER2"));
  ASSERT_TRUE(reg.OpenKeyReadOnly(u"Software\\Kestrowan"));
  EXPECT_EQ(reg.ReadInteger(u"ThreadPriority"), 1);
}

}  // namespace
