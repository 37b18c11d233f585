// Entry selection and the extract and test loop: masks, searches, the reading operations, and
// extraction judged against unzip and 7zz, with hostile names, planted links and FIFOs, a ZIP
// bomb, damaged and encrypted entries, the overwrite rules and cancelling.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/fs/PathMap.h"
#include "platform/text/Strings.h"
#include "tests/tools/TestSupport.h"
#include "tests/zip/ZipTestSupport.h"
#include "zip/ZADirManager.h"
#include "zip/ZAErrors.h"
#include "zip/ZipArchiver.h"

namespace kw {
namespace {

namespace fs = std::filesystem;
using kwtest::Quote;
using kwzip::CodeOf;
using kwzip::Win;
using plat::U8;
using plat::W;

// Every entry below a native folder: a folder as "<dir>", a link as "-> target", a file as
// its bytes. Links are never followed.
std::map<std::string, std::string> Tree(const std::string& folder) {
  std::map<std::string, std::string> tree;
  // A folder that was never made counts as an empty tree, so a test can ask about an extraction
  // that wrote nothing.
  if (!fs::exists(folder)) return tree;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), folder).string();
    // The link check has to come first. The entry's is_directory and is_regular_file look through
    // a link, so a link to a folder would otherwise be listed as "<dir>". The iterator does not
    // descend into linked folders by default.
    if (it->is_symlink())
      tree[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      tree[rel] = "<dir>";
    else if (it->is_regular_file())
      tree[rel] = kwtest::ReadFile(it->path().string());
    else
      tree[rel] = "<special>";
  }
  return tree;
}

struct Failure {
  int code;
  std::string name;
  bool operator==(const Failure& o) const { return code == o.code && name == o.name; }
};

// Lets gtest print a failed comparison as a code and a name, such as "20 empty.txt", in place of
// raw bytes.
std::ostream& operator<<(std::ostream& out, const Failure& f) { return out << f.code << ' ' << f.name; }

// What the loop reports for the names of zip_hostile.py's "names" archive, in entry order.
std::vector<Failure> HostileNameFailures() {
  // The name is put together in steps because a plain literal would end at the NUL. The result has
  // seven characters: n, the NUL and b.txt.
  std::string nul = "n";
  nul += '\0';
  nul += "b.txt";
  // Four entries are refused, all with code 19. Names are reported with backslashes, and the NUL
  // stays inside the reported name.
  return {{19, "..\\evil.txt"}, {19, "a\\..\\..\\evil2.txt"}, {19, "c\x01.txt"}, {19, nul}};
}

// Gives each test a scratch folder with a source tree of five files and one empty folder, of which
// one file is empty too. The helpers run outside tools in that folder or drive a TZipArchiver over
// the archives made there. Extract collects the failures the loop reports, so a test can compare
// the whole list with what it expects.
class ProcessItemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.Path() + "/work";
    fs::create_directories(dir_ + "/src/dir/sub");
    fs::create_directories(dir_ + "/src/emptydir");
    kwtest::WriteFile(dir_ + "/src/a.txt", std::string(3000, 'a'));
    kwtest::WriteFile(dir_ + "/src/dir/b.txt", "bravo");
    kwtest::WriteFile(dir_ + "/src/dir/sub/c.txt", std::string(500, 'c'));
    kwtest::WriteFile(dir_ + "/src/empty.txt", "");
    kwtest::WriteFile(dir_ + "/src/dir/README", "no extension");
  }

  std::string P(const std::string& name) const { return dir_ + "/" + name; }

  void Sh(const std::string& command) const {
    const auto r = kwtest::Run("cd " + Quote(dir_) + " && (" + command + ") >/dev/null 2>&1");
    // ASSERT leaves only this helper. A test whose command failed is marked as failed but runs on,
    // so later errors in the same test may merely follow from this one.
    ASSERT_EQ(r.exitCode, 0) << command;
  }

  // Both out and extra are names in the work folder. The kind "shortenc" uses extra for the
  // existing encrypted archive it is given as input.
  void Hostile(const std::string& kind, const std::string& out, const std::string& extra = "") const {
    const auto r = kwtest::Run(std::string(kwtest::Python()) + " " +
                               Quote(kwtest::TestSourceDir() + "/zip/zip_hostile.py") + " make " + kind + " " +
                               Quote(P(out)) + (extra.empty() ? "" : " " + Quote(P(extra))));
    ASSERT_EQ(r.exitCode, 0) << kind;
  }

  static void Open(TZipArchiver& arc, const std::string& native) {
    arc.SetFileName(Win(native));
    arc.OpenArchive(ZAModeReadOnly);
  }

  // Extracts every entry of archive under base; the failures the loop reported.
  std::vector<Failure> Extract(const std::string& archive, const std::string& base,
                               const std::function<void(TZipArchiver&)>& setup = {}) {
    TZipArchiver arc;
    std::vector<Failure> failures;
    arc.OnProcessFileFailure = [&](TZABaseArchiver*, const std::u16string& name, TZAProcessOperation, int32_t code,
                                   int32_t, const std::u16string&, TZAAction& action) {
      // Answering fxaIgnore lets the loop go on to the next entry, so a single run collects the
      // failures of the whole archive.
      failures.push_back({code, U8(name)});
      action = fxaIgnore;
    };
    Open(arc, P(archive));
    arc.SetBaseDir(Win(base));
    arc.FileMasks() = {u"*"};
    // The setup runs after the defaults, so it can replace the base folder, the masks or the
    // failure handler. A setup that installs its own failure handler leaves the returned list
    // empty.
    if (setup) setup(arc);
    arc.ExtractFiles();
    arc.CloseArchive();
    return failures;
  }

  kwtest::ScratchRoot root_;
  std::string dir_;
};

// The cases fix these rules: case is ignored, "*.*" also takes names without a dot, a mask ending
// in a dot takes only names without an extension, a mask without a folder matches in any folder,
// and an empty mask matches nothing. "name." and "name" count as equal.
TEST(NameMatchesMaskTest, MasksOfTheLoop) {
  struct Case {
    const char16_t* name;
    const char16_t* mask;
    bool match;
  } cases[] = {
      {u"a.txt", u"*.*", true},       {u"README", u"*.*", true},      {u"README", u"readme.", true},
      {u"readme.txt", u"README.", false}, {u"a.txt", u"", false},     {u"", u"*", true},
      {u"", u"*.txt", false},         {u"dir\\a.TXT", u"*.txt", true}, {u"dir\\a.txt", u"dir\\?.txt", true},
      {u"dir\\ab.txt", u"dir\\?.txt", false}, {u"name.", u"name", true},
  };
  for (const Case& c : cases) EXPECT_EQ(NameMatchesMask(c.name, c.mask), c.match) << U8(c.name) << " ~ " << U8(c.mask);
}

// An entry is turned away when it has one of these four bits and the search lacks it: folder 0x10
// against 0x20 fails, while 0x0E against 0x0E passes. Other bits are ignored, so 0x21 and the Unix
// mode in the upper half of 0x81A40000 pass even a search of 0.
TEST(NameMatchesMaskTest, AttributesOnlyLookAtHiddenSystemVolumeAndFolder) {
  struct Case {
    uint32_t attr;
    int32_t search;
    bool match;
  } cases[] = {
      {0x10, 0x28BF, true}, {0x10, 0x20, false}, {0x02, 0x01, false}, {0x21, 0x00, true},
      {0x81A40000u, 0x00, true}, {0x0E, 0x0E, true}, {0x08, 0x06, false},
  };
  for (const Case& c : cases) EXPECT_EQ(AttributesMatch(c.attr, c.search), c.match) << c.attr << " / " << c.search;
}

TEST_F(ProcessItemsTest, SearchRecordsAgreeWithZipfile) {
  Sh("cd src && zip -qr -6 ../t.zip .");
  const auto theirs = kwtest::RunPython(
      "import sys,zipfile\n"
      "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
      "  print('%s %d %d %08x %d' % (i.filename, i.file_size, i.compress_size, i.CRC, i.external_attr))\n",
      {P("t.zip")});
  ASSERT_EQ(theirs.exitCode, 0);
  TZipArchiver arc;
  Open(arc, P("t.zip"));
  std::string ours;
  TZAArchiveItem F;
  for (bool found = arc.FindFirst(u"*", F, 0x28BF, u""); found; found = arc.FindNext(F)) {
    // The name is taken from the directory record because it still has its forward slashes and a
    // folder's final slash, which is the form zipfile prints.
    const std::u16string& stored = arc.DirManager()->CDir->GetItem(F.Handle.ItemNo).Name;
    char line[128];
    // This has to follow the Python format above field by field, since the two texts are compared
    // as a whole and in entry order.
    std::snprintf(line, sizeof line, " %lld %lld %08x %u\n", static_cast<long long>(F.UncompressedSize),
                  static_cast<long long>(F.CompressedSize), F.CRC, F.ExternalFileAttributes);
    ours += U8(stored) + line;
    // The search splits a name into a path with backslashes and a last part, and drops the final
    // slash of a folder. The entry "dir/sub/" arrives as "dir\" and "sub", so the stored name
    // loses its slash before the comparison.
    std::u16string joined = F.StoredPath + F.FileName;
    for (char16_t& c : joined)
      if (c == u'\\') c = u'/';
    EXPECT_EQ(U8(joined), U8(stored.back() == u'/' ? stored.substr(0, stored.size() - 1) : stored));
  }
  EXPECT_EQ(ours, theirs.output);

  // An exact name is found once; a mask with an exclusion leaves the excluded folder out.
  ASSERT_TRUE(arc.FindFirst(u"dir\\b.txt", F, 0x28BF, u""));
  EXPECT_EQ(U8(F.FileName), "b.txt");
  EXPECT_EQ(U8(F.StoredPath), "dir\\");
  EXPECT_FALSE(arc.FindNext(F));
  std::vector<std::string> texts;
  // The exclusion reaches below its folder: dir\sub\c.txt is left out along with dir\b.txt.
  for (bool found = arc.FindFirst(u"*.txt", F, 0x28BF, u"dir\\*"); found; found = arc.FindNext(F))
    texts.push_back(U8(F.StoredPath + F.FileName));
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"a.txt", "empty.txt"}));
  // A search without the folder bit passes over folder entries.
  int files = 0;
  // 0x27 lacks the folder bit 0x10, and the count must equal FileCount, which therefore leaves
  // folder entries out as well.
  for (bool found = arc.FindFirst(u"*", F, 0x27, u""); found; found = arc.FindNext(F)) ++files;
  EXPECT_EQ(files, arc.FileCount());
}

TEST_F(ProcessItemsTest, ArchivesOfFourWritersExtractToTheTreeUnzipGives) {
  Sh("cd src && zip -qr -6 ../zip.zip .");
  Sh("cd src && 7zz a -bd -tzip ../7z.zip . ");
  Sh("cd src && bsdtar --format zip -cf ../bsdtar.zip .");
  Hostile("mixed", "python.zip");
  for (const std::string archive : {"zip.zip", "7z.zip", "bsdtar.zip", "python.zip"}) {
    SCOPED_TRACE(archive);
    Sh("mkdir -p theirs-" + archive + " && unzip -q -o " + archive + " -d theirs-" + archive);
    // The target folder does not exist yet, so the extraction has to make it along with the tree
    // below it.
    EXPECT_TRUE(Extract(archive, P("ours-" + archive)).empty());
    EXPECT_EQ(Tree(P("ours-" + archive)), Tree(P("theirs-" + archive)));
  }
  // The file times are the entries' DOS times (local time), as zipfile reads them.
  struct stat ours {};
  ASSERT_EQ(::stat(P("ours-zip.zip/dir/b.txt").c_str(), &ours), 0);
  // The expected time comes from the archive and not from the source file, because a DOS time
  // holds even seconds only and may be a second off. The final -1 leaves it to mktime to work out
  // daylight saving.
  const auto dos = kwtest::RunPython(
      "import sys,time,zipfile\n"
      "print(int(time.mktime(zipfile.ZipFile(sys.argv[1]).getinfo('dir/b.txt').date_time + (0, 0, -1))))\n",
      {P("zip.zip")});
  EXPECT_EQ(std::to_string(ours.st_mtime), kwtest::Trimmed(dos.output));
}

TEST_F(ProcessItemsTest, EncryptedArchivesExtractAsZipAnd7zzGiveThem) {
  Sh("cd src && zip -qr -P 'pass word' ../trad.zip .");
  Sh("cd src && 7zz a -bd -tzip -mem=AES256 '-ppass word' ../aes.zip .");
  Sh("mkdir theirs-trad && unzip -q -P 'pass word' trad.zip -d theirs-trad");
  Sh("7zz x -bd '-ppass word' -otheirs-aes aes.zip");
  for (const std::string kind : {"trad", "aes"}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(Extract(kind + ".zip", P("ours-" + kind), [](TZipArchiver& a) { a.SetPassword("pass word"); }).empty());
    EXPECT_EQ(Tree(P("ours-" + kind)), Tree(P("theirs-" + kind)));
    // A wrong password that the handler answers by skipping writes none of the files and
    // reports nothing (a skipped entry is no failure); folders still come.
    const std::string wrongPassword =
        kind == "trad" ? kwzip::RefusedTraditionalPassword(P("trad.zip")) : kwzip::RefusedAesPassword(P("aes.zip"));
    // The wrong password comes from a helper for each kind, because the quick check can be passed
    // by chance: the traditional header verifies as little as one byte, AES two. A password that
    // got through would fail later, on the data, and not reach the handler as a refusal.
    ASSERT_FALSE(wrongPassword.empty());
    int asked = 0;
    const auto wrong = Extract(kind + ".zip", P("wrong-" + kind), [&](TZipArchiver& a) {
      a.SetPassword(wrongPassword);
      // The counter is raised before it is compared, so skip is always set and asked ends up as
      // the number of questions.
      a.OnPassword = [&](TZABaseArchiver*, const std::u16string&, std::string&, bool& skip) { skip = ++asked > 0; };
    });
    EXPECT_TRUE(wrong.empty());
    // Four of the five files have content. The empty one may be stored without encryption, so it
    // is not counted on.
    EXPECT_GE(asked, 4);
    for (const auto& [name, content] : Tree(P("wrong-" + kind))) EXPECT_EQ(content, "<dir>") << name;
    // Without a password and without a handler each encrypted entry fails with 67.
    const auto none = Extract(kind + ".zip", P("none-" + kind));
    EXPECT_GE(none.size(), 4u);
    for (const Failure& f : none) EXPECT_EQ(f.code, 67) << f;
    for (const auto& [name, content] : Tree(P("none-" + kind))) EXPECT_NE(content, "bravo") << name;
  }
}

TEST_F(ProcessItemsTest, NamesThatLeaveTheTargetFailAloneAndBenignOnesComeOut) {
  Hostile("names", "names.zip");
  fs::create_directories(P("base"));
  // The snapshot is taken once the target folder exists, so the folder itself is on both sides.
  // Whatever lies below it is removed from the second snapshot before the two are compared.
  const auto before = kwtest::Snapshot(dir_);
  const auto failures = Extract("names.zip", P("base"));
  EXPECT_EQ(failures, HostileNameFailures());
  auto after = kwtest::Snapshot(dir_);
  for (auto it = after.begin(); it != after.end();)
    it = it->first.rfind(P("base/"), 0) == 0 ? after.erase(it) : std::next(it);
  EXPECT_EQ(after, before) << "nothing appeared or changed outside the target";
  const auto tree = Tree(P("base"));
  // Each entry's data quotes its stored name, so the content tells which entry a file came from.
  // The entry a/../fine.txt climbs no higher than the target, and is therefore folded to fine.txt
  // and written.
  EXPECT_EQ(tree.at("good.txt"), "content of good.txt");
  EXPECT_EQ(tree.at("fine.txt"), "content of a/../fine.txt");
  EXPECT_EQ(tree.at("ok/inner.txt"), "content of ok/inner.txt");
  // A leading separator is taken off, as unzip does.
  EXPECT_EQ(tree.at("abs.txt"), "content of /abs.txt");
}

TEST_F(ProcessItemsTest, EveryEntryOfAHostileArchiveIsLoadedAndEachBadNameFailsAlone) {
  Hostile("names", "names.zip");
  // What the outside readers see: nine entries, whole data (zipfile cuts a name at its NUL).
  ASSERT_EQ(kwtest::Run("unzip -tq " + Quote(P("names.zip"))).exitCode, 0);
  const auto theirs = kwtest::RunPython(
      "import sys,zipfile\nfor i in zipfile.ZipFile(sys.argv[1]).infolist(): print(repr(i.filename))\n",
      {P("names.zip")});
  ASSERT_EQ(theirs.exitCode, 0);
  // The same archive without its central directory goes through the rebuild from local headers.
  const auto cut = kwtest::RunPython(
      "import sys,zipfile\nd=open(sys.argv[1],'rb').read()\n"
      "open(sys.argv[2],'wb').write(d[:zipfile.ZipFile(sys.argv[1]).start_dir])\n",
      {P("names.zip"), P("nodir.zip")});
  ASSERT_EQ(cut.exitCode, 0);
  for (const std::string archive : {"names.zip", "nodir.zip"}) {
    SCOPED_TRACE(archive);
    TZipArchiver arc;
    std::vector<Failure> tested;
    // The handler leaves the action as it found it. The comparison with all four names below shows
    // that the loop then goes on to the next entry.
    arc.OnProcessFileFailure = [&](TZABaseArchiver*, const std::u16string& n, TZAProcessOperation, int32_t code,
                                   int32_t, const std::u16string&, TZAAction&) { tested.push_back({code, U8(n)}); };
    Open(arc, P(archive));
    ASSERT_EQ(arc.DirManager()->Rebuilt, archive == "nodir.zip");
    std::string ours;
    for (int i = 0; i < arc.DirManager()->CDir->Count(); ++i) {
      const std::string name = U8(arc.DirManager()->CDir->GetItem(i).Name);
      // The name is cut at the NUL because zipfile cuts it there and a command line argument
      // cannot carry one. Passing it through Python's repr gives control characters and
      // backslashes the same escapes as in the list from zipfile.
      const auto escaped = kwtest::RunPython("import sys\nprint(repr(sys.argv[1]))\n", {name.substr(0, name.find('\0'))});
      ours += escaped.output;
    }
    EXPECT_EQ(ours, theirs.output);
    // Testing reports exactly the names extraction refuses; the data of all of them is sound.
    arc.FileMasks() = {u"*"};
    arc.TestFiles();
    EXPECT_EQ(tested, HostileNameFailures());
    arc.CloseArchive();
    const auto failures = Extract(archive, P("base-" + archive));
    EXPECT_EQ(failures, HostileNameFailures());
    // Nine entries less the four refused leave five files, and the folders ok and link bring the
    // tree to seven.
    EXPECT_EQ(Tree(P("base-" + archive)).size(), 7u) << "good, fine, ok/, ok/inner, abs, link/, link/x";
  }
}

TEST_F(ProcessItemsTest, HandlerNamesWithControlCharactersFailAndDriveNamesGoThroughTheMap) {
  Sh("cd src && zip -q ../t.zip a.txt dir/b.txt empty.txt");
  fs::create_directories(P("base"));
  std::map<std::u16string, std::u16string> rename = {
      {u"a.txt", u"tab\there.txt"},
      {u"dir\\b.txt", u"C:\\abs\\b.txt"},
      {u"empty.txt", u"Q:\\unmapped\\e.txt"},
  };
  const auto failures = Extract("t.zip", P("base"), [&](TZipArchiver& a) {
    a.OnExtractFile = [&](TZABaseArchiver*, std::u16string& name, uint32_t&, const std::string&) {
      // The handler changes the target name in place. The at() call throws for a name missing from
      // the map, so the map must cover every entry in the archive.
      name = rename.at(name);
    };
  });
  ASSERT_EQ(failures.size(), 2u);
  // The failure carries the entry's own name and not the one the handler gave it.
  EXPECT_EQ(failures[0], (Failure{19, "a.txt"}));
  // The unmapped drive fails when its folder is made.
  EXPECT_EQ(failures[1], (Failure{20, "empty.txt"}));
  // A drive path from the handler is honoured and lands in the folder mapped to C:, outside the
  // base. An archive's own names get no such freedom.
  EXPECT_EQ(kwtest::ReadFile(root_.DriveC() + "/abs/b.txt"), "bravo");
  EXPECT_TRUE(Tree(P("base")).empty());
  std::u16string nul = u"n";
  nul += u'\0';
  nul += u"b.txt";
  rename = {{u"a.txt", nul}, {u"dir\\b.txt", u"ok.txt"}, {u"empty.txt", u"sub\\\x7f.txt"}};
  const auto second = Extract("t.zip", P("base"), [&](TZipArchiver& a) {
    a.OnExtractFile = [&](TZABaseArchiver*, std::u16string& name, uint32_t&, const std::string&) {
      name = rename.at(name);
    };
  });
  EXPECT_EQ(second.size(), 2u);
  // The name with 0x7F is refused before any folder is made for it: sub does not appear in the
  // tree.
  EXPECT_EQ(Tree(P("base")), (std::map<std::string, std::string>{{"ok.txt", "bravo"}}));
}

TEST_F(ProcessItemsTest, PlantedLinksAndFifosAreNeverFollowedOrOpened) {
  Sh("cd src && zip -qr ../t.zip a.txt dir");
  fs::create_directories(P("base"));
  fs::create_directories(P("outside"));
  kwtest::WriteFile(P("outside/victim"), "keep");
  // A folder link out of the target, a file link at a target name, a FIFO at another.
  fs::create_symlink(P("outside"), P("base/dir"));
  fs::create_symlink(P("outside/victim"), P("base/a.txt"));
  const auto failures = Extract("t.zip", P("base"));
  // The entries below dir would have gone through the link into this folder, so it must still hold
  // its single file with the old bytes.
  EXPECT_EQ(Tree(P("outside")), (std::map<std::string, std::string>{{"victim", "keep"}}));
  ASSERT_FALSE(failures.empty());
  // These are the entries below dir. The file a.txt is no failure, since the link at its name is
  // simply replaced.
  for (const Failure& f : failures) EXPECT_TRUE(f.code == 20 || f.code == 19) << f;
  EXPECT_EQ(Tree(P("base")).at("a.txt"), std::string(3000, 'a')) << "the link was replaced, not written through";

  fs::remove(P("base/dir"));
  fs::create_directories(P("base/dir/sub"));
  // Opening a FIFO for writing blocks until a reader comes, so an extraction that opened this one
  // would hang here. It has to be replaced by a regular file.
  ASSERT_EQ(::mkfifo(P("base/dir/b.txt").c_str(), 0644), 0);
  // A link inside the target is followed: it stays beneath it.
  fs::create_directories(P("base/real"));
  // The real folder made just above gives up its name to the link. The target "../real" is
  // resolved from base/dir and so leads to base/real.
  fs::remove_all(P("base/dir/sub"));
  fs::create_symlink("../real", P("base/dir/sub"));
  EXPECT_TRUE(Extract("t.zip", P("base")).empty());
  EXPECT_EQ(Tree(P("base")).at("dir/b.txt"), "bravo");
  EXPECT_EQ(Tree(P("base")).at("real/c.txt"), std::string(500, 'c'));
}

TEST_F(ProcessItemsTest, ShortRelativeTargetFoldersAreMadeBelowTheCurrentFolder) {
  Sh("cd src && zip -qr ../t.zip a.txt dir");
  Sh("mkdir theirs && unzip -q t.zip -d theirs");
  const fs::path before = fs::current_path();
  // The current folder belongs to the whole process. The results are therefore only collected
  // while it is changed, and judged after it has been put back, so that no check runs in the wrong
  // folder.
  fs::current_path(dir_);
  std::map<std::string, std::vector<Failure>> failures;
  for (const std::string base : {"out", "o", "ab\\", "x\\y"}) {
    // The base goes in through the setup as a relative Windows path. The four forms cover a plain
    // name, a single letter, a trailing separator and two levels that both have to be made.
    failures[base] = Extract("t.zip", "", [&](TZipArchiver& a) { a.SetBaseDir(W(base)); });
  }
  fs::current_path(before);
  for (const auto& [base, list] : failures) EXPECT_TRUE(list.empty()) << base << ": " << list.size();
  for (const char* folder : {"out", "o", "ab", "x/y"}) EXPECT_EQ(Tree(P(folder)), Tree(P("theirs"))) << folder;
}

// Makes this process's file systems look like ones without unnamed files (O_TMPFILE fails with
// EOPNOTSUPP, as on file systems that lack it). For a forked child only: it cannot be undone.
bool RefuseUnnamedFiles() {
  // The filter loads the system call number and, unless it is openat, jumps three steps ahead to
  // the final "allow". For openat it loads the flags and tests the O_TMPFILE bit. O_TMPFILE
  // contains O_DIRECTORY, which has to be masked out, or ordinary folder opens would be refused
  // too. Only openat is looked at, so the refusal takes effect only for unnamed files made through
  // that call.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 0, 1),  // its own bit
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // The order matters: without no_new_privs the kernel refuses a filter from an unprivileged
  // process.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// An extraction killed (SIGKILL) in the middle of writing a big entry leaves nothing of that
// file: it had no name yet. Where the file system cannot make unnamed files, the file is
// written under a temporary name; then too nothing is ever under the final name, and a later
// extraction goes through beside the leftover.
TEST_F(ProcessItemsTest, AnExtractionKilledWhileWritingLeavesNothingOfTheFile) {
  // big.bin is long enough to report progress while it is being written.
  const auto made = kwtest::RunPython(
      "import random,sys,zipfile\n"
      "r=random.Random(5)\n"
      "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n"
      "  z.writestr('small.txt',b'small')\n"
      "  z.writestr('big.bin',r.randbytes(6000000))\n",
      {P("big.zip")});
  ASSERT_EQ(made.exitCode, 0);
  Sh("mkdir theirs && unzip -q big.zip -d theirs");
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed files" : "no unnamed files");
    const std::string base = P(unnamed ? "base" : "named");
    fs::create_directories(base);
    auto names = [&] {
      std::vector<std::string> found;
      for (const auto& e : fs::directory_iterator(base)) found.push_back(e.path().filename().string());
      std::sort(found.begin(), found.end());
      return found;
    };
    // The work runs in a child because both the kill and the filter are final for a process. A
    // return of 3 means that the filter could not be installed, and -1 stands for a death by
    // signal.
    const int status = kwtest::RunInChild(false, [&] {
      if (!unnamed && !RefuseUnnamedFiles()) return 3;
      TZipArchiver arc;
      arc.OnFileProgress = [](TZABaseArchiver*, const std::u16string& name, double progress, TZAProcessOperation,
                              TZAProgressPhase phase, bool&) {
        // The bounds on progress place the kill in the middle of the data, after some of big.bin
        // has been processed and before it is complete. By then small.txt, which comes earlier in
        // the archive, is finished.
        if (name == u"big.bin" && phase == ppProcess && progress > 0 && progress < 100) ::raise(SIGKILL);
      };
      Open(arc, P("big.zip"));
      arc.SetBaseDir(Win(base));
      arc.FileMasks() = {u"*"};
      arc.ExtractFiles();
      return 0;
    });
    EXPECT_EQ(status, -1) << "the child was killed while writing";
    const auto killed = names();
    EXPECT_EQ(std::count(killed.begin(), killed.end(), "big.bin"), 0) << "nothing under the final name";
    if (unnamed) {
      EXPECT_EQ(killed, std::vector<std::string>{"small.txt"}) << "no temporary file left";
    } else {
      // The list is sorted, so the leftover, whose name begins with "big.bin", comes before
      // small.txt.
      ASSERT_EQ(killed.size(), 2u);
      EXPECT_EQ(killed[0].rfind("big.bin.~kz", 0), 0u) << killed[0];
    }
    // The next extraction goes through (the file system as it was for the killed one).
    const int again = kwtest::RunInChild(false, [&] {
      if (!unnamed && !RefuseUnnamedFiles()) return 3;
      TZipArchiver arc;
      int failures = 0;
      arc.OnProcessFileFailure = [&](TZABaseArchiver*, const std::u16string&, TZAProcessOperation, int32_t, int32_t,
                                     const std::u16string&, TZAAction&) { ++failures; };
      Open(arc, P("big.zip"));
      arc.SetBaseDir(Win(base));
      arc.FileMasks() = {u"*"};
      arc.ExtractFiles();
      return failures;
    });
    EXPECT_EQ(again, 0);
    EXPECT_EQ(kwtest::ReadFile(base + "/big.bin"), kwtest::ReadFile(P("theirs/big.bin")));
    EXPECT_EQ(kwtest::ReadFile(base + "/small.txt"), "small");
    // The expected list is what the killed run left plus the finished file. A temporary name from
    // the first run stays where it is, and the second run must not add another.
    std::vector<std::string> expected = killed;
    expected.push_back("big.bin");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(), expected) << "no new leftover";
  }
}

TEST_F(ProcessItemsTest, ABombStopsAtItsDeclaredSizeAndLeavesNothing) {
  Hostile("bomb", "bomb.zip");
  fs::create_directories(P("base"));
  // Only the oversized entry fails, with code 8. The entry after.txt still comes out, so the loop
  // goes on past the failure.
  EXPECT_EQ(Extract("bomb.zip", P("base")), (std::vector<Failure>{{8, "bomb.bin"}}));
  EXPECT_EQ(Tree(P("base")), (std::map<std::string, std::string>{{"after.txt", "after"}, {"good.txt", "good"}}));

  // Into a stream: never a byte beyond the 1,000 declared.
  class Counting : public TMemoryStream {
   public:
    int64_t Write(const void* b, int64_t n) override {
      // The furthest end position is noted before the data is passed on, so an attempt to write
      // past the limit would be seen. With 900 bytes already written, a block of 200 would record
      // 1100.
      most = std::max(most, Position() + n);
      return TMemoryStream::Write(b, n);
    }
    int64_t most = 0;
  } sink;
  TZipArchiver arc;
  Open(arc, P("bomb.zip"));
  EXPECT_EQ(CodeOf([&] { arc.ExtractToStream(u"bomb.bin", &sink); }), 8);
  EXPECT_LE(sink.most, 1000);
}

TEST_F(ProcessItemsTest, DamagedEntriesFailAndKeepTheOldTargetUnlessCorruptedFilesAreWanted) {
  Hostile("badcrc", "badcrc.zip");
  Sh("zip -q -P pw enc.zip src/a.txt");
  Hostile("shortenc", "short.zip", "enc.zip");
  fs::create_directories(P("base"));
  kwtest::WriteFile(P("base/bad.txt"), "old version");
  // The old bad.txt survives, which means that new data takes over the final name only after its
  // CRC has been checked.
  EXPECT_EQ(Extract("badcrc.zip", P("base")), (std::vector<Failure>{{8, "bad.txt"}}));
  EXPECT_EQ(Tree(P("base")),
            (std::map<std::string, std::string>{{"bad.txt", "old version"}, {"good.txt", "good"}}));
  fs::remove(P("base/bad.txt"));
  EXPECT_EQ(Extract("badcrc.zip", P("base")), (std::vector<Failure>{{8, "bad.txt"}}));
  EXPECT_FALSE(fs::exists(P("base/bad.txt")));
  // With this option the mismatch is not reported at all, and the file is kept with the data as it
  // was read.
  EXPECT_TRUE(Extract("badcrc.zip", P("base"), [](TZipArchiver& a) { a.SetExtractCorruptedFiles(true); }).empty());
  EXPECT_EQ(kwtest::ReadFile(P("base/bad.txt")), "this text is checked against a wrong CRC");
  // A packed size below the traditional header fails; nothing of it is written.
  EXPECT_EQ(Extract("short.zip", P("short"), [](TZipArchiver& a) { a.SetPassword("pw"); }),
            (std::vector<Failure>{{8, "src\\a.txt"}}));
  EXPECT_FALSE(fs::exists(P("short/src/a.txt")));
}

TEST_F(ProcessItemsTest, OverwriteRulesAndReadOnlyTargets) {
  Sh("cd src && zip -qr ../t.zip .");
  fs::create_directories(P("base"));
  EXPECT_TRUE(Extract("t.zip", P("base")).empty());
  TZipArchiver arc;
  Open(arc, P("t.zip"));
  arc.SetBaseDir(Win(P("base")));
  arc.FileMasks() = {u"*"};
  // The same DOS time as the entry: not newer, so skipped and counted.
  arc.Options().OverwriteMode = omIfNewer;
  kwtest::WriteFile(P("base/dir/b.txt"), "local");
  struct stat st {};
  // The time that the extraction gave a.txt is read before that file is overwritten, and then put
  // on both changed files. Otherwise the writes would leave them with the current time, and the
  // comparison would no longer be between equal times.
  ASSERT_EQ(::stat(P("base/a.txt").c_str(), &st), 0);
  const timespec times[2] = {st.st_mtim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, P("base/dir/b.txt").c_str(), times, 0), 0);
  kwtest::WriteFile(P("base/a.txt"), "changed");
  ASSERT_EQ(::utimensat(AT_FDCWD, P("base/a.txt").c_str(), times, 0), 0);
  arc.ExtractFiles();
  // All five files are skipped because of their time; folder entries do not add to the count.
  EXPECT_EQ(arc.TimeSkippedCount(), 5);
  EXPECT_EQ(kwtest::ReadFile(P("base/dir/b.txt")), "local");
  // omNever leaves every existing file; omAlways replaces a read-only one unless told not to.
  arc.Options().OverwriteMode = omNever;
  arc.ExtractFiles();
  EXPECT_EQ(kwtest::ReadFile(P("base/a.txt")), "changed");
  ASSERT_EQ(::chmod(P("base/a.txt").c_str(), 0444), 0);
  arc.Options().OverwriteMode = omAlways;
  // The two files now part ways: a.txt is read-only and stays as it is, while the writable
  // dir/b.txt is replaced in the same run.
  arc.Options().ReplaceReadOnly = false;
  arc.ExtractFiles();
  EXPECT_EQ(kwtest::ReadFile(P("base/a.txt")), "changed");
  EXPECT_EQ(kwtest::ReadFile(P("base/dir/b.txt")), "bravo");
  arc.Options().ReplaceReadOnly = true;
  arc.ExtractFiles();
  EXPECT_EQ(kwtest::ReadFile(P("base/a.txt")), std::string(3000, 'a'));
}

// The read-only bit of an existing target is the one of its name beneath the held folder: with
// the target's folder swapped for a link to a folder whose file of that name is read-only, in a
// tight loop, each run either replaces the folder's own file or fails; none leaves it for the
// other file's bit.
TEST_F(ProcessItemsTest, ReadOnlyBitIsReadBeneathTheHeldFolder) {
  fs::create_directories(P("src2/dest"));
  kwtest::WriteFile(P("src2/dest/x.txt"), "new");
  Sh("cd src2 && zip -q ../ro.zip dest/x.txt");
  const std::string outside = root_.Path() + "/outside";
  fs::create_directories(outside);
  kwtest::WriteFile(outside + "/x.txt", "outside");
  ASSERT_EQ(::chmod((outside + "/x.txt").c_str(), 0444), 0);
  fs::create_directories(P("base/dest"));
  fs::create_directory_symlink(outside, P("base/link"));
  // This descriptor goes on naming the original folder whichever folder the path leads to at the
  // moment. All setup and inspection in the rounds goes through it, not through the path.
  const int real = ::open(P("base/dest").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(real, 0);
  auto content = [&] {
    const int fd = ::openat(real, "x.txt", O_RDONLY | O_CLOEXEC);
    std::string bytes(16, '\0');
    const ssize_t n = fd < 0 ? -1 : ::read(fd, bytes.data(), bytes.size());
    if (fd >= 0) ::close(fd);
    return n < 0 ? std::string("<none>") : bytes.substr(0, static_cast<size_t>(n));
  };
  int replaced = 0, failed = 0, left = 0;
  {
    // The swapper lives in a block of its own, so it is gone before the descriptor is closed and
    // the results are judged.
    kwtest::FolderSwapper swapper(P("base/dest"), P("base/link"));
    for (int round = 0; round < 300; ++round) {
      // The folder's own file, writable, with its old bytes.
      ::unlinkat(real, "x.txt", 0);
      // The file is created anew in each round with mode 0644, so its own bit never justifies
      // leaving it alone.
      const int fd = ::openat(real, "x.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "old", 3), 3);
      ::close(fd);
      const auto failures = Extract("ro.zip", P("base"), [](TZipArchiver& a) {
        a.Options().OverwriteMode = omAlways;
        a.Options().ReplaceReadOnly = false;
      });
      const std::string now = content();
      // A run may replace the file or report a failure. Old content without a failure means a
      // silent skip, which the folder's own writable file gives no reason for; it would show that
      // the read-only bit came from the file in the other folder.
      if (now == "new")
        ++replaced;
      else if (!failures.empty())
        ++failed;
      else
        ++left;
    }
  }
  ::close(real);
  EXPECT_EQ(left, 0) << replaced << " replaced, " << failed << " failed";
  // Without this check the test would also pass if every single round had failed.
  EXPECT_GT(replaced, 0);
  EXPECT_EQ(kwtest::ReadFile(outside + "/x.txt"), "outside");
  EXPECT_EQ(fs::status(outside + "/x.txt").permissions() & fs::perms::all, fs::perms(0444));
}

TEST_F(ProcessItemsTest, FolderEntriesAndCreateDirs) {
  Sh("cd src && zip -qr ../t.zip emptydir dir");
  EXPECT_TRUE(Extract("t.zip", P("on")).empty());
  EXPECT_EQ(Tree(P("on")).at("emptydir"), "<dir>");
  EXPECT_EQ(Tree(P("on")).at("dir/sub/c.txt"), std::string(500, 'c'));
  fs::create_directories(P("off"));
  // With CreateDirs off the folder part of each name is dropped and the files land side by side in
  // the base. The empty folder leaves no trace.
  EXPECT_TRUE(Extract("t.zip", P("off"), [](TZipArchiver& a) { a.Options().CreateDirs = false; }).empty());
  EXPECT_EQ(Tree(P("off")), (std::map<std::string, std::string>{
                                {"README", "no extension"}, {"b.txt", "bravo"}, {"c.txt", std::string(500, 'c')}}));
}

TEST_F(ProcessItemsTest, CancelThroughFileProgressStopsTheLoopAndLeavesNoPartialFile) {
  kwtest::WriteFile(P("src/big.bin"), std::string(5'000'000, 'x'));
  Sh("cd src && zip -q -0 ../t.zip a.txt big.bin dir/b.txt");
  std::vector<std::string> ends;
  Extract("t.zip", P("mid"), [&](TZipArchiver& a) {
    a.OnFileProgress = [&](TZABaseArchiver*, const std::u16string& name, double progress, TZAProcessOperation,
                           TZAProgressPhase phase, bool& cancel) {
      if (phase == ppEnd) ends.push_back(U8(name));
      if (name == u"big.bin" && phase == ppProcess && progress > 10) cancel = true;
    };
  });
  EXPECT_EQ(Tree(P("mid")), (std::map<std::string, std::string>{{"a.txt", std::string(3000, 'a')}}));
  // The cancelled entry still gets its ppEnd call, while the entry after it gets none.
  EXPECT_EQ(ends, (std::vector<std::string>{"a.txt", "big.bin"}));

  // A cancel at the end of an entry keeps that entry and stops before the next.
  bool overallEnd = false;
  Extract("t.zip", P("end"), [&](TZipArchiver& a) {
    a.OnFileProgress = [](TZABaseArchiver*, const std::u16string& name, double, TZAProcessOperation,
                          TZAProgressPhase phase, bool& cancel) {
      if (name == u"big.bin" && phase == ppEnd) cancel = true;
    };
    a.OnOverallProgress = [&](TZABaseArchiver*, double, TZAProcessOperation, TZAProgressPhase phase, bool&) {
      overallEnd = overallEnd || phase == ppEnd;
    };
  });
  // The overall progress reports its end even when the loop was stopped early.
  EXPECT_TRUE(overallEnd);
  const auto tree = Tree(P("end"));
  EXPECT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree.count("big.bin"), 1u);
}

TEST_F(ProcessItemsTest, RetryAbortAndTheOneEntryOfAnExactName) {
  Hostile("badcrc", "badcrc.zip");
  int tries = 0;
  Extract("badcrc.zip", P("retry"), [&](TZipArchiver& a) {
    a.OnProcessFileFailure = [&](TZABaseArchiver*, const std::u16string&, TZAProcessOperation, int32_t, int32_t,
                                 const std::u16string&, TZAAction& action) {
      // The first two calls ask for another try and the third gives up, so the single damaged
      // entry is processed three times.
      action = ++tries < 3 ? fxaRetry : fxaIgnore;
    };
  });
  EXPECT_EQ(tries, 3);

  Sh("cd src && zip -qr ../t.zip dir a.txt");
  Extract("t.zip", P("abort"), [&](TZipArchiver& a) {
    a.OnConfirmProcessFile = [](TZABaseArchiver*, const std::u16string& name, TZAProcessOperation, bool& confirm) {
      // An entry that is not confirmed is passed over and the loop goes on: a.txt, which was added
      // after the folder, still comes out.
      confirm = name != u"dir\\b.txt";
    };
  });
  EXPECT_FALSE(fs::exists(P("abort/dir/b.txt")));
  EXPECT_TRUE(fs::exists(P("abort/a.txt")));

  TZipArchiver arc;
  Open(arc, P("t.zip"));
  arc.SetBaseDir(Win(P("exact")));
  arc.Options().Recurse = false;
  arc.ExtractFiles(u"dir\\b.txt", 0x28BF, u"");
  EXPECT_EQ(Tree(P("exact")), (std::map<std::string, std::string>{{"dir", "<dir>"}, {"dir/b.txt", "bravo"}}));
  // The folder dir was made for the file's sake and does not count as a processed file.
  EXPECT_EQ(arc.ProcessedFileCount(), 1);
}

TEST_F(ProcessItemsTest, AFailingDeleteStepMovesOnToTheNextEntry) {
  Sh("cd src && zip -qr ../t.zip .");
  TZipArchiver arc;
  Open(arc, P("t.zip"));
  // The index is checked before the transaction: 99 is out of range and gives 21, while the valid
  // 0 gets as far as the missing transaction and gives 22.
  EXPECT_EQ(CodeOf([&] { arc.RemoveEntry(99); }), 21);
  EXPECT_EQ(CodeOf([&] { arc.RemoveEntry(0); }), 22);
  // Outside a transaction every delete step fails; ignored, each entry is met once.
  arc.FileMasks() = {u"*"};
  arc.TagEntries();
  std::vector<Failure> failures;
  arc.OnProcessFileFailure = [&](TZABaseArchiver*, const std::u16string& n, TZAProcessOperation, int32_t code,
                                 int32_t, const std::u16string&, TZAAction&) { failures.push_back({code, U8(n)}); };
  arc.ProcessItems(poDelete, -1);
  const int count = arc.DirManager()->CDir->Count();
  // One failure per entry shows both that a failing step does not end the loop and that it does
  // not meet the same entry twice.
  ASSERT_EQ(static_cast<int>(failures.size()), count);
  for (const Failure& f : failures) EXPECT_EQ(f.code, 22) << f;
}

TEST_F(ProcessItemsTest, ReadingOperationsOnOneEntry) {
  Sh("cd src && zip -qr ../t.zip . && zip -q -P pw ../p.zip a.txt && 7zz a -bd -tzip -mem=AES256 -ppw ../aes.zip a.txt");
  TZipArchiver arc;
  Open(arc, P("t.zip"));
  std::string text;
  arc.ExtractToString(u"dir/sub/c.txt", text);
  EXPECT_EQ(text, std::string(500, 'c'));
  // Names are found with either kind of slash and in any case.
  arc.ExtractToString(u"DIR\\B.TXT", text);
  EXPECT_EQ(text, "bravo");
  char part[4] = {};
  // The arguments after the buffer are the count and the start position. Three bytes from 2990 lie
  // within the 3000 of the entry, and the zeroed fourth byte of the buffer is left over.
  arc.ExtractToBuffer(u"a.txt", part, 3, 2990);
  EXPECT_EQ(std::string(part, 3), "aaa");
  EXPECT_EQ(CodeOf([&] { arc.ExtractToString(u"missing.txt", text); }), 15);
  // A mask finds the first entry it matches.
  arc.ExtractToString(u"R*", text);
  EXPECT_EQ(text, "no extension");
  arc.CloseArchive();
  EXPECT_EQ(CodeOf([&] { arc.ExtractToString(u"a.txt", text); }), 13);

  for (const char* name : {"p.zip", "aes.zip"}) {
    TZipArchiver enc;
    Open(enc, P(name));
    EXPECT_TRUE(enc.IsFilePasswordValid(u"a.txt", "pw")) << name;
    const std::string wrong = std::string(name) == "p.zip" ? kwzip::RefusedTraditionalPassword(P(name))
                                                           : kwzip::RefusedAesPassword(P(name));
    EXPECT_FALSE(enc.IsFilePasswordValid(u"a.txt", wrong)) << name;
    EXPECT_EQ(enc.Password(), "") << "the password is put back";
  }
  // The validity check needs only a file name; the archive is not opened first.
  TZipArchiver probe;
  probe.SetFileName(Win(P("t.zip")));
  EXPECT_TRUE(probe.IsValidArchiveFile());
  kwtest::WriteFile(P("junk.zip"), std::string(1000, 'j'));
  probe.SetFileName(Win(P("junk.zip")));
  EXPECT_FALSE(probe.IsValidArchiveFile());
  // Testing: a good archive passes, a damaged entry is reported.
  std::vector<Failure> failures;
  Hostile("badcrc", "badcrc.zip");
  probe.OnProcessFileFailure = [&](TZABaseArchiver*, const std::u16string& n, TZAProcessOperation, int32_t code,
                                   int32_t, const std::u16string&, TZAAction&) { failures.push_back({code, U8(n)}); };
  probe.FileMasks() = {u"*"};
  // The masks and the failure handler stay set while one archiver moves from archive to archive,
  // so a single list gathers the failures of both. The intact archive adds nothing to it.
  for (const char* name : {"t.zip", "badcrc.zip"}) {
    Open(probe, P(name));
    probe.TestFiles();
  }
  EXPECT_EQ(failures, (std::vector<Failure>{{8, "bad.txt"}}));
  EXPECT_EQ(CodeOf([&] { probe.SetFileName(Win(P("nothing.zip"))), probe.OpenArchive(ZAModeReadOnly); }), 12);
}

}  // namespace
}  // namespace kw
