/*
 * Checks TQvIniFile against an independent implementation, Python's configparser: what the class
 * writes is parsed by configparser, and a file that configparser wrote is read by the class.
 * Further tests cover cut values, refused text, write errors, growing name buffers and several
 * processes writing one file. Each test has its own scratch root and reaches the same file in two
 * ways, by its Windows name through the class and by its native path from Python or the file
 * system.
 */
#include "foundation/QvIniFiles.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "tests/tools/TestSupport.h"

using namespace kw;

namespace {

// An ini file below the scratch root, by its Windows name (C: is <root>/c).
struct IniFixture : ::testing::Test {
  kwtest::ScratchRoot root;
  std::string Native(const std::string& name = "settings.ini") const { return root.DriveC() + "/" + name; }
  static std::string Name(const std::string& name = "settings.ini") { return "C:\\" + name; }
};

// configparser reads a file and prints what one expression gives.
std::string Python(const std::string& file, const std::string& expression) {
  // strict=True makes configparser raise on a repeated section or key, which ends the script with
  // a non-zero exit code. Replacing optionxform by str keeps the case of the key names, which
  // would otherwise be lowered, so the tests can compare names exactly.
  const auto r = kwtest::RunPython(
      "import configparser, sys\n"
      "c = configparser.ConfigParser(interpolation=None, strict=True)\n"
      "c.optionxform = str\n"
      "c.read(sys.argv[1], encoding='cp1252')\n"
      "print(" + expression + ")\n",
      {file});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return kwtest::Trimmed(r.output);
}

TEST_F(IniFixture, WritesThatConfigparserReadsBack) {
  TQvIniFile ini(Name());
  ini.WriteString("Main", "Text", "hello world");
  ini.WriteInteger("Main", "Number", -12);
  ini.WriteBool("Main", "Flag", true);
  // FC and DF are the cp1252 bytes of u umlaut and sharp s. The literal is split before the e
  // because the compiler would otherwise read that letter as one more hex digit of the escape.
  ini.WriteString("Other", "Umlaut", "Gr\xFC\xDF" "e");
  ini.WriteString("Main", "Text", "changed");  // in place, no second key
  ini.WriteFloat("Numbers", "Float", 2.5);
  // Dates are days counted from 1899-12-30, so 45000 is 2023-03-15. The fraction is the time of
  // day: .5 is 12:00:00 and .75 is 18:00:00.
  ini.WriteDate("Numbers", "Date", 45000);
  ini.WriteDateTime("Numbers", "When", 45000.5);
  ini.WriteTime("Numbers", "Time", 0.75);
  TAnsiMemoryStream bytes(std::string("\x01\xAB\xFF", 3));
  ini.WriteBinaryStream("Numbers", "Blob", bytes);
  EXPECT_EQ(Python(Native(), "sorted(c.sections())"), "['Main', 'Numbers', 'Other']");
  EXPECT_EQ(Python(Native(), "dict(c['Main'])"), "{'Text': 'changed', 'Number': '-12', 'Flag': '1'}");
  EXPECT_EQ(Python(Native(), "c['Other']['Umlaut']"), "Gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(Python(Native(), "dict(c['Numbers'])"),
            "{'Float': '2.5', 'Date': '2023-03-15', 'When': '2023-03-15 12:00:00', 'Time': '18:00:00', "
            "'Blob': '01ABFF'}");
  // And they read back typed.
  EXPECT_EQ(ini.ReadFloat("Numbers", "Float", 0), 2.5);
  EXPECT_EQ(ini.ReadDate("Numbers", "Date", 0), 45000);
  EXPECT_EQ(ini.ReadDateTime("Numbers", "When", 0), 45000.5);
  EXPECT_EQ(ini.ReadTime("Numbers", "Time", 0), 0.75);
  TAnsiMemoryStream out;
  EXPECT_EQ(ini.ReadBinaryStream("Numbers", "Blob", out), 3);
  EXPECT_EQ(out.Bytes(), std::string("\x01\xAB\xFF", 3));
  // After the read the stream stands at its start, so a caller can use the bytes without seeking
  // back.
  EXPECT_EQ(out.GetPosition(), 0u);
  TAnsiMemoryStream untouched;
  EXPECT_EQ(ini.ReadBinaryStream("Numbers", "Missing", untouched), 0);
}

TEST_F(IniFixture, ReadsOfAFileConfigparserWrote) {
  kwtest::RunPython(
      "import configparser, sys\n"
      "c = configparser.ConfigParser(interpolation=None)\n"
      "c.optionxform = str\n"
      "c['Main'] = {'Hex': '0x1F', 'Short': '0x', 'Yes': 'yes', 'Bool': '1', 'Quoted': '\"a b\"', 'Date': 'soon'}\n"
      "c['Second'] = {'k': 'v'}\n"
      "c.write(open(sys.argv[1], 'w'))\n",
      {Native()});
  TQvIniFile ini(Name());
  // Text that is not a full number gives the default, just as a missing key does: 0x1F is read as
  // 31, but 0x without digits gives 7, yes gives 5 and Missing gives 9.
  const struct {
    const char* ident;
    int32_t def;
    int32_t expected;
  } integers[] = {{"Hex", 0, 31}, {"Short", 7, 7}, {"Yes", 5, 5}, {"Bool", 0, 1}, {"Missing", 9, 9}};
  for (const auto& c : integers) EXPECT_EQ(ini.ReadInteger("Main", c.ident, c.def), c.expected) << c.ident;
  // The word yes is no number, so the default comes back. The next call finds Bool in Main under
  // the names BOOL and main, since lookups ignore case.
  EXPECT_FALSE(ini.ReadBool("Main", "Yes", false));
  EXPECT_TRUE(ini.ReadBool("main", "BOOL", false));
  // The file holds the value in double quotes, and the read takes the enclosing pair off.
  EXPECT_EQ(ini.ReadString("Main", "Quoted", ""), "a b");
  EXPECT_EQ(ini.ReadDate("Main", "Date", -1), -1);
  EXPECT_EQ(ini.ReadString("Nowhere", "x", "def"), "def");
  TAnsiStringList list;
  ini.ReadSections(list);
  EXPECT_EQ(list.GetCommaText(), "Main,Second");
  // The filter sec picks Second and leaves out Main, again without regard to case. The list is
  // refilled rather than added to, or Main would still be in it.
  ini.ReadSections("sec", list);
  EXPECT_EQ(list.GetCommaText(), "Second");
  ini.ReadSectionValues("Second", list);
  EXPECT_EQ(list.GetCommaText(), "k=v");
  EXPECT_TRUE(ini.ValueExists("Main", "hex"));
  EXPECT_FALSE(ini.ValueExists("Main", "Nope"));
  EXPECT_TRUE(ini.SectionExists("Second"));
  EXPECT_FALSE(ini.SectionExists("Third"));
  TQvIniFile missing(Name("missing.ini"));
  EXPECT_EQ(missing.ReadString("Main", "Hex", "none"), "none");
}

TEST_F(IniFixture, LongValuesDeletionAndNames) {
  TQvIniFile ini(Name());
  const std::string value(15000, 'v');
  ini.WriteString("Main", "Long", value);
  // A read gives at most MaxStringLength characters, so 10000 of the 15000 come back, and the cut
  // raises no error.
  EXPECT_EQ(ini.ReadString("Main", "Long", ""), value.substr(0, 10000));
  EXPECT_EQ(ini.MaxStringLength(), 10000);
  ini.WriteString("Main", "Keep", "1");
  ini.WriteString("Gone", "x", "1");
  ini.DeleteKey("Main", "Long");
  ini.EraseSection("Gone");
  EXPECT_EQ(Python(Native(), "{s: dict(c[s]) for s in c.sections()}"), "{'Main': {'Keep': '1'}}");
  // An empty section writes nothing.
  ini.WriteString("", "x", "1");
  EXPECT_EQ(Python(Native(), "c.sections()"), "['Main']");
  // "?" in a name becomes "x".
  TQvIniFile odd("C:\\a?b.ini");
  EXPECT_EQ(odd.FileName(), "C:\\axb.ini");
  odd.WriteString("S", "k", "v");
  EXPECT_TRUE(std::filesystem::exists(root.DriveC() + "/axb.ini"));
}

// Line breaks and brackets in names or values would make other keys or sections of them.
TEST_F(IniFixture, TextThatWouldBreakTheFileIsRefused) {
  TQvIniFile ini(Name());
  ini.WriteString("Main", "k", "v");
  // Taken as they are, the first value would start a section Evil, Main] would close the header
  // early, a=b would read back as key a with the value b=v, and the line feed would split the key
  // over two lines.
  const struct {
    const char* section;
    const char* ident;
    const char* value;
  } cases[] = {{"Main", "k", "v\r\n[Evil]\r\nx=1"}, {"Main]", "k", "v"}, {"Main", "a=b", "v"}, {"Main", "a\nb", "v"}};
  for (const auto& c : cases) {
    try {
      ini.WriteString(c.section, c.ident, c.value);
      ADD_FAILURE() << "written: " << c.ident;
    } catch (const EQvIniFileException& e) {
      // rfind from position 0 tests for a prefix, since more text may follow the line break. 87 is
      // the Windows code for an invalid parameter.
      EXPECT_EQ(std::string(e.what()).rfind("Error 87 writing to INI file C:\\settings.ini\r\n", 0), 0u) << e.what();
    }
  }
  // The accepted first write is still there unchanged, so a refused write leaves the file as it
  // was.
  EXPECT_EQ(Python(Native(), "{s: dict(c[s]) for s in c.sections()}"), "{'Main': {'k': 'v'}}");
}

TEST_F(IniFixture, AFailedWriteRaisesWithTheWindowsError) {
  // Mode 0555 takes away the right to create files in the folder, so the write of x.ini must fail
  // with 5, the Windows code for access denied.
  std::filesystem::create_directories(root.DriveC() + "/locked");
  root.LetOthersIn();
  ::chmod(root.DriveC().c_str(), 0755);
  ::chmod((root.DriveC() + "/locked").c_str(), 0555);
  // The child reports through its exit code: 0 for the expected message, 1 for another message and
  // 2 if the write raised nothing.
  const int code = kwtest::RunInChild(true, [] {
    TQvIniFile ini("C:\\locked\\x.ini");
    try {
      ini.WriteString("S", "k", "v");
    } catch (const EQvIniFileException& e) {
      return std::string(e.what()).rfind("Error 5 writing to INI file C:\\locked\\x.ini\r\n", 0) == 0 ? 0 : 1;
    }
    return 2;
  });
  EXPECT_EQ(code, 0);
  TQvIniFile missingFolder(Name("no\\such\\x.ini"));
  EXPECT_THROW(missingFolder.WriteString("S", "k", "v"), EQvIniFileException);
}

TEST_F(IniFixture, NameBuffersGrowTenfoldAndStayGrown) {
  // Key names filling more than 163838 bytes: 6000 keys of 30 characters.
  std::string text = "[Big]\r\n";
  // Each name is 3 + 27 = 30 characters and takes 31 bytes with its closing null, so 6000 names
  // need 186000 bytes. That is more than a buffer of 163840 can give back, and one growth by ten
  // to 1638400 is enough.
  for (int i = 0; i < 6000; ++i) {
    char key[40];
    std::snprintf(key, sizeof key, "key%027d", i);
    text += std::string(key) + "=1\r\n";
  }
  kwtest::WriteFile(Native(), text);
  const int32_t before = IniKeyNamesBufferSize();
  TQvIniFile ini(Name());
  TAnsiStringList keys;
  ini.ReadSection("Big", keys);
  ASSERT_EQ(keys.Count(), 6000);
  EXPECT_EQ(keys.Get(5999), "key000000000000000000000005999");
  // The size belongs to the process and not to the ini object, so an earlier read in the same run
  // may have grown it already. The exact step is checked only from the starting size.
  if (before == 163840) {
    EXPECT_EQ(IniKeyNamesBufferSize(), 1638400);
  }
  EXPECT_GE(IniKeyNamesBufferSize(), 1638400);
  // The raw call cuts at the buffer's size less 2.
  std::string buffer;
  // A null key asks for the key names of the section. Of the 100 bytes, two are kept back for the
  // nulls that close such a list, which leaves 98.
  EXPECT_EQ(GetPrivateProfileStringA("Big", nullptr, nullptr, buffer, 100, Name()), 98);
  EXPECT_EQ(buffer.size(), 98u);
}

// Processes write their own sections into one file at the same time while another process
// reads it: nothing written is lost, and every read is a whole file.
TEST_F(IniFixture, ConcurrentProcessesKeepEachOthersSections) {
  const int writers = 3, keys = 60;
  std::vector<pid_t> pids;
  for (int w = 0; w < writers; ++w) {
    const pid_t pid = ::fork();
    // The child must leave through _exit on both paths: it would otherwise go on into the parent's
    // part of the test, and a normal exit would run handlers inherited from the parent.
    if (pid == 0) {
      try {
        // Each child builds its own object after the fork, so the writers share nothing but the
        // file, and the exclusion between them has to work across processes.
        TQvIniFile ini(Name());
        for (int k = 0; k < keys; ++k)
          ini.WriteString("Writer" + std::to_string(w), "Key" + std::to_string(k), std::string(500, 'a' + w));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "writer %d: %s\n", w, e.what());
        ::_exit(1);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  // Runs while the children write. A file that does not exist yet is passed over; one with content
  // must end in CR LF and parse strictly, or bad goes up. A half-written file or a section written
  // twice would therefore be counted.
  const auto reader = kwtest::RunPython(
      "import configparser, sys, os\n"
      "bad = 0\n"
      "for _ in range(200):\n"
      "    if not os.path.exists(sys.argv[1]): continue\n"
      "    t = open(sys.argv[1], 'rb').read()\n"
      "    if t and not t.endswith(b'\\r\\n'): bad += 1; continue\n"
      "    c = configparser.ConfigParser(interpolation=None, strict=True)\n"
      "    try: c.read_string(t.decode('cp1252'))\n"
      "    except Exception: bad += 1\n"
      "print(bad)\n",
      {Native()});
  // Every child is waited for before the last checks, so these see the finished file, and a writer
  // that failed shows up by its status.
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(kwtest::Trimmed(reader.output), "0");
  // A writer that put back an older copy of the file would wipe out keys of the others and leave a
  // count below 60. The set of value lengths, just 500, shows that no value was cut or mixed.
  EXPECT_EQ(Python(Native(), "[len(c['Writer%d' % w]) for w in range(3)]"), "[60, 60, 60]");
  EXPECT_EQ(Python(Native(), "set(len(v) for s in c.sections() for v in c[s].values())"), "{500}");
}

}  // namespace
