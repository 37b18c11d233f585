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

class ForeignUpdateTest : public ::testing::TestWithParam<Writer> {
 protected:
  void SetUp() override {
    dir_ = root_.Path() + "/work";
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

INSTANTIATE_TEST_SUITE_P(Writers, ForeignUpdateTest, ::testing::ValuesIn(kWriters),
                         [](const ::testing::TestParamInfo<Writer>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kw
