// Changing archives whoever wrote them: the archive of each writer gets one file added, one
// entry renamed, one deleted or its comment set through the engine. Every outside reader that
// accepted the archive before accepts it after, python's zipfile extracts the writer's entries
// changed just as asked, the local headers agree with the central records, and the entries the
// commit copied keep their local records (data descriptors included) byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/tools/TestSupport.h"
#include "tests/zip/ZipTestSupport.h"
#include "zip/ZipArchiver.h"

namespace kw {
namespace {

using kwtest::Quote;
using kwzip::Win;

struct Writer {
  const char* name;
  // Run in the folder that holds tree/; writes the archive to "$OUT". Empty: our own.
  const char* command;
};

const Writer kWriters[] = {
    {"zip", "cd tree && zip -qr \"$OUT\" a.txt café.txt dir"},
    {"zip_fz", "cd tree && zip -qr -fz \"$OUT\" a.txt café.txt dir"},
    {"7zz", "cd tree && 7zz a -tzip -bd \"$OUT\" a.txt café.txt dir >/dev/null"},
    {"bsdtar", "cd tree && bsdtar -a -cf \"$OUT\" a.txt café.txt dir"},
    {"python_force_zip64", "\"$PY\" \"$FOREIGN\" make force64 \"$OUT\" tree"},
    {"python_force_zip64_streamed", "\"$PY\" \"$FOREIGN\" make force64-streamed \"$OUT\" tree"},
    {"python_utf8", "\"$PY\" \"$FOREIGN\" make utf8 \"$OUT\" tree"},
    {"ziptool",
     "ziptool -n \"$OUT\" add_file a.txt tree/a.txt 0 0 add_file café.txt tree/café.txt 0 0 "
     "add_file dir/b.bin tree/dir/b.bin 0 0"},
    {"ours", ""},
};

struct Change {
  const char* name;
  std::function<void(TZipArchiver&)> apply;
  // The dump lines the change takes away and adds (python's view, see zip_foreign.py).
  std::string gone, added;
};

// A work folder and the outside readers that judge the archives in it.
class ZipWorkFolder {
 protected:
  ZipWorkFolder() : dir_(root_.Path() + "/work") { std::filesystem::create_directories(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  int Sh(const std::string& command) const {
    return kwtest::Run("cd " + Quote(dir_) + " && (" + command + ") >/dev/null 2>&1").exitCode;
  }
  std::string Out(const std::string& command) const {
    return kwtest::Run("cd " + Quote(dir_) + " && (" + command + ") 2>&1").output;
  }
  std::string Foreign(const std::string& arguments) const {
    return std::string(kwtest::Python()) + " " + Quote(kwtest::TestSourceDir() + "/zip/zip_foreign.py") + " " +
           arguments;
  }

  // The outside readers that accept the archive, each reading every entry's data.
  std::string Readers(const std::string& archive) const {
    const std::string a = Quote(archive);
    std::string out;
    if (Sh("unzip -tq " + a)) out += "unzip ";  // warnings (a name mismatch) count too
    // 7zz reports damaged headers as warnings in its text.
    if (Sh("7zz t " + a) || Out("7zz t " + a).find("Warnings") != std::string::npos) out += "7zz ";
    if (Sh("bsdtar -xOf " + a)) out += "bsdtar ";
    if (Sh(std::string(kwtest::Python()) + " -m zipfile -t " + a)) out += "zipfile ";
    if (Sh("ziptool -c " + a + " get_num_entries 0")) out += "ziptool ";
    return out;  // the readers that refuse it
  }

  kwtest::ScratchRoot root_;
  std::string dir_;
};

class ForeignUpdateTest : public ::testing::TestWithParam<Writer>, public ZipWorkFolder {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ + "/tree/dir");
    std::string text;
    for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + "\n";
    kwtest::WriteFile(dir_ + "/tree/a.txt", text);
    kwtest::WriteFile(dir_ + "/tree/café.txt", "café");
    std::string noise(3000, '\0');
    uint32_t x = 7;
    for (char& c : noise) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 16);
    }
    kwtest::WriteFile(dir_ + "/tree/dir/b.bin", noise);
  }

  void Make(const Writer& w, const std::string& archive) {
    if (!*w.command) {
      TZipArchiver arc;
      arc.SetFileName(Win(archive));
      arc.SetBaseDir(Win(Path("tree")));
      arc.OpenArchive();
      arc.AddFiles(u"*", 0x28BF, u"");
      arc.CloseArchive();
      return;
    }
    const std::string env = "export LC_ALL=C.UTF-8 OUT=" + Quote(archive) + " PY=" + Quote(kwtest::Python()) +
                            " FOREIGN=" + Quote(kwtest::TestSourceDir() + "/zip/zip_foreign.py") + "; ";
    ASSERT_EQ(Sh(env + w.command), 0) << Out(env + w.command);
  }
};

// A dump (entry lines sorted by name, the comment line last) with one line taken out and one
// put in.
std::string Changed(const std::string& dump, const std::string& gone, const std::string& added) {
  std::vector<std::string> entries;
  std::string comment;
  for (size_t at = 0; at < dump.size();) {
    const size_t end = dump.find('\n', at);
    const std::string line = dump.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    at = end == std::string::npos ? dump.size() : end + 1;
    if (line == gone) continue;
    if (line.rfind("comment: ", 0) == 0)
      comment = line;
    else
      entries.push_back(line);
  }
  if (added.rfind("comment: ", 0) == 0)
    comment = added;
  else if (!added.empty())
    entries.push_back(added);
  std::sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
    return a.substr(0, a.find(' ')) < b.substr(0, b.find(' '));
  });
  std::string out;
  for (const std::string& e : entries) out += e;
  return out + comment;
}

TEST_P(ForeignUpdateTest, EveryChangeKeepsTheArchiveWholeForEveryReader) {
  const Writer& w = GetParam();
  const std::string original = Path("original.zip");
  Make(w, original);
  if (HasFatalFailure()) return;
  const std::string refusedBefore = Readers(original);
  const std::string before = Out(Foreign("dump " + Quote(original)));
  ASSERT_NE(before.find("a.txt "), std::string::npos) << before;
  const std::string aLine = before.substr(before.find("a.txt "), before.find('\n', before.find("a.txt ")) -
                                                                      before.find("a.txt ") + 1);
  const std::string bLine = before.substr(before.find("dir/b.bin "),
                                          before.find('\n', before.find("dir/b.bin ")) - before.find("dir/b.bin ") + 1);
  const std::string oldComment = before.substr(before.find("comment: "));
  const std::string added = "five!";

  const std::vector<Change> changes = {
      {"add",
       [&](TZipArchiver& arc) { arc.AddFromBuffer(u"added.txt", added.data(), 5, 0x20, 0); }, "",
       "added.txt 5 5e2617f28c6b18450cc9c52e2ccc82241a4bf35b614e4c7525efce477ba55907\n"},
      {"rename", [](TZipArchiver& arc) { arc.RenameFile(u"a.txt", u"moved/renamed.txt"); }, aLine,
       "moved/renamed.txt " + aLine.substr(6)},
      {"delete", [](TZipArchiver& arc) { arc.DeleteFiles(u"dir/b.bin", 0x28BF, u""); }, bLine, ""},
      {"comment", [](TZipArchiver& arc) { arc.SetComment("set by the test"); }, oldComment,
       "comment: b'set by the test'\n"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(std::string(w.name) + " / " + c.name);
    const std::string changed = Path(std::string(c.name) + ".zip");
    std::filesystem::copy_file(original, changed);
    {
      TZipArchiver arc;
      arc.SetFileName(Win(changed));
      arc.OpenArchive();
      ASSERT_TRUE(arc.Active());
      c.apply(arc);
      arc.CloseArchive();
    }
    EXPECT_EQ(Readers(changed), refusedBefore);
    const std::string expected = Changed(before, c.gone, c.added);
    EXPECT_EQ(Out(Foreign("dump " + Quote(changed))), expected);
    EXPECT_EQ(Sh(Foreign("agree " + Quote(changed))), 0) << Out(Foreign("agree " + Quote(changed)));
    EXPECT_EQ(Sh(Foreign("kept " + Quote(original) + " " + Quote(changed))), 0)
        << Out(Foreign("kept " + Quote(original) + " " + Quote(changed)));
  }
}

// One command of kestrowan-zip on archives in the shapes other writers make.
struct ToolChange {
  const char* name;
  // Shell in the work folder ($PY, $FOREIGN and $KZ, the tool, are set): makes the archive
  // and the files.
  std::string setup;
  const char* command;  // arguments of kestrowan-zip
  int exitCode;
  // What zipfile finds afterwards in the archive (sorted "name=data" lines); nullptr: no
  // archive is there; "?": zipfile cannot read the names (the check says what holds).
  const char* entries;
  const char* check = "";  // shell that must succeed afterwards
  const char* message = "";  // a part of what the tool says on standard error
  const char* archive = "t.zip";
};

const std::string kUnsorted4 = "\"$PY\" \"$FOREIGN\" unsorted t.zip a.txt,b.txt,c.txt,d.txt d.txt,a.txt,c.txt,b.txt";
const std::string kCases = "mkdir s && cd s && echo r > r.txt && echo lower > a.txt && echo upper > A.TXT && "
                      "zip -q ../t.zip r.txt a.txt A.TXT";

const ToolChange kToolChanges[] = {
    // The directory in another order than the data.
    {"unsorted_delete", "\"$PY\" \"$FOREIGN\" unsorted t.zip a.txt,b.txt b.txt,a.txt", "delete t.zip a.txt", 0,
     "b.txt=b.txtb.txtb.txt\n"},
    {"unsorted_rename", "\"$PY\" \"$FOREIGN\" unsorted t.zip a.txt,b.txt b.txt,a.txt", "rename t.zip a.txt c.txt",
     0, "b.txt=b.txtb.txtb.txt\nc.txt=a.txta.txta.txt\n"},
    {"unsorted4_delete", kUnsorted4, "delete t.zip c.txt", 0,
     "a.txt=a.txta.txta.txt\nb.txt=b.txtb.txtb.txt\nd.txt=d.txtd.txtd.txt\n"},
    {"unsorted4_rename", kUnsorted4, "rename t.zip a.txt e.txt", 0,
     "b.txt=b.txtb.txtb.txt\nc.txt=c.txtc.txtc.txt\nd.txt=d.txtd.txtd.txt\ne.txt=a.txta.txta.txt\n"},
    // Names that differ only in case, or not at all.
    {"case_delete", kCases, "delete t.zip r.txt", 0, "A.TXT=upper\n\na.txt=lower\n\n"},
    {"case_rename", kCases, "rename t.zip r.txt x.txt", 0, "A.TXT=upper\n\na.txt=lower\n\nx.txt=r\n\n"},
    {"case_add", kCases + " && echo again > r.txt", "add t.zip s r.txt", 0,
     "A.TXT=upper\n\na.txt=lower\n\nr.txt=again\n\n"},
    {"duplicates_delete",
     "\"$PY\" -W ignore -c \"import zipfile; z = zipfile.ZipFile('t.zip', 'w'); z.writestr('r.txt', 'r'); "
     "z.writestr('d.txt', 'one'); z.writestr('d.txt', 'two'); z.close()\"",
     "delete t.zip r.txt", 0, "d.txt=one\nd.txt=two\n"},
    {"utf8_and_cp437_delete",
     "mkdir s && cd s && echo r > r.txt && printf 437 > \"$(printf 'caf\\202.txt')\" && "
     "zip -q ../t.zip r.txt caf* && cd .. && "
     "\"$PY\" -c \"import zipfile; z = zipfile.ZipFile('t.zip', 'a'); z.writestr('caf\\u00e9.txt', 'utf8'); "
     "z.close()\"",
     "delete t.zip r.txt", 0, "café.txt=437\ncafé.txt=utf8\n"},
    // A name that reads one way from its local header and another from the directory would
    // change with the commit that writes the directory.
    {"flagged_name_not_utf8_headless",
     "\"$PY\" \"$FOREIGN\" headless t.zip && \"$KZ\" list t.zip | cut -f1 | grep -v '^r.txt$' > before.txt",
     "delete t.zip r.txt", 0, "?", "\"$KZ\" list t.zip | cut -f1 | cmp - before.txt"},
    // Names of one add or one rename.
    {"add_names_of_one_case",
     "mkdir s && for f in README readme Makefile makefile; do echo $f > s/$f; done", "add t.zip s '*'", 0,
     "Makefile=Makefile\n\nREADME=README\n\nmakefile=makefile\n\nreadme=readme\n\n"},
    {"rename_exact_name_first",
     "mkdir s && cd s && echo lower > a.txt && echo upper > A.TXT && zip -q ../t.zip a.txt A.TXT",
     "rename t.zip a.txt b.txt", 0, "A.TXT=upper\n\nb.txt=lower\n\n"},
    {"native_names_not_utf8",
     "mkdir s && printf e9 > \"s/$(printf 'caf\\351.txt')\" && printf e8 > \"s/$(printf 'caf\\350.txt')\"",
     "add t.zip s '*'", 0, "cafΘ.txt=e9\ncafΦ.txt=e8\n",
     // bsdtar and 7-Zip give the bytes back; unzip makes two names of them.
     "mkdir b z u && (cd b && bsdtar -xf ../t.zip) && (cd z && 7zz x -bd ../t.zip) && (cd u && unzip -q ../t.zip) && "
     "test \"$(cat \"b/$(printf 'caf\\351.txt')\")\" = e9 && test \"$(cat \"z/$(printf 'caf\\350.txt')\")\" = e8 && "
     "test \"$(ls u | wc -l)\" = 2"},
    {"rename_in_a_unix_archive", "mkdir s && echo r > s/r.txt && (cd s && zip -q ../t.zip r.txt)",
     "rename t.zip r.txt über.txt", 0, "über.txt=r\n\n",
     "test \"$(unzip -Z1 t.zip)\" = über.txt && 7zz l t.zip | grep -q ' über.txt$' && test \"$(bsdtar -tf t.zip)\" = "
     "über.txt"},
    // Links and files as the archive.
    {"archive_link_to_folder", "mkdir s d && echo x > s/x.txt && ln -s d t.zip", "add t.zip s '*'", 1, nullptr,
     "test -L t.zip && test -d t.zip && test -z \"$(ls -A d)\"", "kestrowan-zip: t.zip: Cannot open file \"t.zip\""},
    {"add_through_a_link",
     "mkdir -p base/sub && echo y > base/y.txt && (cd base && zip -q sub/real.zip y.txt) && "
     "ln -s sub/real.zip base/link.zip",
     "add base/link.zip base '*'", 0, "sub/=\ny.txt=y\n\n", "test -L base/link.zip", "", "base/sub/real.zip"},
    {"add_of_nothing", "mkdir s && echo x > s/x.txt", "add t.zip s '*.none'", 1, nullptr, "", "nothing to do"},
    // Small.
    {"archive_fifo", "mkdir s && echo x > s/x.txt && mkfifo t.zip", "add t.zip s '*'", 1, nullptr, "test -p t.zip",
     "kestrowan-zip: t.zip: Cannot open file \"t.zip\". Access denied."},
    {"comment_too_long", "mkdir s && echo x > s/x.txt",
     "add t.zip s '*' --comment \"$(\"$PY\" -c \"print('c' * 65536)\")\"", 2, nullptr, "", "--comment"},
};

class ToolChangeTest : public ::testing::TestWithParam<ToolChange>, public ZipWorkFolder {};

TEST_P(ToolChangeTest, NoEntryIsLostAndEveryReaderAgrees) {
  const ToolChange& c = GetParam();
  const std::string env = "export LC_ALL=C.UTF-8 PY=" + Quote(kwtest::Python()) +
                          " FOREIGN=" + Quote(kwtest::TestSourceDir() + "/zip/zip_foreign.py") +
                          " KZ=" + Quote(std::string(KESTROWAN_BUILD_DIR) + "/kestrowan-zip") + "; ";
  ASSERT_EQ(Sh(env + c.setup), 0) << Out(env + c.setup);
  const std::string archive = Path(c.archive);
  const bool was = std::filesystem::is_regular_file(archive);
  const std::string refusedBefore = was ? Readers(archive) : "";
  const std::string bytesBefore = was ? kwtest::ReadFile(archive) : "";
  const auto run = kwtest::Run("cd " + Quote(dir_) + " && " + env + "\"$KZ\" " + c.command + " 2>&1 >/dev/null");
  EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
  EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  if (!c.entries) {
    EXPECT_FALSE(std::filesystem::is_regular_file(archive));
  } else {
    ASSERT_TRUE(std::filesystem::is_regular_file(archive));
    // Every reader that read the archive before reads it after.
    const std::string refused = Readers(archive);
    for (const char* reader : {"unzip ", "7zz ", "bsdtar ", "zipfile ", "ziptool "}) {
      if (refused.find(reader) != std::string::npos) {
        EXPECT_NE(refusedBefore.find(reader), std::string::npos) << reader << "refuses it now";
      }
    }
    if (std::string(c.entries) != "?") {
      EXPECT_EQ(Out(Foreign("entries " + Quote(archive))), c.entries);
      EXPECT_EQ(Sh(Foreign("agree " + Quote(archive))), 0) << Out(Foreign("agree " + Quote(archive)));
    }
  }
  if (c.exitCode != 0 && was) {
    EXPECT_EQ(kwtest::ReadFile(archive), bytesBefore);
  }
  if (*c.check) {
    EXPECT_EQ(Sh(env + c.check), 0) << c.check;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolChangeTest, ::testing::ValuesIn(kToolChanges),
                         [](const ::testing::TestParamInfo<ToolChange>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Writers, ForeignUpdateTest, ::testing::ValuesIn(kWriters),
                         [](const ::testing::TestParamInfo<Writer>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kw
