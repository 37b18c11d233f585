// The kestrowan-zip tool: its listing against python's zipfile, extraction against unzip and
// 7zz, the failures file and the exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/tools/TestSupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kwtest::Quote;

// The words of a command line as the shell splits them, for the lines of these tests: blanks
// separate words, '...' quotes (Quote's form), a backslash takes the next character as it is.
std::vector<std::string> ShellWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
    } else if (c == '\'') {
      const size_t end = std::min(line.find('\'', i + 1), line.size());
      word.append(line, i + 1, end - i - 1);
      i = end;
    } else {
      word += c;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

// Runs a program in a folder without a shell between (a shell costs about a quarter of a
// plain run of the tool): its exit status and what it wrote to standard output, or with errors
// to standard error; the other stream is dropped. environment: NAME=VALUE words for this run.
kwtest::CommandResult RunWithoutShell(const std::string& folder, const std::string& program,
                                      const std::string& arguments, bool errors, const std::string& environment) {
  kwtest::CommandResult r;
  std::vector<std::string> words = ShellWords(arguments);
  words.insert(words.begin(), program);
  std::vector<std::string> env;
  const std::vector<std::string> added = ShellWords(environment);
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& a : added) replaced = replaced || entry.rfind(a.substr(0, a.find('=') + 1), 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), added.begin(), added.end());
  std::vector<char*> argv, envp;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawn_file_actions_adddup2(&actions, fds[1], errors ? 2 : 1);
  posix_spawn_file_actions_addopen(&actions, errors ? 1 : 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) ADD_FAILURE() << "cannot run " << program << ": " << std::strerror(spawned);
  ::close(fds[1]);
  char buffer[65536];
  for (ssize_t n; spawned == 0 && ((n = ::read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR));)
    if (n > 0) r.output.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  return r;
}

class KestrowanZipTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.Path() + "/work";
    fs::create_directories(dir_ + "/src/dir/sub");
    kwtest::WriteFile(dir_ + "/src/a.txt", std::string(3000, 'a'));
    kwtest::WriteFile(dir_ + "/src/dir/b.txt", "bravo");
    kwtest::WriteFile(dir_ + "/src/dir/sub/c.txt", std::string(500, 'c'));
    kwtest::WriteFile(dir_ + "/src/empty.txt", "");
  }

  std::string P(const std::string& name) const { return dir_ + "/" + name; }

  void Sh(const std::string& command) const {
    const auto r = kwtest::Run("cd " + Quote(dir_) + " && (" + command + ") >/dev/null 2>&1");
    ASSERT_EQ(r.exitCode, 0) << command;
  }

  // Runs the tool in the work folder: its exit status and standard output.
  kwtest::CommandResult Tool(const std::string& arguments) const {
    return RunWithoutShell(dir_, std::string(KESTROWAN_BUILD_DIR) + "/kestrowan-zip", arguments, false, "");
  }

  // The same with standard error instead of standard output.
  kwtest::CommandResult ToolErrors(const std::string& arguments, const std::string& environment = "") const {
    return RunWithoutShell(dir_, std::string(KESTROWAN_BUILD_DIR) + "/kestrowan-zip", arguments, true, environment);
  }

  kwtest::ScratchRoot root_;
  std::string dir_;
};

TEST_F(KestrowanZipTool, ListShowsWhatZipfileReads) {
  Sh("cd src && zip -qr ../t.zip . && zip -q -P pw ../t.zip a.txt && 7zz a -bd -tzip -mem=AES128 -ppw ../aes.zip dir/b.txt");
  for (const char* archive : {"t.zip", "aes.zip"}) {
    const auto ours = Tool(std::string("list ") + archive);
    ASSERT_EQ(ours.exitCode, 0);
    const auto theirs = kwtest::RunPython(
        "import sys,struct,zipfile\n"
        "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
        "  enc = 'none'\n"
        "  method = i.compress_type\n"
        "  if i.flag_bits & 1:\n"
        "    enc = 'zip20'\n"
        "    e = i.extra\n"
        "    while len(e) >= 4:\n"
        "      hid, n = struct.unpack('<HH', e[:4])\n"
        "      if hid == 0x9901:\n"
        "        enc = 'aes%d' % {1: 128, 2: 192, 3: 256}[e[8]]\n"
        "        method = struct.unpack('<H', e[9:11])[0]\n"
        "      e = e[4 + n:]\n"
        "  d = i.date_time\n"
        "  print('%s\\t%d\\t%d\\t%d\\t%08x\\t%08x\\t%04d-%02d-%02d %02d:%02d:%02d\\t%s' % ((i.filename, i.file_size,\n"
        "        i.compress_size, method, i.CRC, i.external_attr) + d + (enc,)))\n",
        {P(archive)});
    EXPECT_EQ(ours.output, theirs.output) << archive;
  }
}

TEST_F(KestrowanZipTool, ExtractGivesTheTreesOfUnzipAnd7zz) {
  Sh("cd src && zip -qr -9 ../t.zip . && 7zz a -bd -tzip -mem=AES256 '-pa b' ../aes.zip .");
  Sh("mkdir theirs && unzip -q t.zip -d theirs && 7zz x -bd '-pa b' -otheirs-aes aes.zip");
  EXPECT_EQ(Tool("extract t.zip ours").exitCode, 0);
  EXPECT_EQ(Tool("extract aes.zip ours-aes --password 'a b'").exitCode, 0);
  EXPECT_EQ(kwtest::Run("diff -r " + Quote(P("ours")) + " " + Quote(P("theirs"))).exitCode, 0);
  EXPECT_EQ(kwtest::Run("diff -r " + Quote(P("ours-aes")) + " " + Quote(P("theirs-aes"))).exitCode, 0);
  EXPECT_EQ(Tool("test t.zip").exitCode, 0);
  EXPECT_EQ(Tool("test aes.zip --password 'a b'").exitCode, 0);
  EXPECT_EQ(Tool("test aes.zip --password wrong").exitCode, 1);
}

TEST_F(KestrowanZipTool, FailuresFileAndExitStatus) {
  const auto made = kwtest::Run(std::string(kwtest::Python()) + " " +
                                Quote(kwtest::TestSourceDir() + "/zip/zip_hostile.py") + " make names " +
                                Quote(P("names.zip")));
  ASSERT_EQ(made.exitCode, 0);
  EXPECT_EQ(Tool("extract names.zip out --failures failures.txt").exitCode, 1);
  // Names with NUL or control characters are listed too, in caret form (as unzip shows them), so
  // each failure stays one line.
  EXPECT_EQ(kwtest::ReadFile(P("failures.txt")),
            "19 ..\\evil.txt\n19 a\\..\\..\\evil2.txt\n19 c^A.txt\n19 n^@b.txt\n");
  EXPECT_EQ(kwtest::ReadFile(P("out/good.txt")), "content of good.txt");
  EXPECT_EQ(Tool("test names.zip").exitCode, 1);
  // The listing has every entry unzip lists, one line each.
  const auto listed = Tool("list names.zip");
  ASSERT_EQ(listed.exitCode, 0);
  const auto theirs = kwtest::Run("cd " + Quote(dir_) + " && unzip -Z1 names.zip");
  std::string names;
  for (size_t at = 0; at < listed.output.size();) {
    const size_t end = listed.output.find('\n', at);
    names += listed.output.substr(at, listed.output.find('\t', at) - at) + "\n";
    at = end == std::string::npos ? listed.output.size() : end + 1;
  }
  // unzip stops the name at its NUL; we show all of it.
  std::string expected = theirs.output;
  const size_t nul = expected.find("\nn\n");
  ASSERT_NE(nul, std::string::npos) << expected;
  expected.replace(nul, 3, "\nn^@b.txt\n");
  EXPECT_EQ(names, expected);

  EXPECT_EQ(Tool("extract missing.zip out --failures open.txt").exitCode, 1);
  EXPECT_EQ(kwtest::ReadFile(P("open.txt")), "12 <open>\n");
  EXPECT_FALSE(fs::exists(P("missing.zip"))) << "reading never creates the archive";

  for (const char* usage : {"", "list", "frobnicate x.zip", "extract names.zip", "test names.zip --password",
                            "test names.zip --bogus", "list names.zip extra"})
    EXPECT_EQ(Tool(usage).exitCode, 2) << usage;
}

// A base folder that is missing, or a file, fails the add before anything is written.
TEST_F(KestrowanZipTool, AddWithoutItsBaseFolderFailsAndWritesNothing) {
  const struct {
    std::string base;
    std::string error;
  } cases[] = {
      {"/nonexistent", "kestrowan-zip: base folder /nonexistent: Path not found.\n"},
      {"src/a.txt", "kestrowan-zip: base folder src/a.txt: Invalid folder name.\n"},
  };
  for (const auto& c : cases) {
    const auto r = ToolErrors("add new.zip " + c.base + " '*'");
    EXPECT_EQ(r.exitCode, 1) << c.base;
    EXPECT_EQ(r.output, c.error);
    EXPECT_FALSE(fs::exists(P("new.zip"))) << c.base;
  }
  EXPECT_EQ(ToolErrors("add new.zip src '*'").exitCode, 0);
  EXPECT_EQ(kwtest::Run("unzip -tq " + Quote(P("new.zip"))).exitCode, 0);
}

// The password from a file (its first line) or from KESTROWAN_ZIP_PASSWORD, and in words when it
// is missing or wrong; 7zz checks what add encrypted with it.
TEST_F(KestrowanZipTool, PasswordFromAFileOrTheEnvironment) {
  kwtest::WriteFile(P("pw"), "a b\n");
  kwtest::WriteFile(P("wrong"), "nope\r\n");
  EXPECT_EQ(Tool("add aes.zip src '*' --encrypt aes256 --password-file pw").exitCode, 0);
  EXPECT_EQ(kwtest::Run("cd " + Quote(dir_) + " && 7zz t -bd '-pa b' aes.zip >/dev/null 2>&1").exitCode, 0);
  EXPECT_EQ(ToolErrors("add env.zip src '*' --encrypt zip20", "KESTROWAN_ZIP_PASSWORD='a b'").exitCode, 0);
  EXPECT_EQ(kwtest::Run("cd " + Quote(dir_) + " && 7zz t -bd '-pa b' env.zip >/dev/null 2>&1").exitCode, 0);
  // Without --encrypt the environment's password encrypts nothing.
  EXPECT_EQ(ToolErrors("add plain.zip src '*'", "KESTROWAN_ZIP_PASSWORD=secret").exitCode, 0);
  EXPECT_EQ(kwtest::Run("cd " + Quote(dir_) + " && unzip -tq plain.zip").exitCode, 0);

  const struct {
    std::string arguments, environment;
    int exitCode;
    std::string words;
  } cases[] = {
      {"test aes.zip --password-file pw", "", 0, ""},
      {"test aes.zip", "KESTROWAN_ZIP_PASSWORD='a b'", 0, ""},
      {"extract env.zip out-env", "KESTROWAN_ZIP_PASSWORD='a b'", 0, ""},
      {"test aes.zip --password-file pw", "KESTROWAN_ZIP_PASSWORD=nope", 0, ""},  // the switch wins
      {"test aes.zip", "", 1, "Native: 00067: the entry is encrypted and no password was given\n"},
      {"test aes.zip --password-file wrong", "", 1, "Native: 00067: wrong password\n"},
      {"test env.zip", "KESTROWAN_ZIP_PASSWORD=nope", 1, "Native: 00067: wrong password\n"},
  };
  for (const auto& c : cases) {
    const auto r = ToolErrors(c.arguments, c.environment);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.arguments << "\n" << r.output;
    if (!c.words.empty()) {
      EXPECT_NE(r.output.find(c.words), std::string::npos) << c.arguments << "\n" << r.output;
    }
  }
  EXPECT_EQ(kwtest::Run("diff -r " + Quote(P("src")) + " " + Quote(P("out-env"))).exitCode, 0);
}

// Messages name the paths as they were typed, not in the engine's Windows form.
TEST_F(KestrowanZipTool, MessagesShowTheTypedPaths) {
  const struct {
    std::string arguments, error;
  } cases[] = {
      {"list missing.zip", "kestrowan-zip: missing.zip: File \"missing.zip\" not found - Native: 00012\n"},
      {"list " + P("sub/../missing.zip"),
       "kestrowan-zip: " + P("sub/../missing.zip") + ": File \"" + P("sub/../missing.zip") + "\" not found - Native: 00012\n"},
      {"delete " + P("gone.zip") + " x", "12 File \"" + P("gone.zip") + "\" not found - Native: 00012\n"},
      // A folder is said to be one, not "not found".
      {"list src", "kestrowan-zip: src: a folder, not a ZIP archive\n"},
      {"test " + P("src/dir"), "kestrowan-zip: " + P("src/dir") + ": a folder, not a ZIP archive\n"},
      {"extract src out", "kestrowan-zip: src: a folder, not a ZIP archive\n"},
  };
  for (const auto& c : cases) {
    const auto r = ToolErrors(c.arguments);
    EXPECT_EQ(r.exitCode, 1) << c.arguments;
    EXPECT_EQ(r.output, c.error) << c.arguments;
    EXPECT_EQ(r.output.find('\\'), std::string::npos) << r.output;
  }
}

// A package copied in part (no central directory yet): the entry whose data the file does not
// hold is listed and fails as a data check (code 8); the whole entries before it come out.
TEST_F(KestrowanZipTool, AnEntryCutShortIsListedAndFailsItsDataCheck) {
  Sh("head -c 200000 /dev/urandom > src/big.bin");
  Sh(std::string(kwtest::Python()) +
     " -c \"import zipfile; z = zipfile.ZipFile('py.zip', 'w', zipfile.ZIP_DEFLATED); "
     "z.write('src/a.txt', 'one.txt'); z.write('src/big.bin', 'two.bin'); z.close()\"");
  // zip streams standard input with a data descriptor: its sizes come after the data.
  Sh("cd src && cat big.bin | zip -q ../streamed.zip a.txt -");
  struct Case {
    const char* archive;
    const char* whole;  // the first entry's name
    const char* cut;    // the second's
  } cases[] = {{"py.zip", "one.txt", "two.bin"}, {"streamed.zip", "a.txt", "-"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    // Cut 5000 bytes into the second entry's data (offsets as zipfile reads them).
    const auto cut = kwtest::RunPython(
        "import sys, zipfile\n"
        "i = zipfile.ZipFile(sys.argv[1]).infolist()[1]\n"
        "d = open(sys.argv[1], 'rb').read()\n"
        "n = int.from_bytes(d[i.header_offset + 26:i.header_offset + 28], 'little')\n"
        "e = int.from_bytes(d[i.header_offset + 28:i.header_offset + 30], 'little')\n"
        "open(sys.argv[2], 'wb').write(d[:i.header_offset + 30 + n + e + 5000])\n",
        {P(c.archive), P("cut.zip")});
    ASSERT_EQ(cut.exitCode, 0) << cut.output;
    const auto listed = Tool("list cut.zip");
    EXPECT_EQ(listed.exitCode, 1) << "no directory: the listing may be short";
    EXPECT_EQ(listed.output.rfind(std::string(c.whole) + "\t3000\t", 0), 0u) << listed.output;
    EXPECT_NE(listed.output.find("\n" + std::string(c.cut) + "\t"), std::string::npos) << listed.output;
    EXPECT_EQ(Tool("test cut.zip").exitCode, 1);
    fs::remove_all(P("out"));
    EXPECT_EQ(Tool("extract cut.zip out --failures failures.txt").exitCode, 1);
    EXPECT_EQ(kwtest::ReadFile(P("failures.txt")), "8 " + std::string(c.cut) + "\n");
    EXPECT_EQ(kwtest::ReadFile(P("out/") + c.whole), std::string(3000, 'a'));
    EXPECT_FALSE(fs::exists(P("out/") + c.cut)) << "no half entry under its name";
  }
}

// An archive cut short is never changed into one that claims the missing data: every change
// that would carry the cut entry is refused with code 8 and leaves the bytes as they were;
// deleting the cut entry leaves a whole archive.
TEST_F(KestrowanZipTool, ChangesThatWouldCarryACutEntryAreRefused) {
  Sh("head -c 200000 /dev/urandom > src/big.bin && echo x > src/new.txt");
  Sh(std::string(kwtest::Python()) +
     " -c \"import zipfile; z = zipfile.ZipFile('py.zip', 'w', zipfile.ZIP_DEFLATED); "
     "z.write('src/a.txt', 'one.txt'); z.write('src/big.bin', 'two.bin'); z.close()\"");
  const auto cut = kwtest::RunPython(
      "import sys, zipfile\n"
      "i = zipfile.ZipFile(sys.argv[1]).infolist()[1]\n"
      "d = open(sys.argv[1], 'rb').read()\n"
      "open(sys.argv[2], 'wb').write(d[:i.header_offset + 30 + len('two.bin') + 5000])\n",
      {P("py.zip"), P("cut.zip")});
  ASSERT_EQ(cut.exitCode, 0) << cut.output;
  const std::string before = kwtest::ReadFile(P("cut.zip"));
  for (const char* change : {"add c.zip src new.txt", "rename c.zip one.txt uno.txt", "delete c.zip one.txt"}) {
    SCOPED_TRACE(change);
    fs::copy_file(P("cut.zip"), P("c.zip"), fs::copy_options::overwrite_existing);
    const auto r = ToolErrors(change);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.output.find("Native: 00008"), std::string::npos) << r.output;
    EXPECT_EQ(kwtest::ReadFile(P("c.zip")), before);
  }
  fs::copy_file(P("cut.zip"), P("c.zip"), fs::copy_options::overwrite_existing);
  EXPECT_EQ(Tool("delete c.zip two.bin").exitCode, 0);
  EXPECT_EQ(kwtest::Run("unzip -tq " + Quote(P("c.zip"))).exitCode, 0);
  EXPECT_EQ(kwtest::Run("cd " + Quote(dir_) + " && " + kwtest::Python() + " -m zipfile -t c.zip").exitCode, 0);
}

// Entries whose records and data share bytes with another entry's (central records that all
// point at one deflated record, as the overlap bombs do) are refused with code 35, as unzip
// refuses them; one whose directory lists its entries in another order than their data comes
// out whole.
TEST_F(KestrowanZipTool, EntriesSharingTheirDataAreRefusedWhateverTheDirectoryOrder) {
  const std::string script = Quote(kwtest::TestSourceDir() + "/service/hostile_packages.py");
  Sh(std::string(kwtest::Python()) + " " + script + " overlap bomb.zip 300000 4");
  Sh(std::string(kwtest::Python()) + " " + script + " reordered reordered.zip");
  EXPECT_NE(kwtest::Run("unzip -tq " + Quote(P("bomb.zip")) + " >/dev/null 2>&1").exitCode, 0);
  EXPECT_EQ(Tool("test bomb.zip").exitCode, 1);
  EXPECT_EQ(Tool("extract bomb.zip out --failures failures.txt").exitCode, 1);
  EXPECT_EQ(kwtest::ReadFile(P("failures.txt")), "35 z1.bin\n35 z2.bin\n35 z3.bin\n");
  EXPECT_EQ(kwtest::ReadFile(P("out/z0.bin")), std::string(300000, '\0'));
  for (const char* refused : {"z1.bin", "z2.bin", "z3.bin"}) EXPECT_FALSE(fs::exists(P("out/") + refused)) << refused;
  EXPECT_EQ(Tool("test reordered.zip").exitCode, 0);
  EXPECT_EQ(Tool("extract reordered.zip mine").exitCode, 0);
  Sh("mkdir theirs && unzip -q reordered.zip -d theirs");
  EXPECT_EQ(kwtest::Run("diff -r " + Quote(P("mine")) + " " + Quote(P("theirs"))).exitCode, 0);
}

// "Version needed" 0x4114 is a number the archive's writer chose: the CRC of such an entry is
// checked, and its AES field read, so that an AES entry decodes with its password and a
// damaged one fails its authentication code.
TEST_F(KestrowanZipTool, TheVersionAnEntryNamesTurnsNoCheckOff) {
  Sh(std::string(kwtest::Python()) + " " + Quote(kwtest::TestSourceDir() + "/service/hostile_packages.py") +
     " ownversion crc.zip");
  EXPECT_EQ(Tool("extract crc.zip out --failures failures.txt").exitCode, 1);
  EXPECT_EQ(kwtest::ReadFile(P("failures.txt")), "8 bad.txt\n");
  EXPECT_EQ(kwtest::ReadFile(P("out/good.txt")), "good");

  Sh("cd src && 7zz a -bd -tzip -mem=AES256 '-pa b' ../aes.zip a.txt");
  // Every version field 0x4114; in a second copy one byte of the authentication code flipped.
  const auto patched = kwtest::RunPython(
      "import sys, struct\n"
      "d = bytearray(open(sys.argv[1], 'rb').read())\n"
      "c = d.find(b'PK\\x01\\x02')\n"
      "struct.pack_into('<H', d, c + 6, 0x4114)\n"
      "struct.pack_into('<H', d, 4, 0x4114)\n"
      "open(sys.argv[2], 'wb').write(d)\n"
      "size, = struct.unpack_from('<I', d, 18)\n"
      "n, e = struct.unpack_from('<HH', d, 26)\n"
      "d[30 + n + e + size - 1] ^= 1\n"
      "open(sys.argv[3], 'wb').write(d)\n",
      {P("aes.zip"), P("aes-version.zip"), P("aes-damaged.zip")});
  ASSERT_EQ(patched.exitCode, 0) << patched.output;
  EXPECT_EQ(Tool("extract aes-version.zip aes --password 'a b'").exitCode, 0);
  EXPECT_EQ(kwtest::ReadFile(P("aes/a.txt")), std::string(3000, 'a'));
  EXPECT_EQ(Tool("test aes-damaged.zip --password 'a b'").exitCode, 1);
  EXPECT_EQ(kwtest::Run("cd " + Quote(dir_) + " && 7zz t -bd '-pa b' aes-damaged.zip >/dev/null 2>&1").exitCode == 0,
            false);
}

// Names of an archive never leave TARGET, whatever drives and shares are mapped: a drive letter
// or a share at the head of a name fails that entry (code 19), the others come out as unzip
// writes them (a doubled separator inside a name is one).
TEST_F(KestrowanZipTool, NamesWithADriveOrAShareStayBelowTheTarget) {
  fs::create_directories(root_.DriveC());
  fs::create_directories(root_.Share());
  const auto made = kwtest::RunPython(
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "  for n in sys.argv[2:]:\n"
      "    z.writestr(zipfile.ZipInfo(n), 'content of ' + n)\n",
      {P("names.zip"), "C:\\x.txt", "C:/sub/x.txt", "\\\\server\\share\\x.txt", "//server/share/x.txt", "c:y.txt",
       "good.txt", "a//double.txt", "b/./c//d.txt"});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  EXPECT_EQ(Tool("extract names.zip out --failures failures.txt").exitCode, 1);
  EXPECT_EQ(kwtest::ReadFile(P("failures.txt")),
            "19 C:\\x.txt\n19 C:\\sub\\x.txt\n19 \\\\server\\share\\x.txt\n19 \\\\server\\share\\x.txt\n"
            "19 c:y.txt\n");
  for (const std::string& mapped : {root_.DriveC(), root_.Share()})
    EXPECT_TRUE(fs::is_empty(mapped)) << mapped << " is outside the target";
  Sh("mkdir theirs && cd theirs && unzip -q ../names.zip good.txt a//double.txt b/./c//d.txt");
  EXPECT_EQ(kwtest::Run("diff -r " + Quote(P("out")) + " " + Quote(P("theirs"))).exitCode, 0);
  EXPECT_EQ(kwtest::ReadFile(P("out/a/double.txt")), "content of a//double.txt");
  // A test says what extracting would refuse.
  const auto tested = ToolErrors("test names.zip");
  EXPECT_EQ(tested.exitCode, 1);
  EXPECT_NE(tested.output.find("C:\\x.txt"), std::string::npos) << tested.output;
  EXPECT_EQ(tested.output.find("double"), std::string::npos) << tested.output;
}

// An archive cut anywhere (so that its directory is rebuilt from the local headers) is never
// reported whole: list, test and extract say so and exit 1, as unzip -t never says OK; what can
// be read still comes out.
TEST_F(KestrowanZipTool, ACutArchiveIsNeverTestedOrExtractedAsWhole) {
  Sh("cd src && zip -qr ../t.zip a.txt dir empty.txt");
  const auto offsets = kwtest::RunPython(
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "print(' '.join(str(i.header_offset) for i in z.infolist()[1:]), z.start_dir)\n",
      {P("t.zip")});
  ASSERT_EQ(offsets.exitCode, 0);
  const std::string whole = kwtest::ReadFile(P("t.zip"));
  std::vector<size_t> cuts = {30, 100, whole.size() - 1, whole.size() - 10, whole.size() - 22};
  for (size_t at = 0; at < offsets.output.size();) {
    size_t end = offsets.output.find_first_of(" \n", at);
    if (end == std::string::npos) end = offsets.output.size();
    if (end > at) cuts.push_back(std::stoul(offsets.output.substr(at, end - at)));  // between two entries
    at = end + 1;
  }
  const std::string rebuilt = "no valid central directory";
  for (const size_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    kwtest::WriteFile(P("c.zip"), whole.substr(0, cut));
    EXPECT_NE(RunWithoutShell(dir_, "unzip", "-tq c.zip", false, "").exitCode, 0);
    for (const char* command : {"test c.zip", "list c.zip", "extract c.zip cut-out"}) {
      const auto r = ToolErrors(command);
      EXPECT_EQ(r.exitCode, 1) << command;
      EXPECT_NE(r.output.find("kestrowan-zip: c.zip: " + rebuilt), std::string::npos) << command << ": " << r.output;
    }
    // Cut between two entries (the last cut): the whole ones before the cut still came out.
    if (cut == cuts.back()) {
      EXPECT_EQ(kwtest::ReadFile(P("cut-out/a.txt")), std::string(3000, 'a'));
    }
    fs::remove_all(P("cut-out"));
  }
  EXPECT_EQ(ToolErrors("test t.zip").output, "") << "a whole archive says nothing";
}

// Folders as bsdtar makes them: an entry with the directory attribute but no trailing "/", and
// one whose Unix mode is a directory (made on a Unix host, no directory attribute), are folders.
TEST_F(KestrowanZipTool, FolderEntriesAreFoldersWithoutTheirTrailingSeparator) {
  const auto made = kwtest::RunPython(
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "  i = zipfile.ZipInfo('lonedir'); i.create_system = 0; i.external_attr = 0x10\n"
      "  z.writestr(i, b'')\n"
      "  i = zipfile.ZipInfo('unixdir'); i.create_system = 3; i.external_attr = 0o40755 << 16\n"
      "  z.writestr(i, b'')\n"
      "  z.writestr('unixdir/in.txt', b'inside')\n"
      "  i = zipfile.ZipInfo('unixfile'); i.create_system = 3; i.external_attr = 0o100644 << 16\n"
      "  z.writestr(i, b'a file')\n",
      {P("dirs.zip")});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  EXPECT_EQ(Tool("extract dirs.zip ours").exitCode, 0);
  EXPECT_EQ(Tool("test dirs.zip").exitCode, 0);
  Sh("mkdir theirs && bsdtar -xf dirs.zip -C theirs");
  const std::string tree = "find . -printf '%y %p\\n' | sort";
  const auto ours = kwtest::Run("cd " + Quote(P("ours")) + " && " + tree);
  const auto theirs = kwtest::Run("cd " + Quote(P("theirs")) + " && " + tree);
  EXPECT_EQ(ours.output, theirs.output);
  EXPECT_EQ(ours.output, "d .\nd ./lonedir\nd ./unixdir\nf ./unixdir/in.txt\nf ./unixfile\n");
}

// The Windows attributes' extended attribute is written only when it says more than a plain new
// file does (archive set, hidden and system clear): for hidden or system entries, and for a
// DOS or Windows entry without the archive bit; never for the empty byte of a Unix host.
TEST_F(KestrowanZipTool, TheAttributesAreStoredOnlyWhenTheySayMore) {
  const auto made = kwtest::RunPython(
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "  for name, host, attr in (('unix.txt', 3, 0o100644 << 16), ('archive.txt', 0, 0x20), ('hidden.txt', 0, 0x22),\n"
      "                           ('system.txt', 11, 0x24), ('cleared.txt', 0, 0), ('readonly.txt', 0, 0x21)):\n"
      "    i = zipfile.ZipInfo(name); i.create_system = host; i.external_attr = attr\n"
      "    z.writestr(i, name)\n",
      {P("attrs.zip")});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  EXPECT_EQ(Tool("extract attrs.zip out").exitCode, 0);
  const auto stored = kwtest::RunPython(
      "import os, sys\n"
      "for n in sorted(os.listdir(sys.argv[1])):\n"
      "  p = os.path.join(sys.argv[1], n)\n"
      "  try: v = os.getxattr(p, 'user.kestrowan.attr').hex()\n"
      "  except OSError: v = '-'\n"
      "  print(n, v, oct(os.stat(p).st_mode & 0o200))\n",
      {P("out")});
  EXPECT_EQ(stored.output,
            "archive.txt - 0o200\ncleared.txt 00 0o200\nhidden.txt 22 0o200\nreadonly.txt - 0o0\n"
            "system.txt 24 0o200\nunix.txt - 0o200\n");
}

}  // namespace
