// The examples of the README's "Formats" section, taken from README.md and read or made with
// the service's own code: the listing request reader and answer names, the listing writer, the
// checksum maker and its slice rule, the package entry-name rewrite and error log, and the
// status record decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/text/Strings.h"
#include "service/MakeChecksums.h"
#include "service/MakeListing.h"
#include "service/QvMD5Utils.h"
#include "service/RemoteServiceComm.h"
#include "service/RemoteServiceConfig.h"
#include "service/SyncRemoteZIP.h"
#include "tests/tools/TestSupport.h"
#include "zip/ZAErrors.h"

namespace kw {
namespace {

namespace fs = std::filesystem;

// The indented block that follows "<!-- example: NAME -->" in README.md, line by line.
std::vector<std::string> ReadmeExample(const std::string& name) {
  // The path is built from the test source folder rather than the working folder, so the tests can
  // be started from anywhere.
  const std::string readme = kwtest::ReadFile(kwtest::TestSourceDir() + "/../README.md");
  const std::string tag = "<!-- example: " + name + " -->\n";
  const size_t at = readme.find(tag);
  // EXPECT only records the failure and lets the function go on, and ASSERT cannot be used in a
  // function that returns a value. The return below it therefore keeps substr from being called
  // with npos.
  EXPECT_NE(at, std::string::npos) << "README.md has no example " << name;
  if (at == std::string::npos) return {};
  std::istringstream in(readme.substr(at + tag.size()));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // Blank lines between the tag and the block are skipped. Later ones are kept, because the
    // block may go on after them; those that turn out to be trailing are dropped after the loop.
    if (line.empty()) {
      if (!lines.empty()) lines.push_back("");
      continue;
    }
    // rfind with position 0 is a prefix test. The first line that is neither blank nor indented by
    // four spaces ends the example.
    if (line.rfind("    ", 0) != 0) break;
    lines.push_back(line.substr(4));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // An empty example has to fail here, since the tests that loop over its lines would otherwise
  // pass without checking a thing.
  EXPECT_FALSE(lines.empty()) << name;
  return lines;
}

// "A -> B" lines.
std::vector<std::pair<std::string, std::string>> ReadmeArrows(const std::string& name) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& line : ReadmeExample(name)) {
    // The line is cut at the first arrow, whose text is four characters long: "a -> b -> c" gives
    // "a" and "b -> c". A line without an arrow fails the test and is left out.
    const size_t arrow = line.find(" -> ");
    EXPECT_NE(arrow, std::string::npos) << line;
    if (arrow != std::string::npos) out.emplace_back(line.substr(0, arrow), line.substr(arrow + 4));
  }
  return out;
}

// Turns pairs parted by white space into bytes, so "41 e9" gives two bytes. An empty text gives an
// empty string, and a word that does not begin with a hex number makes std::stoi throw.
std::string HexBytes(const std::string& hexPairs) {
  std::string out;
  std::istringstream in(hexPairs);
  for (std::string pair; in >> pair;) out += static_cast<char>(std::stoi(pair, nullptr, 16));
  return out;
}

// The end mark follows the last line too, as the CRLF texts compared and written here need it. An
// empty list gives an empty string.
std::string JoinedLines(const std::vector<std::string>& lines, const std::string& end) {
  std::string out;
  for (const std::string& l : lines) out += l + end;
  return out;
}

// Each test gets its own scratch root in which C:, D: and \\server\share are mapped to folders.
// The service code is given Windows paths, while the checks read the same files through
// root_.DriveC() and D().
class ReadmeFormats : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.WriteConfig("[Drives]\nC=" + root_.DriveC() + "\nD=" + D("") + "\n[Shares]\n\\\\server\\share=" +
                      root_.Share() + "\n");
    fs::create_directories(D("watch"));
    fs::create_directories(root_.DriveC());
    SetListingRequestRetryWait(1);
  }
  std::string D(const std::string& rel) const { return root_.Path() + "/d/" + rel; }

  // Declared before link_, so it is destroyed after it.
  kwtest::ScratchRoot root_;
  TServiceLink link_;
};

TEST_F(ReadmeFormats, AnswerNames) {
  for (const auto& [request, answer] : ReadmeArrows("answer-names"))
    EXPECT_EQ(plat::U8(ListingAnswerName(plat::W(request))), answer) << request;
  // Part 0 has no suffix, later parts have three digits, and 999 is the last that fits; 1000
  // throws instead of growing to four digits.
  EXPECT_EQ(ListingPartSuffix(0), u"");
  EXPECT_EQ(ListingPartSuffix(1), u".001");
  EXPECT_EQ(ListingPartSuffix(999), u".999");
  EXPECT_ANY_THROW(ListingPartSuffix(1000));
}

TEST_F(ReadmeFormats, ListingRequest) {
  std::vector<std::string> lines;
  // The flag returned by the split goes on to ReadListingRequest together with the lines, so both
  // steps treat the text alike.
  const bool utf8 = SplitListingRequest(JoinedLines(ReadmeExample("listing-request"), "\r\n"), lines);
  ListingJob job;
  job.Selection = std::make_unique<tSyncSelection>();
  // Starts as true so that the EXPECT_FALSE below proves that the reader has set it.
  bool subfolderSelection = true;
  ReadListingRequest(lines, utf8, u"C:\\req\\", job, subfolderSelection);
  EXPECT_EQ(job.SplitAfter, 500000);
  EXPECT_EQ(job.BasePath, u"D:\\data");
  EXPECT_TRUE(job.ZipOK);
  // A mask list that was not created counts as an empty one, so a missing list shows up as a
  // readable mismatch and not as a crash.
  auto texts = [](const TMaskList* list) {
    std::vector<std::string> out;
    if (list)
      for (const TMaskListItem& item : *list) out.push_back(plat::U8(item.Text));
    return out;
  };
  EXPECT_EQ(texts(job.Selection->UseFileMaskList.get()), (std::vector<std::string>{"*.doc", "my file.txt"}));
  EXPECT_EQ(texts(job.Selection->UseExcludeFileMaskList.get()), (std::vector<std::string>{"*.tmp"}));
  EXPECT_FALSE(job.Selection->AdditionalItems);
  EXPECT_FALSE(subfolderSelection);
  EXPECT_TRUE(job.FolderMasks.empty());
  EXPECT_FALSE(job.ScanWholeTree);
}

TEST_F(ReadmeFormats, ListingNameEscape) {
  for (const auto& [plain, escaped] : ReadmeArrows("listing-name-escape")) {
    std::string out;
    // Both sides of the arrows are hex pairs, since the names hold bytes that do not print well.
    // The result is compared as hex for the same reason.
    AppendListingName(out, plat::W(HexBytes(plain)));
    EXPECT_EQ(kwtest::Hex(out), kwtest::Hex(HexBytes(escaped))) << plain;
  }
}

// The folder sections with the entries of each in one order (the search's order is the file
// system's).
std::vector<std::string> CanonicalSections(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  std::vector<std::string> pairs;
  // Sorts the entries gathered since the last heading and adds them to the result. Sorting stays
  // inside one section, so an entry listed under the wrong folder still makes the comparison fail.
  auto flush = [&] {
    std::sort(pairs.begin(), pairs.end());
    out.insert(out.end(), pairs.begin(), pairs.end());
    pairs.clear();
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.rfind("\"DIR\":", 0) == 0 || l.rfind("\"ERR\":", 0) == 0 || l.rfind(":::", 0) == 0 ||
        l.rfind("\"VER\":", 0) == 0) {
      flush();
      out.push_back(l);
    } else if (i + 1 < lines.size()) {
      // An entry takes two lines. They are joined into one string so that sorting cannot part
      // them, and the extra step of i skips the second.
      pairs.push_back(l + "\n" + lines[i + 1]);
      ++i;
    } else {
      out.push_back(l);
    }
  }
  // No heading follows the last section, so its entries are still waiting here.
  flush();
  return out;
}

TEST_F(ReadmeFormats, ListingAnswer) {
  const std::string tree = root_.DriveC() + "/tree";
  fs::create_directories(tree + "/docs");
  fs::create_directories(root_.DriveC() + "/req");
  kwtest::WriteFile(tree + "/a.txt", "hello");
  kwtest::WriteFile(tree + "/docs/b.txt", "");
  // The times are set after both files exist, because creating b.txt changes the time of docs.
  // Naming UTC keeps the result independent of the computer's time zone.
  ASSERT_EQ(kwtest::Run("touch -d '2024-01-02 03:04:05 UTC' " + kwtest::Quote(tree + "/a.txt") + " " +
                        kwtest::Quote(tree + "/docs/b.txt") + " " + kwtest::Quote(tree + "/docs"))
                .exitCode,
            0);
  kwtest::WriteFile(root_.DriveC() + "/req/Kestrowan.listrequest$$$1", "BASEPATH:C:\\tree\r\n");
  ASSERT_TRUE(ProcessListingRequest(link_, u"C:\\req\\Kestrowan.listrequest$$$1", u"C:\\req\\"));
  const std::string answer = kwtest::ReadFile(root_.DriveC() + "/req/Kestrowan.list$$$1");
  // Without two characters the subtraction in the next check would wrap around, as size() is
  // unsigned.
  ASSERT_GE(answer.size(), 2u);
  EXPECT_EQ(answer.substr(answer.size() - 2), "\r\n");
  std::vector<std::string> lines;
  for (size_t at = 0; at < answer.size();) {
    const size_t end = answer.find("\r\n", at);
    lines.push_back(answer.substr(at, end - at));
    // After a last piece without CRLF, at moves to the end and stops the loop. An answer that ends
    // in CRLF gives no extra empty line.
    at = end == std::string::npos ? answer.size() : end + 2;
  }
  EXPECT_EQ(CanonicalSections(lines), CanonicalSections(ReadmeExample("listing-answer"))) << answer;
  for (const std::string& l : lines) {
    if (l.rfind("A:", 0) == 0) {
      EXPECT_EQ(l.size(), 56u) << l;
    }
  }
}

TEST_F(ReadmeFormats, ChecksumSlices) {
  for (const auto& [size, rest] : ReadmeArrows("checksum-slices")) {
    const int64_t fileSize = std::stoll(size);
    // The right side holds two numbers, the slice size and the length of the checksum data, parted
    // by a blank.
    const size_t blank = rest.find(' ');
    const int64_t slice = std::stoll(rest.substr(0, blank));
    const int64_t length = std::stoll(rest.substr(blank + 1));
    EXPECT_EQ(ChooseSliceSize(fileSize), slice) << size;
    // An MD5 digest has 16 bytes, so three slices make 48 bytes.
    EXPECT_EQ(CalcMD5SliceCount(fileSize, slice) * 16, length) << size;
  }
}

TEST_F(ReadmeFormats, ChecksumRequestAndFile) {
  fs::create_directories(D("watch/data"));
  kwtest::WriteFile(D("watch/data/big.bin"), std::string(5000, 'a'));
  kwtest::WriteFile(D("watch/Kestrowan.checksumrequest$$$1"), JoinedLines(ReadmeExample("checksum-request"), "\r\n"));
  ASSERT_TRUE(ProcessChecksumRequest(link_, u"D:\\watch\\Kestrowan.checksumrequest$$$1", u"D:\\watch\\"));
  std::string expected;
  // The README wraps the hex text over several lines; they are joined without line ends to compare
  // with the file's single hex string.
  for (const std::string& line : ReadmeExample("checksum-file")) expected += line;
  EXPECT_EQ(kwtest::Hex(kwtest::ReadFile(D("watch/data/big.bin.KestrowanMD5"))), expected);
  // The digests are those of the slices.
  const std::string data(5000, 'a');
  std::string digests;
  for (int64_t at = 0; at < 5000; at += ChooseSliceSize(5000)) {
    uint8_t digest[16];
    // The last slice is shorter: with slices of 2048 bytes the third starts at 4096 and has 5000 -
    // 4096 = 904 bytes.
    CalcMD5(data.data() + at, std::min<int64_t>(2048, 5000 - at), digest);
    digests.append(reinterpret_cast<const char*>(digest), 16);
  }
  EXPECT_EQ(kwtest::Hex(digests), expected);
}

TEST_F(ReadmeFormats, PackageEntryNames) {
  TdmRemoteZIP zip;
  for (const auto& [entry, target] : ReadmeArrows("package-entry-names")) {
    std::u16string name = plat::W(entry);
    // The word "fails" on the right side is a marker and not a target name. Such an entry must
    // throw with NativeError 19; for the others, name is rewritten in place and then compared.
    if (target == "fails") {
      try {
        zip.MyFileExtract(name, false);
        ADD_FAILURE() << entry << " gave " << plat::U8(name);
      } catch (const EZAException& e) {
        EXPECT_EQ(e.NativeError, 19) << entry;
      }
    } else {
      EXPECT_NO_THROW(zip.MyFileExtract(name, false)) << entry;
      EXPECT_EQ(plat::U8(name), target) << entry;
    }
  }
}

TEST_F(ReadmeFormats, PackageErrorLog) {
  const std::string incoming = D("watch/Incoming Kestrowan Packages");
  fs::create_directories(incoming);
  kwtest::WriteFile(root_.Path() + "/secret.txt", "secret");
  // zip runs inside the root folder so that the entry is plain secret.txt without a path. The
  // password makes the package one that cannot be unpacked without it.
  ASSERT_EQ(kwtest::Run("cd " + kwtest::Quote(root_.Path()) + " && zip -q -P pw " +
                        kwtest::Quote(incoming + "/p.zip") + " secret.txt")
                .exitCode,
            0);
  ProcessIncomingPackages(link_, u"D:\\watch\\");
  EXPECT_TRUE(fs::exists(incoming + "/p.zip.err"));
  EXPECT_EQ(kwtest::ReadFile(incoming + "/p.zip.err.log"), JoinedLines(ReadmeExample("package-error-log"), "\r\n"));
}

TEST_F(ReadmeFormats, StatusRecord) {
  // Starts as zeros, so the README needs to show only the parts that are not zero. Each line gives
  // a hex offset, a colon and the bytes.
  TStatusRecordBytes bytes{};
  for (const std::string& line : ReadmeExample("status-record")) {
    const size_t colon = line.find(':');
    ASSERT_NE(colon, std::string::npos) << line;
    const size_t offset = std::stoul(line.substr(0, colon), nullptr, 16);
    const std::string b = HexBytes(line.substr(colon + 1));
    // Checked before the copy, which would otherwise write past the end of the array on a wrong
    // offset.
    ASSERT_LE(offset + b.size(), bytes.size()) << line;
    std::copy(b.begin(), b.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  tStatusRecord r;
  ASSERT_TRUE(tStatusRecord::Decode(bytes.data(), bytes.size(), r));
  // Times are days counted from 1899-12-30, with the time of day as the fraction: noon is .5 and
  // six o'clock is .25.
  EXPECT_EQ(r.LocalTime, 45293.5);      // 2024-01-02 12:00
  EXPECT_EQ(r.RunningSince, 45293.25);  // 2024-01-02 06:00
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.ErrorAddr, 0u);
  EXPECT_EQ(r.CurrentActionRow, 4);
  EXPECT_EQ(r.LastSuccess, "Made checksum for 1/1 a.txt");
  EXPECT_EQ(r.LastError, "");
  EXPECT_EQ(r.CurrentAction, "Finished with 1/1 a.txt");
  // Encoding must give back all the bytes, so data that the decoder ignores, such as leftovers
  // behind a text, would show up here.
  EXPECT_TRUE(r.Encode() == bytes);
}

}  // namespace
}  // namespace kw
