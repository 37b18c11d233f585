// What the running service program creates, replaces, renames or deletes in folders that others
// can write into, with a symbolic link, a hard link, a FIFO or a folder planted at that name
// first: nothing outside changes, nothing blocks, and the service goes on answering requests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/system/Locations.h"
#include "tests/service/ServiceTestSupport.h"

namespace fs = std::filesystem;
using kwsvc::Exists;
using kwsvc::WaitUntil;

namespace {

enum class Kind { Link, HardLink, Fifo, Folder };
const char* KindName(Kind k) {
  switch (k) {
    case Kind::Link: return "symbolic link";
    case Kind::HardLink: return "hard link";
    case Kind::Fifo: return "FIFO";
    case Kind::Folder: return "folder";
  }
  return "";
}

// What the service does with the planted name.
enum class Op {
  PackageLog,      // the ".log" of a failed package
  ErrRename,       // the ".err" a failed package is renamed to
  SplitPart,       // a split part of a package, deleted with it
  Target,          // an extraction target below the incoming folder
  TargetFolder,    // a folder made on the way to a target
  ListingPart,     // the answer of a listing request
  ListingTmp,      // its ".tmp"
  PackedPartTmp,   // the ".zip$tmp" of a packed listing part
  ChecksumFile,    // a checksum file
  ChecksumTemp,    // its "$" name
};
const char* OpName(Op o) {
  switch (o) {
    case Op::PackageLog: return "package log";
    case Op::ErrRename: return ".err rename";
    case Op::SplitPart: return "split part";
    case Op::Target: return "extraction target";
    case Op::TargetFolder: return "folder on the way to a target";
    case Op::ListingPart: return "listing part";
    case Op::ListingTmp: return "listing .tmp";
    case Op::PackedPartTmp: return "packed part .zip$tmp";
    case Op::ChecksumFile: return "checksum file";
    case Op::ChecksumTemp: return "checksum $ name";
  }
  return "";
}
bool IsPackageOp(Op o) {
  return o == Op::PackageLog || o == Op::ErrRename || o == Op::SplitPart || o == Op::Target || o == Op::TargetFolder;
}

struct Cell {
  Op op;
  Kind kind;
  std::string folder;   // native: the incoming folder, or the request's watch folder
  std::string planted;  // native path of the planted name
  std::string outside;  // the file outside that a link leads to
  ino_t outsideInode = 0;
  std::string Trace() const { return std::string(OpName(op)) + " x " + KindName(kind); }
};

class PlantedNames : public kwsvc::ServiceTest {
 protected:
  std::string Outside() const { return root_.Path() + "/outside"; }

  void Plant(Cell& c) {
    kwtest::WriteFile(c.outside, "outside " + c.Trace() + "\n");
    ASSERT_EQ(::chmod(c.outside.c_str(), c.kind == Kind::HardLink ? 0444 : 0644), 0);
    switch (c.kind) {
      case Kind::Link:
        fs::create_symlink(c.outside, c.planted);
        break;
      case Kind::HardLink:
        ASSERT_EQ(::link(c.outside.c_str(), c.planted.c_str()), 0);
        break;
      case Kind::Fifo:
        ASSERT_EQ(::mkfifo(c.planted.c_str(), 0666), 0);
        break;
      case Kind::Folder:
        fs::create_directory(c.planted);
        kwtest::WriteFile(c.planted + "/inside.txt", "inside");
        break;
    }
    struct stat st {};
    ASSERT_EQ(::stat(c.outside.c_str(), &st), 0);
    c.outsideInode = st.st_ino;
  }

  // The planted entry is still there as it was planted.
  static bool StillPlanted(const Cell& c) {
    struct stat st {};
    if (::lstat(c.planted.c_str(), &st) != 0) return false;
    switch (c.kind) {
      case Kind::Link:
        return S_ISLNK(st.st_mode) && fs::read_symlink(c.planted) == c.outside;
      case Kind::HardLink:
        return S_ISREG(st.st_mode) && st.st_ino == c.outsideInode;
      case Kind::Fifo:
        return S_ISFIFO(st.st_mode);
      case Kind::Folder:
        return S_ISDIR(st.st_mode) && kwtest::ReadFile(c.planted + "/inside.txt") == "inside";
    }
    return false;
  }
  // The name now holds a file of the service's own, not the planted entry.
  static bool ReplacedAsItself(const Cell& c) {
    struct stat st {};
    return ::lstat(c.planted.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_ino != c.outsideInode;
  }

  // A package made by python's zipfile: pairs of stored name and bytes.
  static void Package(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<std::string> args = {path};
    for (const auto& [n, bytes] : entries) {
      args.push_back(n);
      args.push_back(bytes);
    }
    const auto r = kwtest::RunPython(
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    a = sys.argv[2:]\n"
        "    for i in range(0, len(a), 2):\n"
        "        z.writestr(a[i], a[i + 1])\n",
        args);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  // A split set made by zip: name.zip and name.z01 ... with two entries of some size.
  void SplitSet(const std::string& folder, const std::string& name, size_t bytes) {
    const std::string src = root_.Path() + "/src-" + name;
    fs::create_directories(src);
    std::string big;
    for (size_t i = 0; big.size() < bytes; ++i) big += std::to_string(i * 7919 % 100003) + ",";
    kwtest::WriteFile(src + "/big.txt", big);
    kwtest::WriteFile(src + "/small.txt", "small");
    ASSERT_EQ(kwtest::Run("cd " + kwtest::Quote(src) + " && zip -q -0 -s 100k " +
                          kwtest::Quote(folder + "/" + name + ".zip") + " big.txt small.txt")
                  .exitCode,
              0);
  }
  // The checksum file of data as hashlib computes it.
  std::string Oracle(const std::string& data) {
    const std::string out = root_.Path() + "/oracle.out";
    const auto o = kwtest::Run(std::string(kwtest::Python()) + " " + kwtest::TestSourceDir() +
                               "/service/checksum_oracle.py " + kwtest::Quote(data) + " " + kwtest::Quote(out) + " v5");
    EXPECT_EQ(o.exitCode, 0) << o.output;
    return kwtest::ReadFile(out);
  }
};

// One cell per operation and planted kind, all in one run of the service; then a request
// dropped afterwards must still be answered.
TEST_F(PlantedNames, NothingOutsideChangesNothingBlocksAndTheServiceGoesOn) {
  fs::create_directories(Outside());
  const Op ops[] = {Op::PackageLog,  Op::ErrRename,  Op::SplitPart,     Op::Target,       Op::TargetFolder,
                    Op::ListingPart, Op::ListingTmp, Op::PackedPartTmp, Op::ChecksumFile, Op::ChecksumTemp};
  const Kind kinds[] = {Kind::Link, Kind::HardLink, Kind::Fifo, Kind::Folder};
  std::vector<Cell> cells;
  std::string zipFolders, requestFolders;
  int n = 0;
  for (const Op op : ops) {
    for (const Kind kind : kinds) {
      Cell c{op, kind, "", "", Outside() + "/" + std::to_string(n) + ".txt"};
      const std::string watch = "w" + std::to_string(n++);
      std::string& list = IsPackageOp(op) ? zipFolders : requestFolders;
      list += (list.empty() ? "" : ",") + std::string("C:\\\\") + watch;
      c.folder = IsPackageOp(op) ? Folder(watch + "/Incoming Kestrowan Packages") : Folder(watch);
      switch (op) {
        case Op::PackageLog:
        case Op::ErrRename:
          // Fails at its second entry: drive Q is mapped nowhere.
          Package(c.folder + "/bad.zip", {{"good.txt", "good"}, {"C:\\Q\xc3\xb7\\x.txt", "q"}});
          c.planted = c.folder + (op == Op::PackageLog ? "/bad.zip.err.log" : "/bad.zip.err");
          break;
        case Op::SplitPart:
          SplitSet(c.folder, "s", 250000);
          ASSERT_TRUE(Exists(c.folder + "/s.z01"));
          fs::remove(c.folder + "/s.z01");
          c.planted = c.folder + "/s.z01";
          break;
        case Op::Target:
          Package(c.folder + "/t.zip", {{"target.txt", "entry"}, {"other.txt", "other"}});
          c.planted = c.folder + "/target.txt";
          break;
        case Op::TargetFolder:
          Package(c.folder + "/t.zip", {{"sub/x.txt", "below"}, {"other.txt", "other"}});
          c.planted = c.folder + "/sub";
          break;
        case Op::ListingPart:
        case Op::ListingTmp:
        case Op::PackedPartTmp:
          kwtest::WriteFile(c.folder + "/data.txt", "listed");
          kwtest::WriteFile(c.folder + "/Kestrowan.listrequest$$$", op == Op::PackedPartTmp ? "ZIPOK\r\n" : "");
          c.planted = c.folder + (op == Op::ListingPart  ? "/Kestrowan.list$$$"
                                  : op == Op::ListingTmp ? "/Kestrowan.list$$$.tmp"
                                                         : "/Kestrowan.list$$$.zip$tmp");
          break;
        case Op::ChecksumFile:
        case Op::ChecksumTemp:
          kwtest::WriteFile(c.folder + "/a.txt", "checksummed data\n");
          kwtest::WriteFile(c.folder + "/Kestrowan.checksumrequest$$$", "a.txt\r\n\\\\\\ CHECKSUMREQ V5\r\n");
          c.planted = c.folder + (op == Op::ChecksumFile ? "/a.txt.KestrowanMD5" : "/a.txt.KestrowanMD5$");
          break;
      }
      Plant(c);
      cells.push_back(c);
    }
  }
  // Split parts named in upper case, as the engine itself proposes them, and a file of a
  // part's name that no volume request opens.
  const std::string upper = Folder("upper/Incoming Kestrowan Packages");
  zipFolders += ",C:\\\\upper";
  SplitSet(upper, "pkg", 350000);
  for (const std::string ext : {"z01", "z02", "z03"}) {
    ASSERT_TRUE(Exists(upper + "/pkg." + ext)) << ext;
    std::string up = ext;
    up[0] = 'Z';
    fs::rename(upper + "/pkg." + ext, upper + "/PKG." + up);
  }
  fs::rename(upper + "/pkg.zip", upper + "/PKG.ZIP");
  kwtest::WriteFile(upper + "/PKG.Z09", "not a part of the set");
  // A package in lower case whose parts are in upper case: not the names "mix.z01" ... that the
  // package's own name gives.
  const std::string mixed = Folder("mixed/Incoming Kestrowan Packages");
  zipFolders += ",C:\\\\mixed";
  SplitSet(mixed, "mix", 250000);
  for (const std::string ext : {"01", "02"}) fs::rename(mixed + "/mix.z" + ext, mixed + "/mix.Z" + ext);
  const std::string bigText = kwtest::ReadFile(root_.Path() + "/src-pkg/big.txt");

  // The watch folder of the request dropped at the end.
  const std::string later = Folder("later");
  requestFolders += ",C:\\\\later";

  const auto before = kwtest::Snapshot(Outside());
  // Enough task slots that no request waits for another's retries.
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForZIPPackages\"=\"" + zipFolders +
           "\"\n\"WatchFoldersForChecksumming\"=\"" + requestFolders +
           "\"\n\"RemoteServiceFlag\"=\"65537\"\n\"MaxParallelListings\"=dword:00000010\n"
           "\"MaxParallelMD5s\"=dword:00000010\n");
  ASSERT_EQ(kwtest::Run(kwsvc::kProgram + " /INSTALL /SILENT 2>&1").exitCode, 0);
  const auto started = Sc("start");
  ASSERT_EQ(started.exitCode, 0) << started.output << Log();

  // Every package that can be worked on is; the upper-case set is extracted.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const Cell& c : cells) {
          if ((c.op == Op::PackageLog || c.op == Op::ErrRename) && Exists(c.folder + "/bad.zip")) return false;
          if ((c.op == Op::Target || c.op == Op::TargetFolder) && Exists(c.folder + "/t.zip")) return false;
        }
        return !Exists(upper + "/PKG.ZIP") && !Exists(mixed + "/mix.zip");
      },
      120000))
      << Log();
  // A request dropped now is answered: nothing before it held the service up.
  const std::string fresh = later + "/fresh.txt";
  kwtest::WriteFile(fresh, "fresh\n");
  kwtest::WriteFile(later + "/Kestrowan.checksumrequest$$$", "fresh.txt\r\n\\\\\\ CHECKSUMREQ V5\r\n");
  EXPECT_TRUE(WaitUntil([&] { return !Exists(later + "/Kestrowan.checksumrequest$$$"); }, 120000)) << Log();
  const auto stopped = Sc("stop");
  EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
  kwtest::Run(kwsvc::kProgram + " /UNINSTALL /SILENT 2>&1");
  ASSERT_TRUE(Exists(fresh + ".KestrowanMD5"));
  EXPECT_TRUE(kwtest::ReadFile(fresh + ".KestrowanMD5") == Oracle(fresh));

  EXPECT_EQ(kwtest::Snapshot(Outside()), before);
  for (const Cell& c : cells) {
    SCOPED_TRACE(c.Trace());
    struct stat st {};
    ASSERT_EQ(::stat(c.outside.c_str(), &st), 0);
    EXPECT_EQ(kwtest::ReadFile(c.outside), "outside " + c.Trace() + "\n");
    EXPECT_EQ(st.st_mode & 07777, c.kind == Kind::HardLink ? 0444u : 0644u);
    const bool folder = c.kind == Kind::Folder;
    switch (c.op) {
      case Op::PackageLog: {
        EXPECT_TRUE(Exists(c.folder + "/bad.zip.err"));
        if (folder) {
          EXPECT_TRUE(StillPlanted(c));  // the log is left out
        } else {
          EXPECT_TRUE(ReplacedAsItself(c));
          EXPECT_EQ(kwtest::ReadFile(c.planted).rfind("Error extracting ZIP file. Renaming to .err: ", 0), 0u);
        }
        break;
      }
      case Op::ErrRename:
        EXPECT_TRUE(StillPlanted(c));
        EXPECT_TRUE(Exists(c.folder + "/bad.zip.err.err"));
        EXPECT_EQ(kwtest::ReadFile(c.folder + "/bad.zip.err.err.log").rfind("Error extracting ZIP file.", 0), 0u);
        break;
      case Op::SplitPart:
        // The set cannot be read without the part: it is never extracted nor deleted.
        EXPECT_TRUE(StillPlanted(c));
        EXPECT_TRUE(Exists(c.folder + "/s.zip") || Exists(c.folder + "/s.zip.err"));
        EXPECT_FALSE(Exists(c.folder + "/big.txt"));
        break;
      case Op::Target:
        EXPECT_EQ(kwtest::ReadFile(c.folder + "/other.txt"), "other");
        if (folder) {
          EXPECT_TRUE(StillPlanted(c));
          // The failed entry's log names the Windows error that its message names.
          const std::string log = kwtest::ReadFile(c.folder + "/t.zip.err.log");
          EXPECT_NE(log.find(" - WinErr: 5\r\n"), std::string::npos) << log;
          EXPECT_NE(log.find("\r\nLastWin32Error:   5\r\n"), std::string::npos) << log;
        } else {
          EXPECT_TRUE(ReplacedAsItself(c));
          EXPECT_EQ(kwtest::ReadFile(c.planted), "entry");
        }
        break;
      case Op::TargetFolder:
        EXPECT_EQ(kwtest::ReadFile(c.folder + "/other.txt"), "other");
        EXPECT_TRUE(StillPlanted(c));
        if (folder) {
          EXPECT_EQ(kwtest::ReadFile(c.planted + "/x.txt"), "below");  // a folder of the incoming folder's own
          EXPECT_FALSE(Exists(c.folder + "/t.zip.err"));
        } else {
          // Neither followed nor replaced: that entry fails.
          EXPECT_TRUE(Exists(c.folder + "/t.zip.err"));
        }
        break;
      case Op::ListingPart:
      case Op::ListingTmp:
        if (folder) {
          EXPECT_TRUE(StillPlanted(c));
        } else {
          EXPECT_FALSE(Exists(c.folder + "/Kestrowan.listrequest$$$"));
          EXPECT_FALSE(Exists(c.folder + "/Kestrowan.list$$$.tmp"));
          ASSERT_TRUE(Exists(c.folder + "/Kestrowan.list$$$"));
          EXPECT_NE(kwtest::ReadFile(c.folder + "/Kestrowan.list$$$").find(":::END"), std::string::npos);
        }
        break;
      case Op::PackedPartTmp: {
        EXPECT_FALSE(Exists(c.folder + "/Kestrowan.listrequest$$$"));
        const std::string answer = c.folder + "/Kestrowan.list$$$";
        ASSERT_TRUE(Exists(answer));
        if (folder) {
          EXPECT_TRUE(StillPlanted(c));  // delivered unpacked
        } else {
          EXPECT_FALSE(Exists(c.planted));
          EXPECT_EQ(kwtest::Run("unzip -tq " + kwtest::Quote(answer) + " >/dev/null").exitCode, 0);
        }
        break;
      }
      case Op::ChecksumFile:
      case Op::ChecksumTemp:
        if (folder) {
          EXPECT_TRUE(StillPlanted(c));
        } else {
          EXPECT_FALSE(Exists(c.folder + "/Kestrowan.checksumrequest$$$"));
          // The checksum file takes the name; the "$" name is gone once it has.
          EXPECT_EQ(c.op == Op::ChecksumFile ? ReplacedAsItself(c) : !Exists(c.planted), true);
          EXPECT_TRUE(kwtest::ReadFile(c.folder + "/a.txt.KestrowanMD5") == Oracle(c.folder + "/a.txt"));
        }
        break;
    }
  }

  // The upper-case set: extracted, and exactly the files its volume requests opened are gone.
  EXPECT_EQ(kwtest::ReadFile(upper + "/big.txt"), bigText);
  EXPECT_EQ(kwtest::ReadFile(upper + "/small.txt"), "small");
  for (const char* part : {"PKG.ZIP", "PKG.Z01", "PKG.Z02", "PKG.Z03"}) EXPECT_FALSE(Exists(upper + "/" + part)) << part;
  EXPECT_EQ(kwtest::ReadFile(upper + "/PKG.Z09"), "not a part of the set");
  EXPECT_EQ(kwtest::ReadFile(mixed + "/small.txt"), "small");
  for (const char* part : {"mix.Z01", "mix.Z02"}) EXPECT_FALSE(Exists(mixed + "/" + part)) << part;
}

}  // namespace
