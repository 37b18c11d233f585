/*
 * Compares what the platform layer reports about the host, its volumes and the running program
 * with what Python, findmnt and the proc file system say about the same machine. Nothing about the
 * machine is written into the expectations, apart from the name of the test program. Volume tests
 * work on paths below a scratch root mapped as drive C.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/fs/PathMap.h"
#include "platform/system/Errors.h"
#include "platform/system/SystemInfo.h"
#include "platform/text/Strings.h"
#include "tests/tools/TestSupport.h"

namespace {

using namespace kw::plat;

using kwtest::Trimmed;

std::string PythonPrint(const std::string& program, const std::string& argument = "") {
  // The exit code is checked without stopping, since a fatal assertion cannot be used in a
  // function that returns a value.
  const auto r = kwtest::RunPython(program, {argument});
  EXPECT_EQ(r.exitCode, 0) << program;
  return Trimmed(r.output);
}

TEST(SystemInfo, HostNames) {
  EXPECT_EQ(U8(HostName()), PythonPrint("import socket; print(socket.gethostname())"));
  // The reference falls back to the plain host name when the lookup fails or gives no canonical
  // name, and ours must do the same.
  EXPECT_EQ(U8(FullyQualifiedHostName()),
            PythonPrint("import socket\nh = socket.gethostname()\ntry:\n"
                        "    print(socket.getaddrinfo(h, None, 0, 0, 0, socket.AI_CANONNAME)[0][3] or h)\n"
                        "except OSError:\n    print(h)"));
}

TEST(SystemInfo, VolumeDataMatchesTheSystemsView) {
  kwtest::ScratchRoot root;
  std::filesystem::create_directories(root.DriveC() + "/a b");
  VolumeData data;
  ASSERT_EQ(GetVolumeData(u"C:\\a b", data), 0u);
  // The serial number folds the 64-bit file system id by XOR of its halves: 0000000500000003 would
  // give 6.
  EXPECT_EQ(std::to_string(data.serialNumber) + " " + std::to_string(data.maxComponentLength),
            PythonPrint("import os, sys\nv = os.statvfs(sys.argv[1]); f = v.f_fsid\n"
                        "print((f & 0xFFFFFFFF) ^ (f >> 32), v.f_namemax)",
                        root.DriveC() + "/a b"));
  // If findmnt is absent or fails, this part is skipped; a volume without a label must give an
  // empty name.
  const auto type = kwtest::Run("findmnt -n -o FSTYPE,LABEL -T " + kwtest::Quote(root.DriveC() + "/a b"));
  if (type.exitCode == 0) {
    std::string expected = Trimmed(type.output);
    std::string fsType = expected.substr(0, expected.find(' '));
    std::string label = expected.find(' ') == std::string::npos ? "" : Trimmed(expected.substr(expected.find(' ') + 1));
    while (!label.empty() && label[0] == ' ') label.erase(0, 1);
    EXPECT_EQ(U8(data.fileSystemName), fsType);
    EXPECT_EQ(U8(data.volumeName), label);
  }
  // /proc is a volume of its own kind.
  VolumeData proc;
  ASSERT_EQ(GetVolumeData(u"\\proc", proc), 0u);
  EXPECT_EQ(U8(proc.fileSystemName), "proc");
}

TEST(SystemInfo, VolumeDataErrors) {
  kwtest::ScratchRoot root;
  // A missing last component and a missing parent folder give different codes, as the second and
  // third cases show.
  const struct {
    const char16_t* path;
    uint32_t error;
  } cases[] = {
      {u"relative\\x", ERROR_INVALID_NAME},       {u"C:\\missing", ERROR_FILE_NOT_FOUND},
      {u"C:\\no\\such", ERROR_PATH_NOT_FOUND},    {u"Q:\\", ERROR_PATH_NOT_FOUND},
      {u"\\\\nosrv\\share\\", ERROR_BAD_NETPATH},
  };
  for (const auto& c : cases) {
    VolumeData data;
    // Cleared each time so that a code left by the case before cannot pass for this one's.
    SetLastError(0);
    EXPECT_EQ(GetVolumeData(c.path, data), c.error) << U8(c.path);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST(SystemInfo, ProgramFilePath) {
  const std::u16string path = ProgramFilePath();
  std::string native;
  ASSERT_EQ(ToNativePath(path, native), 0u);
  // The kernel's link names the running binary, with symbolic links resolved.
  EXPECT_EQ(native, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_EQ(native.substr(native.rfind('/') + 1), "test_platform");
}

}  // namespace
