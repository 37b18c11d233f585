#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/Errors.h"
#include "platform/Locations.h"
#include "platform/Registry.h"
#include "platform/Strings.h"
#include "tests/tools/TestSupport.h"

using namespace kw::plat;

namespace {

std::string HklmFile() { return StateFolder() + "/HKEY_LOCAL_MACHINE.reg"; }

HKEY Create(HKEY parent, std::u16string_view path) {
  HKEY k = 0;
  EXPECT_EQ(RegCreateKeyEx(parent, path, KEY_ALL_ACCESS, k), 0u);
  return k;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

void SetString(HKEY k, std::u16string_view name, std::u16string_view text) {
  const auto d = RegStringData(text);
  ASSERT_EQ(RegSetValueEx(k, name, REG_SZ, d.data(), d.size()), 0u);
}

TEST(Registry, ValuesKeepTheirTypesAndTheFileIsRegedit4) {
  kwtest::ScratchRoot root;
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan");
  SetString(k, u"WatchFoldersForZIPPackages", u"D:\\watch,\"E:\\a \"\"b\"\"\"");
  const auto dword = RegDwordData(10);
  ASSERT_EQ(RegSetValueEx(k, u"MaxParallelMD5s", REG_DWORD, dword.data(), dword.size()), 0u);
  const auto bin = Bytes("\x01\x0a");
  ASSERT_EQ(RegSetValueEx(k, u"Blob", REG_BINARY, bin.data(), bin.size()), 0u);
  const auto multi = Bytes(std::string("a\0\0\0\0\0", 6));
  ASSERT_EQ(RegSetValueEx(k, u"Multi", REG_MULTI_SZ, multi.data(), multi.size()), 0u);
  SetString(k, u"Lines", u"one\ntwo");  // a control character: kept as typed hex
  RegCloseKey(k);

  EXPECT_EQ(kwtest::ReadFile(HklmFile()),
            "REGEDIT4\n"
            "\n[Software]\n"
            "\n[Software\\Kestrowan]\n"
            "\"WatchFoldersForZIPPackages\"=\"D:\\\\watch,\\\"E:\\\\a \\\"\\\"b\\\"\\\"\\\"\"\n"
            "\"MaxParallelMD5s\"=dword:0000000a\n"
            "\"Blob\"=hex:01,0a\n"
            "\"Multi\"=hex(7):61,00,00,00,00,00\n"
            "\"Lines\"=hex(1):6f,00,6e,00,65,00,0a,00,74,00,77,00,6f,00,00,00\n");

  // Read back through a fresh handle, names in another case.
  HKEY r = 0;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\kestrowan", KEY_READ, r), 0u);
  struct Case {
    std::u16string name;
    uint32_t type;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {u"watchfoldersforzippackages", REG_SZ, RegStringData(u"D:\\watch,\"E:\\a \"\"b\"\"\"")},
      {u"MAXPARALLELMD5S", REG_DWORD, dword},
      {u"blob", REG_BINARY, bin},
      {u"multi", REG_MULTI_SZ, multi},
      {u"lines", REG_SZ, RegStringData(u"one\ntwo")},
  };
  for (const auto& c : cases) {
    uint32_t type = 99;
    std::vector<uint8_t> data;
    ASSERT_EQ(RegQueryValueEx(r, c.name, type, data), 0u);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(data, c.data);
  }
  uint32_t type;
  std::vector<uint8_t> data;
  EXPECT_EQ(RegQueryValueEx(r, u"Missing", type, data), ERROR_FILE_NOT_FOUND);
  std::u16string name;
  ASSERT_EQ(RegEnumValue(r, 0, name, type, data), 0u);
  EXPECT_EQ(name, u"WatchFoldersForZIPPackages");  // stored case kept
  EXPECT_EQ(RegEnumValue(r, 5, name, type, data), ERROR_NO_MORE_ITEMS);
  RegCloseKey(r);
}

TEST(Registry, MissingKeysAndHandles) {
  kwtest::ScratchRoot root;
  HKEY k = 0;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan", KEY_READ, k), ERROR_FILE_NOT_FOUND);
  bool created = false;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan", KEY_ALL_ACCESS, k, &created), 0u);
  EXPECT_TRUE(created);
  HKEY again = 0;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"software\\KESTROWAN", KEY_ALL_ACCESS, again, &created), 0u);
  EXPECT_FALSE(created);
  std::u16string name;
  ASSERT_EQ(RegEnumKeyEx(HKEY_LOCAL_MACHINE, 0, name), 0u);
  EXPECT_EQ(name, u"Software");
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"Software"), ERROR_ACCESS_DENIED);  // has subkeys
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan"), 0u);
  uint32_t type;
  std::vector<uint8_t> data;
  EXPECT_NE(RegQueryValueEx(k, u"x", type, data), 0u);  // the key behind the handle is gone
  EXPECT_EQ(RegCloseKey(k), 0u);
  EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
  RegCloseKey(again);
}

TEST(Registry, MalformedHiveIsAClearError) {
  kwtest::ScratchRoot root;
  std::filesystem::create_directories(StateFolder());
  kwtest::WriteFile(HklmFile(), "REGEDIT4\n\n[Software]\n\"x\"=bogus\n");
  HKEY k = 0;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software", KEY_READ, k), 1009u);
  kwtest::WriteFile(HklmFile(), "not a hive\n");
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software", KEY_READ, k), 1009u);
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software", KEY_ALL_ACCESS, k), 1009u);
  EXPECT_EQ(kwtest::ReadFile(HklmFile()), "not a hive\n");  // never overwritten
}

TEST(Registry, OtherComputersComeFromTheirOwnStores) {
  kwtest::ScratchRoot root;
  std::filesystem::create_directories(ComputersFolder() + "/FileServer2");
  kwtest::WriteFile(ComputersFolder() + "/FileServer2/HKEY_LOCAL_MACHINE.reg",
                    "REGEDIT4\n\n[Software\\Kestrowan]\n\"MaxParallelListings\"=dword:00000002\n");
  HKEY remote = 0;
  ASSERT_EQ(RegConnectRegistry(u"\\\\fileserver2", HKEY_LOCAL_MACHINE, remote), 0u);
  HKEY k = 0;
  ASSERT_EQ(RegOpenKeyEx(remote, u"Software\\Kestrowan", KEY_READ, k), 0u);
  uint32_t type;
  std::vector<uint8_t> data;
  ASSERT_EQ(RegQueryValueEx(k, u"MaxParallelListings", type, data), 0u);
  EXPECT_EQ(data, RegDwordData(2));
  RegCloseKey(k);
  RegCloseKey(remote);
  EXPECT_EQ(RegConnectRegistry(u"\\\\nosuchhost", HKEY_LOCAL_MACHINE, remote), ERROR_BAD_NETPATH);
  EXPECT_EQ(RegConnectRegistry(u"\\\\..", HKEY_LOCAL_MACHINE, remote), ERROR_BAD_NETPATH);
  ASSERT_EQ(RegConnectRegistry(u"", HKEY_LOCAL_MACHINE, remote), 0u);
  EXPECT_EQ(remote, HKEY_LOCAL_MACHINE);
}

// Writers in several threads never lose each other's values, and a reader never sees half a hive.
TEST(Registry, ConcurrentWritersAndReaders) {
  kwtest::ScratchRoot root;
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan"));
  std::atomic<bool> readerFailed{false}, done{false};
  std::thread reader([&] {
    while (!done) {
      HKEY k = 0;
      if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan", KEY_READ, k) != 0) readerFailed = true;
      RegCloseKey(k);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      HKEY k = 0;
      RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan", KEY_ALL_ACCESS, k);
      for (int i = 0; i < 25; ++i) {
        const auto d = RegDwordData(static_cast<uint32_t>(i));
        RegSetValueEx(k, kw::plat::W("v" + std::to_string(t) + "_" + std::to_string(i)), REG_DWORD, d.data(),
                      d.size());
      }
      RegCloseKey(k);
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_FALSE(readerFailed);
  HKEY k = 0;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan", KEY_READ, k), 0u);
  RegKeyInfo info;
  ASSERT_EQ(RegQueryInfoKey(k, info), 0u);
  EXPECT_EQ(info.values, 100u);
  RegCloseKey(k);
}

// A user who may not write the machine's hive gets error 5 for a write open, not a silent failure.
TEST(Registry, WriteWithoutPermissionIsAccessDenied) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  kwtest::ScratchRoot root;
  root.LetOthersIn();
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan"));
  const int code = kwtest::RunInChild(true, [] {
    HKEY k = 0;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan", KEY_READ, k) != 0) return 11;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan", KEY_ALL_ACCESS, k) != ERROR_ACCESS_DENIED) return 12;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Other", KEY_ALL_ACCESS, k) != ERROR_ACCESS_DENIED) return 13;
    return 0;
  });
  ASSERT_NE(code, -1) << "the child did not end normally";
  EXPECT_EQ(code, 0);
}

}  // namespace
