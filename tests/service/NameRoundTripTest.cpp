// Names that are not UTF-8, through the running service and back: a tree of such names is
// listed, a Python peer names the listed files in a checksum request, and the checksum files
// that come back are compared with hashlib's.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "platform/services/ServiceManager.h"
#include "tests/service/ServiceTestSupport.h"

namespace {

namespace fs = std::filesystem;
using kwsvc::Exists;
using kwsvc::WaitUntil;

using kwsvc::kProgram;
using kwsvc::kSc;

class NameRoundTrip : public kwsvc::ServiceTest {
 protected:
  void TearDown() override {
    kwtest::Run(kSc + " stop Kestrowan_RemoteService >/dev/null 2>&1");
    kwtest::Run(kProgram + " /UNINSTALL /SILENT >/dev/null 2>&1");
    kwsvc::ServiceTest::TearDown();
  }
  // Puts a request into C:\watch under a name the service does not look for first.
  void Put(const std::string& name, const std::string& bytes) const {
    const std::string temp = root_.DriveC() + "/watch/incoming.tmp";
    kwtest::WriteFile(temp, bytes);
    fs::rename(temp, root_.DriveC() + "/watch/" + name);
  }
};

std::vector<std::string> CrLfLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2)
    lines.push_back(text.substr(start, at - start));
  return lines;
}

TEST_F(NameRoundTrip, ListedNamesComeBackInAChecksumRequest) {
  Registry(
      "[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n\"RemoteServiceFlag\"=\"65536\"\n");
  // file on disk (native bytes) -> its line in the listing.
  struct Case {
    std::string native;
    std::string listed;
  };
  const Case files[] = {
      {"latin1-caf\xE9.txt", "latin1-caf\xED\xB3\xA9.txt"},
      {"raw-\xFF-byte", "raw-\xED\xB3\xBF-byte"},
      {"surrogate-\xED\xA0\x80", "surrogate-\xED\xB3\xAD\xED\xB2\xA0\xED\xB2\x80"},
      {"dir-\xE9-latin1/caf\xE9.bin", "caf\xED\xB3\xA9.bin"},
      // Valid text stays as it is; a character outside the BMP stays one 4-byte sequence.
      {"caf\xC3\xA9-utf8.txt", "caf\xC3\xA9-utf8.txt"},
      {"smile-\xF0\x9F\x98\x80.txt", "smile-\xF0\x9F\x98\x80.txt"},
  };
  std::string content = "round trip ";
  for (int i = 0; i < 2000; ++i) content += std::to_string(i * 7919 % 1000);  // a few slices
  for (const Case& c : files) Request("watch/tree/" + c.native, 0, content + c.native);

  auto r = kwtest::Run(kProgram + " /INSTALL /SILENT 2>&1");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  r = kwtest::Run(kSc + " start Kestrowan_RemoteService 2>&1");
  ASSERT_EQ(r.exitCode, 0) << r.output << Log();

  // The listing.
  Put("Kestrowan.listrequest$$$", "BASEPATH:C:\\watch\\tree\r\n");
  const std::string answer = root_.DriveC() + "/watch/Kestrowan.list$$$";
  ASSERT_TRUE(WaitUntil([&] { return Exists(answer) && !Exists(root_.DriveC() + "/watch/Kestrowan.listrequest$$$"); },
                        30000))
      << Log();
  const std::string listing = kwtest::ReadFile(answer);
  const auto lines = CrLfLines(listing);
  const std::set<std::string> lineSet(lines.begin(), lines.end());
  for (const Case& c : files) EXPECT_EQ(lineSet.count(c.listed), 1u) << kwtest::Hex(c.listed) << "\n" << listing;
  EXPECT_EQ(lineSet.count("\"DIR\":\\dir-\xED\xB3\xA9-latin1"), 1u) << listing;
  EXPECT_EQ(listing.find("\xEF\xBF\xBD"), std::string::npos) << "U+FFFD in the listing";
  // The peer reads the names back with Python's surrogateescape and finds the tree.
  r = kwtest::Run(std::string(kwtest::Python()) + " " + kwtest::TestSourceDir() +
                  "/service/listing_checker.py --parts 1 --base " + kwtest::Quote(root_.DriveC() + "/watch/tree") +
                  " --answer " + kwtest::Quote(answer) + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.output;

  // The listed names, fed back.
  const std::string request = root_.Path() + "/checksumrequest";
  r = kwtest::Run(std::string(kwtest::Python()) + " " + kwtest::TestSourceDir() +
                  "/service/checksum_request_from_listing.py " + kwtest::Quote(answer) + " tree " +
                  kwtest::Quote(request));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), static_cast<long>(std::size(files))) << r.output;
  Put("Kestrowan.checksumrequest$$$", kwtest::ReadFile(request));
  ASSERT_TRUE(WaitUntil([&] { return !Exists(root_.DriveC() + "/watch/Kestrowan.checksumrequest$$$"); }, 60000))
      << Log();

  // Each checksum file beside its data file, byte for byte as hashlib makes it.
  std::set<std::string> expected;
  for (const Case& c : files) {
    const std::string data = root_.DriveC() + "/watch/tree/" + c.native;
    const std::string oracle = root_.Path() + "/oracle";
    r = kwtest::Run(std::string(kwtest::Python()) + " " + kwtest::TestSourceDir() + "/service/checksum_oracle.py " +
                    kwtest::Quote(data) + " " + kwtest::Quote(oracle) + " v5");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    ASSERT_TRUE(Exists(data + ".KestrowanMD5")) << kwtest::Hex(c.native) << Log();
    const std::string got = kwtest::ReadFile(data + ".KestrowanMD5");
    EXPECT_GT(got.size(), 16u);
    EXPECT_EQ(kwtest::Hex(got), kwtest::Hex(kwtest::ReadFile(oracle))) << kwtest::Hex(c.native);
    expected.insert(data);
    expected.insert(data + ".KestrowanMD5");
  }
  expected.insert(root_.DriveC() + "/watch/tree/dir-\xE9-latin1");
  // Nothing else: no stray checksum file under a name the request did not mean.
  std::set<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root_.DriveC() + "/watch/tree")) found.insert(e.path().string());
  EXPECT_EQ(found, expected);
}

}  // namespace
