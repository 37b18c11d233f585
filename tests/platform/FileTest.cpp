#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/fs/File.h"
#include "platform/fs/PathMap.h"
#include "platform/fs/RefuseLinks.h"
#include "platform/system/Errors.h"
#include "platform/system/Time.h"
#include "platform/text/Strings.h"
#include "tests/tools/TestSupport.h"

using namespace kw::plat;

namespace {

constexpr uint32_t RW = GENERIC_READ | GENERIC_WRITE;
// With this share mode a handle refuses nobody, so a sharing violation met while using it comes
// from what the other handle denies.
constexpr uint32_t SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class FileTest : public ::testing::Test {
 protected:
  // The test framework builds a new fixture for every test, so names such as "s" or "link" can be
  // reused without one test seeing another's files.
  kwtest::ScratchRoot root;
  // Native path below the scratch drive C: and its Windows form.
  std::string Native(const std::string& name) const { return root.DriveC() + "/" + name; }
  // The name is appended unchanged, so a nested name needs a backslash here and a forward slash in
  // Native.
  static std::u16string Win(const std::string& name) { return W("C:\\" + name); }

  // A failing script is recorded as a test failure but does not stop the test; the caller still
  // gets whatever was printed and has to cope with empty output.
  std::string Python(const std::string& code) const {
    const auto r = kwtest::RunPython(code);
    EXPECT_EQ(r.exitCode, 0) << code;
    return r.output;
  }
};

// What a kwtest::ChildHolder opens in its child: a file through our File (share modes), or a
// plain open(2) for writing (what a foreign copier does). The child never closes either.
std::function<bool()> OurFileOpen(std::u16string path, uint32_t access, uint32_t share) {
  // The File is deliberately not deleted: its destructor would give up the handle and the share
  // locks as soon as the lambda returned. The arguments are captured by value because the lambda
  // runs after this function has ended.
  return [=] { return (new File)->Open(path, access, share, Disposition::OpenExisting) == 0; };
}

std::function<bool()> ForeignWriterOpen(std::string native) {
  return [=] { return ::open(native.c_str(), O_WRONLY | O_CLOEXEC) >= 0; };
}

// State of the path before the open. MissingFolder differs from Missing because the expected error
// then is "path not found" instead of "file not found".
enum class Before { Missing, File, MissingFolder };

struct DispositionCase {
  const char* name;
  Before before;
  Disposition disposition;
  // 0 stands for success. A failure code is expected in three places: the return value, the
  // object's LastError and the thread's last error.
  uint32_t expectedError;
  uint32_t expectedLastError;  // the thread's last error after a success
  const char* contentAfter;    // nullptr: the file must not exist
};

TEST_F(FileTest, DispositionsLikeCreateFile) {
  const DispositionCase cases[] = {
      {"CreateNew on existing", Before::File, Disposition::CreateNew, ERROR_FILE_EXISTS, 0, "old"},
      {"CreateNew on missing", Before::Missing, Disposition::CreateNew, 0, 0, ""},
      {"CreateNew in missing folder", Before::MissingFolder, Disposition::CreateNew, ERROR_PATH_NOT_FOUND, 0, nullptr},
      {"CreateAlways on existing", Before::File, Disposition::CreateAlways, 0, ERROR_ALREADY_EXISTS, ""},
      {"CreateAlways on missing", Before::Missing, Disposition::CreateAlways, 0, 0, ""},
      {"OpenExisting on existing", Before::File, Disposition::OpenExisting, 0, 0, "old"},
      {"OpenExisting on missing", Before::Missing, Disposition::OpenExisting, ERROR_FILE_NOT_FOUND, 0, nullptr},
      {"OpenExisting in missing folder", Before::MissingFolder, Disposition::OpenExisting, ERROR_PATH_NOT_FOUND, 0, nullptr},
      {"OpenAlways on existing", Before::File, Disposition::OpenAlways, 0, ERROR_ALREADY_EXISTS, "old"},
      {"OpenAlways on missing", Before::Missing, Disposition::OpenAlways, 0, 0, ""},
      {"TruncateExisting on existing", Before::File, Disposition::TruncateExisting, 0, 0, ""},
      {"TruncateExisting on missing", Before::Missing, Disposition::TruncateExisting, ERROR_FILE_NOT_FOUND, 0, nullptr},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A separate name per row keeps a file left by one disposition from becoming the starting
    // state of the next.
    const std::string name = "d" + std::to_string(i++);
    const std::string rel = c.before == Before::MissingFolder ? "nofolder\\" + name : name;
    const std::string native = c.before == Before::MissingFolder ? Native("nofolder/" + name) : Native(name);
    if (c.before == Before::File) kwtest::WriteFile(native, "old");
    File f;
    // No row expects this value, so an Open that leaves the thread's last error untouched is
    // caught, also on success, where the error must be reset to 0 or set to ERROR_ALREADY_EXISTS.
    SetLastError(12345);
    EXPECT_EQ(f.Open(Win(rel), RW, 0, c.disposition), c.expectedError) << c.name;
    EXPECT_EQ(f.LastError(), c.expectedError) << c.name;
    EXPECT_EQ(f.IsOpen(), c.expectedError == 0) << c.name;
    // CreateAlways and OpenAlways succeed on an existing file and still report
    // ERROR_ALREADY_EXISTS here, which is how a Windows caller tells "opened" from "created".
    EXPECT_EQ(GetLastError(), c.expectedError ? c.expectedError : c.expectedLastError) << c.name;
    // This also runs after a failed Open, so Close has to accept an object that holds no file.
    f.Close();
    if (c.contentAfter)
      EXPECT_EQ(kwtest::ReadFile(native), c.contentAfter) << c.name;
    else
      EXPECT_FALSE(std::filesystem::exists(native)) << c.name;
  }
}

TEST_F(FileTest, ReadWriteSeekTruncateAsOutsideToolsSeeThem) {
  File f;
  ASSERT_EQ(f.Open(Win("data.bin"), RW, 0, Disposition::CreateNew), 0u);
  EXPECT_TRUE(f.Descriptor() >= 0);
  const std::string bytes = "\x01\x02\x03\xFFhello";
  EXPECT_EQ(f.Write(bytes.data(), bytes.size()), 9);
  // The second argument is the origin: 0 counts from the start, 1 from the current position, 2
  // from the end. Writing "ZZ" at 2 replaces the bytes 03 FF and leaves the position at 4.
  EXPECT_EQ(f.Seek(2, 0), 2);
  EXPECT_EQ(f.Write("ZZ", 2), 2);
  // The size is 9, so one before the end is 8; three back from there is 5.
  EXPECT_EQ(f.Seek(-1, 2), 8);
  EXPECT_EQ(f.Seek(-3, 1), 5);
  // Truncate cuts at the current position, not at a given size: position 5 keeps 01 02 5A 5A 68
  // and drops "ello".
  EXPECT_TRUE(f.Truncate());
  EXPECT_EQ(f.Size(), 5);
  // Beyond the end: allowed; writing there leaves a zero-filled gap.
  EXPECT_EQ(f.Seek(8, 0), 8);
  // The file ended at 5 and the write lands at 8, so bytes 5 to 7 become zeros and the size is 9
  // again.
  EXPECT_EQ(f.Write("!", 1), 1);
  EXPECT_TRUE(f.Flush());
  EXPECT_EQ(f.Seek(0, 0), 0);
  char buf[32];
  EXPECT_EQ(f.Read(buf, sizeof buf), 9);
  // The explicit length is needed because the expected bytes contain zeros, which would end a
  // plain C string.
  EXPECT_EQ(std::string(buf, 9), std::string("\x01\x02ZZh\0\0\0!", 9));
  // At the end: 0 bytes and no error, as ReadFile.
  SetLastError(0);
  EXPECT_EQ(f.Read(buf, sizeof buf), 0);
  EXPECT_EQ(GetLastError(), 0u);
  f.Close();
  const auto hex = kwtest::Run("xxd -p " + kwtest::Quote(Native("data.bin")));
  EXPECT_EQ(hex.output, "01025a5a6800000021\n");
}

struct SeekErrorCase {
  const char* name;
  int64_t offset;
  int origin;
  uint32_t error;
};

TEST_F(FileTest, SeekErrors) {
  File f;
  ASSERT_EQ(f.Open(Win("s"), RW, 0, Disposition::CreateNew), 0u);
  // An offset of -5 from the start would land before the first byte, and 7 is no origin; both must
  // return -1 and record their own error.
  const SeekErrorCase cases[] = {{"negative", -5, 0, 131}, {"bad origin", 0, 7, ERROR_INVALID_PARAMETER}};
  for (const auto& c : cases) {
    EXPECT_EQ(f.Seek(c.offset, c.origin), -1) << c.name;
    EXPECT_EQ(f.LastError(), c.error) << c.name;
  }
  File closed;
  // The missing handle has to be noticed before the buffer is touched, since the pointer is null
  // while the count is 1.
  EXPECT_EQ(closed.Read(nullptr, 1), -1);
  EXPECT_EQ(closed.LastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FileTest, AccessModesAreEnforced) {
  kwtest::WriteFile(Native("a"), "abc");
  File r;
  // Both handles share everything, so they can be open together and the refusals below come from
  // the access rights alone.
  ASSERT_EQ(r.Open(Win("a"), GENERIC_READ, SHARE_ALL, Disposition::OpenExisting), 0u);
  EXPECT_EQ(r.Write("x", 1), -1);
  EXPECT_EQ(r.LastError(), ERROR_ACCESS_DENIED);
  File w;
  ASSERT_EQ(w.Open(Win("a"), GENERIC_WRITE, SHARE_ALL, Disposition::OpenExisting), 0u);
  char c;
  EXPECT_EQ(w.Read(&c, 1), -1);
  EXPECT_EQ(w.LastError(), ERROR_ACCESS_DENIED);
}

// Inside a scope that refuses links, an open by path for data takes only what it opened as a
// plain file (or a folder asked for): a link or FIFO swapped in under a checked name is refused
// without blocking; outside the scope both open as before.
TEST_F(FileTest, RefusingLinksOpensOnlyPlainFilesByPath) {
  kwtest::WriteFile(Native("plain"), "abc");
  kwtest::WriteFile(Native("elsewhere"), "secret");
  ASSERT_EQ(::symlink(Native("elsewhere").c_str(), Native("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(Native("fifo").c_str(), 0666), 0);
  std::filesystem::create_directory(Native("folder"));
  const struct {
    const char* name;
    uint32_t attributes;
    uint32_t refusing;  // the error inside the scope
    uint32_t outside;   // and without it
  } cases[] = {
      {"plain", 0, 0, 0},
      {"link", 0, ERROR_ACCESS_DENIED, 0},
      {"fifo", 0, ERROR_ACCESS_DENIED, 0},  // outside the scope not tried: it would wait for a writer
      {"folder", FILE_FLAG_BACKUP_SEMANTICS, 0, 0},
      {"folder", 0, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    File f;
    // Refusal lasts as long as this object lives. It is destroyed at the end of each pass, so the
    // second loop runs without it.
    const RefuseLinksScope links;
    EXPECT_EQ(f.Open(Win(c.name), GENERIC_READ, SHARE_ALL, Disposition::OpenExisting, c.attributes), c.refusing)
        << c.name;
  }
  // Same table without the scope: the link now opens its target, while a folder without the backup
  // flag is still refused, as that rule has nothing to do with links.
  for (const auto& c : cases) {
    if (std::string(c.name) == "fifo") continue;  // a plain open of a FIFO waits for a writer
    File f;
    EXPECT_EQ(f.Open(Win(c.name), GENERIC_READ, SHARE_ALL, Disposition::OpenExisting, c.attributes), c.outside)
        << c.name;
  }
  // The scope also keeps a link from being opened for writing through.
  {
    File f;
    const RefuseLinksScope links;
    EXPECT_EQ(f.Open(Win("link"), RW, SHARE_ALL, Disposition::OpenExisting), ERROR_ACCESS_DENIED);
  }
  EXPECT_EQ(kwtest::ReadFile(Native("elsewhere")), "secret");
}

// The kernel lets root write to a file of mode 0444, so File has to derive the read-only attribute
// from the mode bits and refuse by itself. The untouched content shows that CreateAlways and
// TruncateExisting are refused before they empty the file.
TEST_F(FileTest, ReadOnlyAttributeRefusesWritersEvenToRoot) {
  kwtest::WriteFile(Native("ro"), "keep");
  ASSERT_EQ(chmod(Native("ro").c_str(), 0444), 0);
  for (Disposition d : {Disposition::OpenExisting, Disposition::CreateAlways, Disposition::TruncateExisting}) {
    File f;
    EXPECT_EQ(f.Open(Win("ro"), RW, 0, d), ERROR_ACCESS_DENIED);
  }
  EXPECT_EQ(kwtest::ReadFile(Native("ro")), "keep");
  File reader;
  EXPECT_EQ(reader.Open(Win("ro"), GENERIC_READ, FILE_SHARE_READ, Disposition::OpenExisting), 0u);
  // A new file created read-only may still be written through the creating handle.
  File created;
  // The attribute ends up as mode 0444 on disk, yet it binds later opens only; the handle that
  // created the file keeps its write access.
  ASSERT_EQ(created.Open(Win("newro"), RW, 0, Disposition::CreateNew, 0x1), 0u);
  EXPECT_EQ(created.Write("x", 1), 1);
  struct stat st {};
  ASSERT_EQ(stat(Native("newro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
}

TEST_F(FileTest, FoldersAndLinks) {
  std::filesystem::create_directory(Native("dir"));
  File f;
  EXPECT_EQ(f.Open(Win("dir"), GENERIC_READ, SHARE_ALL, Disposition::OpenExisting), ERROR_ACCESS_DENIED);
  // The backup flag is what permits opening a folder. open(2) refuses a directory for writing, so
  // File must reach it in another way and still be able to set its times.
  EXPECT_EQ(f.Open(Win("dir"), RW, SHARE_ALL, Disposition::OpenExisting, FILE_FLAG_BACKUP_SEMANTICS), 0u);
  const FileTime t = UnixToFileTime(1500000000, 0);
  EXPECT_TRUE(f.SetTimes(nullptr, nullptr, &t));
  f.Close();
  struct stat st {};
  ASSERT_EQ(stat(Native("dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);

  // The link itself, not its target.
  kwtest::WriteFile(Native("target"), "t");
  ASSERT_EQ(symlink(Native("target").c_str(), Native("link").c_str()), 0);
  // FILE_FLAG_OPEN_REPARSE_POINT makes the handle refer to the link, so the times set below must
  // show up in lstat and not in stat, which follows the link.
  ASSERT_EQ(f.Open(Win("link"), RW, SHARE_ALL, Disposition::OpenExisting,
                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT), 0u);
  // 500 ns is exactly 5 ticks of 100 ns, so the value read back can be compared for equality.
  const FileTime lt = UnixToFileTime(1400000000, 500);
  EXPECT_TRUE(f.SetTimes(nullptr, nullptr, &lt));
  FileTime got = 0;
  EXPECT_TRUE(f.GetTimes(nullptr, nullptr, &got));
  EXPECT_EQ(got, lt);
  f.Close();
  ASSERT_EQ(lstat(Native("link").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
  ASSERT_EQ(stat(Native("target").c_str(), &st), 0);
  EXPECT_NE(st.st_mtim.tv_sec, 1400000000);
  // Creating through a link at the name never happens with CreateNew.
  File c;
  // The link itself already occupies the name, so the open fails and the target keeps its content.
  EXPECT_EQ(c.Open(Win("link"), RW, 0, Disposition::CreateNew), ERROR_FILE_EXISTS);
  EXPECT_EQ(kwtest::ReadFile(Native("target")), "t");
}

TEST_F(FileTest, TimesSetAndReadBackAgainstStat) {
  kwtest::WriteFile(Native("t"), "x");
  File f;
  ASSERT_EQ(f.Open(Win("t"), GENERIC_READ | GENERIC_WRITE, SHARE_ALL, Disposition::OpenExisting), 0u);
  // 2021-03-04 05:06:07.1234567 UTC as FILETIME ticks.
  const FileTime write = UnixToFileTime(1614834367, 123456700);
  const FileTime access = UnixToFileTime(1600000000, 0);
  EXPECT_TRUE(f.SetTimes(nullptr, &access, &write));
  FileTime c = 0, a = 0, w = 0;
  EXPECT_TRUE(f.GetTimes(&c, &a, &w));
  EXPECT_EQ(w, write);
  EXPECT_EQ(a, access);
  // No creation time was passed to SetTimes, so the test can ask only that some value is reported.
  EXPECT_NE(c, 0u);
  // FILETIME ticks are 100 ns since 1601: the Unix epoch is 116444736000000000.
  EXPECT_EQ(write, 116444736000000000ULL + 1614834367ULL * 10000000ULL + 1234567ULL);
  // 0 leaves a time alone.
  const FileTime zero = 0;
  EXPECT_TRUE(f.SetTimes(nullptr, &zero, &zero));
  f.Close();
  // Integer nanoseconds avoid the rounding of floating-point times. Finding the first values here
  // also proves that the zero times passed last changed nothing.
  EXPECT_EQ(Python("import os; s=os.stat('" + Native("t") + "'); print(s.st_mtime_ns, s.st_atime_ns)"),
            "1614834367123456700 1600000000000000000\n");
  EXPECT_EQ(kwtest::Run("stat -c %Y " + kwtest::Quote(Native("t"))).output, "1614834367\n");

  File reader;
  ASSERT_EQ(reader.Open(Win("t"), GENERIC_READ, SHARE_ALL, Disposition::OpenExisting), 0u);
  // Changing times needs write access, even though the file itself would permit it.
  EXPECT_FALSE(reader.SetTimes(nullptr, nullptr, &access));
  EXPECT_EQ(reader.LastError(), ERROR_ACCESS_DENIED);
}

// The first open must succeed; expected is the result of the second one, 0 meaning that both may
// coexist.
struct ShareCase {
  const char* name;
  uint32_t access1, share1, access2, share2;
  uint32_t expected;
};

// The check works in both directions: the second access must be allowed by the first share mode,
// and the first access by the second share mode. In "deny-write reader after writer" the first
// handle shares everything, but the newcomer shares only reading while a writer is present, so it
// is refused. READ_CONTROL alone takes no part in the check, whatever its share mode.
const ShareCase kShareCases[] = {
    {"readers sharing read", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, 0},
    {"writer after deny-write reader", GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, SHARE_ALL, 32},
    {"deny-write reader after writer", RW, SHARE_ALL, GENERIC_READ, FILE_SHARE_READ, 32},
    {"reader after exclusive writer", RW, 0, GENERIC_READ, SHARE_ALL, 32},
    {"reader after writer sharing read", RW, FILE_SHARE_READ, GENERIC_READ, SHARE_ALL, 0},
    {"reader after writer sharing write only", RW, FILE_SHARE_WRITE, GENERIC_READ, SHARE_ALL, 32},
    {"writer sharing read after reader sharing all", GENERIC_READ, SHARE_ALL, RW, FILE_SHARE_READ, 0},
    {"delete after reader without share delete", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, DELETE, SHARE_ALL, 32},
    {"delete after reader sharing delete", GENERIC_READ, SHARE_ALL, DELETE, SHARE_ALL, 0},
    {"deny-delete reader after delete access", DELETE, SHARE_ALL, GENERIC_READ, FILE_SHARE_READ, 32},
    {"attributes only ignore share modes", GENERIC_READ, 0, READ_CONTROL, 0, 0},
    {"exclusive after attributes only", READ_CONTROL, 0, RW, 0, 0},
    {"write-only denying read after reader", GENERIC_READ, SHARE_ALL, GENERIC_WRITE, FILE_SHARE_WRITE, 32},
};

TEST_F(FileTest, ShareModesBetweenTwoObjects) {
  kwtest::WriteFile(Native("s"), "data");
  for (const auto& c : kShareCases) {
    File first, second;
    ASSERT_EQ(first.Open(Win("s"), c.access1, c.share1, Disposition::OpenExisting), 0u) << c.name;
    EXPECT_EQ(second.Open(Win("s"), c.access2, c.share2, Disposition::OpenExisting), c.expected) << c.name;
    if (c.expected) {
      EXPECT_EQ(GetLastError(), c.expected) << c.name;
    }
    first.Close();
    second.Close();
    // The same open must now succeed in every row, which ties the earlier refusal to the first
    // handle and shows that a refused Open leaves no lock behind.
    EXPECT_EQ(second.Open(Win("s"), c.access2, c.share2, Disposition::OpenExisting), 0u)
        << c.name << ": after the first one closed";
  }
  EXPECT_EQ(kwtest::ReadFile(Native("s")), "data");
}

// Runs the same table with the first handle in a child, so share modes have to be visible between
// processes and not just kept in this one's memory.
TEST_F(FileTest, ShareModesBetweenTwoProcesses) {
  kwtest::WriteFile(Native("p"), "data");
  for (const auto& c : kShareCases) {
    kwtest::ChildHolder holder(OurFileOpen(Win("p"), c.access1, c.share1));
    ASSERT_TRUE(holder.Opened()) << c.name;
    File second;
    EXPECT_EQ(second.Open(Win("p"), c.access2, c.share2, Disposition::OpenExisting), c.expected) << c.name;
    // Our own handle goes first, then the child's; otherwise the reopen below could collide with a
    // leftover of this row.
    second.Close();
    holder.Release();
    EXPECT_EQ(second.Open(Win("p"), c.access2, c.share2, Disposition::OpenExisting), 0u) << c.name;
  }
}

TEST_F(FileTest, CreateAlwaysDoesNotEmptyAFileItCannotShare) {
  kwtest::WriteFile(Native("busy"), "contents");
  kwtest::ChildHolder holder(OurFileOpen(Win("busy"), GENERIC_READ, FILE_SHARE_READ));
  ASSERT_TRUE(holder.Opened());
  File f;
  // CreateAlways would empty the file, so sharing must be settled before any truncation. Here the
  // child's reader does not share writing, and its content has to survive.
  EXPECT_EQ(f.Open(Win("busy"), RW, 0, Disposition::CreateAlways), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(kwtest::ReadFile(Native("busy")), "contents");
}

struct ForeignWriterCase {
  const char* name;
  uint32_t access, share;
  uint32_t expected;
};

// The foreign writer never went through File and so announces no share mode, yet an open that does
// not share writing must still detect it. Only the row with FILE_SHARE_WRITE gets through.
TEST_F(FileTest, FileStillWrittenByAnotherProcessRefusesDenyWriteOpens) {
  kwtest::WriteFile(Native("copying"), "partial");
  const ForeignWriterCase cases[] = {
      {"deny-write reader", GENERIC_READ, FILE_SHARE_READ, ERROR_SHARING_VIOLATION},
      {"exclusive reader", GENERIC_READ, 0, ERROR_SHARING_VIOLATION},
      {"exclusive writer", RW, 0, ERROR_SHARING_VIOLATION},
      {"reader sharing write", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0},
  };
  {
    // The holder lives until the end of this block, so the second loop runs with no writer left.
    kwtest::ChildHolder writer(ForeignWriterOpen(Native("copying")));
    ASSERT_TRUE(writer.Opened());
    for (const auto& c : cases) {
      File f;
      EXPECT_EQ(f.Open(Win("copying"), c.access, c.share, Disposition::OpenExisting), c.expected) << c.name;
    }
  }
  // The copier is done: every open works.
  for (const auto& c : cases) {
    File f;
    EXPECT_EQ(f.Open(Win("copying"), c.access, c.share, Disposition::OpenExisting), 0u) << c.name;
  }
  EXPECT_EQ(kwtest::ReadFile(Native("copying")), "partial");
}

// Each deny-write open probes with a read lease; a writer arriving meanwhile makes the kernel
// signal the lease holder, which must survive it.
TEST_F(FileTest, WriterDuringDenyWriteOpensDoesNotEndTheProcess) {
  kwtest::WriteFile(Native("contended"), "data");
  const pid_t opener = ::fork();
  ASSERT_GE(opener, 0);
  // The default action of SIGIO ends a process, so resetting it makes an unhandled lease signal
  // visible in the exit status. The child leaves through _exit, which skips the parent's test
  // teardown and the removal of the scratch folder.
  if (opener == 0) {
    ::signal(SIGIO, SIG_DFL);
    // Many rounds make it likely that the writer arrives during a probe. The result is ignored
    // because success and a sharing violation are both legitimate here.
    for (int i = 0; i < 4000; ++i) {
      File f;
      f.Open(Win("contended"), GENERIC_READ, FILE_SHARE_READ, Disposition::OpenExisting);
    }
    ::_exit(0);
  }
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // Opens for writing and closes again without pause until the parent kills it; nothing is
    // written to the file.
    for (;;) {
      const int fd = ::open(Native("contended").c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  int status = 0;
  // The opener ends by itself and is awaited first, so the writer keeps up the contention for the
  // whole run and is then killed and reaped.
  ASSERT_EQ(::waitpid(opener, &status, 0), opener);
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "exit " + std::to_string(status));
}

struct DeniesDeleteCase {
  const char* name;
  uint32_t access, share;
  bool denies;
};

// ShareModeDeniesDelete takes a native path and tells whether an open handle withholds
// FILE_SHARE_DELETE. The attributes-only row shares nothing and still does not deny, as such
// handles are outside the share check.
TEST_F(FileTest, ShareModeDeniesDelete) {
  kwtest::WriteFile(Native("del"), "x");
  const DeniesDeleteCase cases[] = {
      {"reader sharing read and write", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {"reader sharing all", GENERIC_READ, SHARE_ALL, false},
      {"exclusive writer", RW, 0, true},
      {"attributes only", READ_CONTROL, 0, false},
  };
  for (const auto& c : cases) {
    {
      File f;
      ASSERT_EQ(f.Open(Win("del"), c.access, c.share, Disposition::OpenExisting), 0u) << c.name;
      EXPECT_EQ(ShareModeDeniesDelete(Native("del")), c.denies) << c.name;
    }
    EXPECT_FALSE(ShareModeDeniesDelete(Native("del"))) << c.name << ": closed";
    // The child stands in for the closed handle of this process, and is released at the end of the
    // pass so that the next row starts with no holder.
    kwtest::ChildHolder other(OurFileOpen(Win("del"), c.access, c.share));
    ASSERT_TRUE(other.Opened());
    EXPECT_EQ(ShareModeDeniesDelete(Native("del")), c.denies) << c.name << ": another process";
  }
  EXPECT_FALSE(ShareModeDeniesDelete(Native("missing")));
}

TEST_F(FileTest, HiddenAttributeOfANewFileIsStored) {
  File f;
  ASSERT_EQ(f.Open(Win("h"), RW, 0, Disposition::CreateNew, 0x2 /* hidden */), 0u);
  f.Close();
  // The attribute's raw bytes are printed as hex digits and parsed back as one number. Only the
  // hidden bit is compared, so other bits may be set.
  const std::string py = Python("import os; print(os.getxattr('" + Native("h") + "', 'user.kestrowan.attr').hex())");
  ASSERT_FALSE(py.empty());
  EXPECT_EQ(std::stoi(py, nullptr, 16) & 0x2, 0x2);
}

TEST_F(FileTest, MoveKeepsTheOpenFile) {
  File a;
  ASSERT_EQ(a.Open(Win("m"), RW, 0, Disposition::CreateNew), 0u);
  File b(std::move(a));
  // The source must be left closed, or two objects would own one descriptor and its locks.
  EXPECT_FALSE(a.IsOpen());
  EXPECT_TRUE(b.IsOpen());
  EXPECT_EQ(b.Write("ab", 2), 2);
  File c;
  c = std::move(b);
  EXPECT_EQ(c.Size(), 2);
  // The share locks moved with it.
  File d;
  // The file was opened with share mode 0, so even a reader sharing everything is refused as long
  // as c holds it.
  EXPECT_EQ(d.Open(Win("m"), GENERIC_READ, SHARE_ALL, Disposition::OpenExisting), ERROR_SHARING_VIOLATION);
}

}  // namespace

namespace {

// Bytes this process has had from read calls so far (/proc/self/io rchar).
int64_t BytesReadByTheKernel() {
  const std::string io = kwtest::ReadFile("/proc/self/io");
  const size_t at = io.find("rchar: ");
  // 7 is the length of "rchar: "; parsing stops at the line end. Reading this file is itself
  // counted, a small amount beside the 1 MiB limit tested below.
  return at == std::string::npos ? -1 : std::stoll(io.substr(at + 7));
}

// Holes of a sparse file read as zeros, the data between them as it is, by Read in blocks of
// odd sizes and by ReadAt across the edges; cmp compares what Read gave with the file, and the
// kernel's own count of bytes read shows that the holes were not read through it.
TEST_F(FileTest, SparseFilesReadWholeWithoutReadingTheirHoles) {
  constexpr int64_t kMiB = 1 << 20;
  const std::string native = Native("sparse.bin");
  {
    const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    // Writing far beyond the current end leaves a hole in between. The extra 5 bytes put the data
    // off any block boundary, so zeros and data meet inside one block.
    ASSERT_EQ(::pwrite(fd, "middle", 6, 3 * kMiB + 5), 6);
    ASSERT_EQ(::pwrite(fd, "tail", 4, 9 * kMiB - 4), 4);
    ASSERT_EQ(::ftruncate(fd, 9 * kMiB + 1234), 0);  // and a hole at the end
    // Some file systems allocate blocks only when data is written out; syncing first lets
    // st_blocks below reflect the real allocation.
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
  }
  const int64_t size = 9 * kMiB + 1234;
  std::string expected(static_cast<size_t>(size), '\0');
  expected.replace(0, 4, "head");
  expected.replace(3 * kMiB + 5, 6, "middle");
  expected.replace(9 * kMiB - 4, 4, "tail");
  struct stat st {};
  ASSERT_EQ(::stat(native.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes. If the file system stored the zeros, the file has no
  // holes and the limit on bytes read is not applied.
  const bool holes = st.st_blocks * 512 < st.st_size;

  File f;
  ASSERT_EQ(f.Open(Win("sparse.bin"), GENERIC_READ, SHARE_ALL, Disposition::OpenExisting), 0u);
  const int64_t readBefore = BytesReadByTheKernel();
  std::string got;
  // 777 KiB does not divide the MiB offsets evenly, so reads begin and end in the middle of holes
  // and data.
  std::string block(777 * 1024, 'x');
  for (int64_t n; (n = f.Read(block.data(), block.size())) > 0;)
    got.append(block, 0, static_cast<size_t>(n));
  const int64_t readByRead = BytesReadByTheKernel() - readBefore;
  // Asks for the position without moving it: bytes supplied for holes must advance it just like
  // bytes that were really read.
  EXPECT_EQ(f.Seek(0, 1), size);
  EXPECT_EQ(f.Read(block.data(), block.size()), 0);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  kwtest::WriteFile(Native("read.bin"), got);
  EXPECT_EQ(kwtest::Run("cmp " + kwtest::Quote(native) + " " + kwtest::Quote(Native("read.bin"))).exitCode, 0);

  struct Piece {
    int64_t offset;
    size_t count;
    int64_t expectedCount;
  };
  // The last column is the count up to the end of the file. The file is 9 MiB + 1234 bytes long,
  // so a read at 9 MiB + 1000 gets 234 bytes, and one at or beyond the end gets 0 rather than an
  // error.
  const Piece pieces[] = {
      {0, 100 * 1024, 100 * 1024},                             // data, then a hole
      {3 * kMiB - 200 * 1024, 400 * 1024, 400 * 1024},         // hole, data, hole
      {9 * kMiB - 300 * 1024, 600 * 1024, 300 * 1024 + 1234},  // hole, data, the hole at the end
      {9 * kMiB + 1000, 100 * 1024, 234},                      // in the hole at the end
      {size, 100 * 1024, 0},                                   // at the end
      {size + kMiB, 100 * 1024, 0},                            // beyond it
  };
  for (const Piece& piece : pieces) {
    SCOPED_TRACE(piece.offset);
    // Filled with 'x' so that zeros of a hole must really be written into the buffer.
    std::string at(piece.count, 'x');
    const int64_t n = f.ReadAt(at.data(), at.size(), piece.offset);
    ASSERT_EQ(n, piece.expectedCount);
    // substr throws when its start lies beyond the string, so an offset past the end is clamped to
    // the size; the comparison is then between two empty strings.
    const size_t from = static_cast<size_t>(std::min(piece.offset, size));
    EXPECT_TRUE(at.substr(0, static_cast<size_t>(n)) == expected.substr(from, static_cast<size_t>(n)));
  }
  EXPECT_EQ(f.Seek(0, 1), size);  // ReadAt leaves the position alone
  if (holes) {
    // The data takes up only a few blocks, while the file exceeds 9 MiB, so a count of 1 MiB or
    // more would mean that holes went through read calls.
    EXPECT_LT(readByRead, kMiB) << "the holes were read through the kernel";
  }

  // Opened for writing only, the file still cannot be read, holes or not.
  File w;
  ASSERT_EQ(w.Open(Win("sparse.bin"), GENERIC_WRITE, SHARE_ALL, Disposition::OpenExisting), 0u);
  std::string none(100 * 1024, 'x');
  // Offset 1 MiB lies in a hole, where zeros could be supplied without any read call that would
  // fail, so ReadAt must check the access right first.
  EXPECT_EQ(w.ReadAt(none.data(), none.size(), kMiB), -1);
  EXPECT_EQ(w.LastError(), 5u);
}

}  // namespace
