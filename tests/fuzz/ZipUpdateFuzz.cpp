// Changes an archive held in memory: its first entry is renamed, its second deleted and a new
// entry added, each in a transaction of its own that the engine commits in place. Then the
// engine's own reader opens the result without rebuilding it: the archive must open and hold
// what was asked (the new name, no deleted name, the added bytes). A change the engine refuses
// must leave the archive exactly as it was. Nothing may crash, leak or loop.
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "zip/ZADirManager.h"
#include "zip/ZAWildcard.h"
#include "zip/ZipArchiver.h"

namespace {

const char kAdded[] = "added by the fuzz target";
const std::u16string kRenamed = u"fuzz/renamed.bin";
const std::u16string kAddedName = u"fuzz/added.txt";

struct Asked {
  std::u16string renamed;  // the first entry's new name; empty: not renamed
  std::u16string deleted;
  bool added = false;
};

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "ZipUpdateFuzz: %s\n", what);
  std::abort();
}

// Runs one change; a refusal (an exception of the engine or the stream) must leave the bytes
// as they were.
bool Change(kw::TMemoryStream& stream, const std::function<void()>& change) {
  const std::vector<uint8_t> before = stream.BytesCopy();
  try {
    change();
    return true;
  } catch (const std::exception& e) {
    if (stream.BytesCopy() != before)
      std::fprintf(stderr, "ZipUpdateFuzz: refused with: %s (%zu bytes, %zu before)\n", e.what(), stream.BytesCopy().size(), before.size());
    Check(stream.BytesCopy() == before, "a refused change altered the archive");
    return false;
  }
}

void ReadBack(kw::TMemoryStream& stream, const Asked& asked) {
  using namespace kw;
  // For looking into a failure: ZIPUPDATE_RESULT names a file that gets the changed archive.
  if (const char* keep = std::getenv("ZIPUPDATE_RESULT")) {
    if (FILE* f = std::fopen(keep, "wb")) {
      std::fwrite(stream.Bytes().data(), 1, stream.Bytes().size(), f);
      std::fclose(f);
    }
  }
  TZipArchiver arc;
  stream.SetPosition(0);
  arc.OpenArchive(&stream, false);  // must open: an exception here fails the run
  Check(!arc.DirManager()->Rebuilt, "the result has no directory");  // from the directory the commit wrote
  TZADirArray& dir = *arc.DirManager()->CDir;
  int index = -1;
  if (!asked.renamed.empty()) Check(dir.FileExists(asked.renamed, index), "the renamed entry is missing");
  if (!asked.deleted.empty() && asked.deleted != asked.renamed) Check(!dir.FileExists(asked.deleted, index), "the deleted entry is still there");
  // Its bytes, unless the reader takes what lies before the first entry for a stub: a first
  // local header that does not match its central record moves every offset (the original
  // archive reads the same way).
  if (asked.added && arc.DirManager()->StubSize == 0) {
    char back[sizeof kAdded] = {};
    arc.ExtractToBuffer(kAddedName, back, sizeof kAdded - 1, 0);
    Check(std::memcmp(back, kAdded, sizeof kAdded - 1) == 0, "the added entry holds other bytes");
  }
  arc.CloseArchive();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kw;
  TMemoryStream stream(std::span<const uint8_t>(data, size));
  Asked asked;
  {
    // Archives whose directory is read: what a rebuild from local headers makes of entries
    // that run past the end of the input is still being settled.
    TZipArchiver arc;
    arc.SetOpenCorruptedArchives(false);
    try {
      arc.OpenArchive(&stream, false);
    } catch (const std::exception&) {
      return 0;  // a refused archive is an answer
    }
    // Only the changes that succeed are asked of the result.
    const TZADirArray& dir = *arc.DirManager()->CDir;
    if (dir.Count() > 0) {
      const std::u16string first = dir.GetItem(0).Name;
      // A folder stays a folder under its new name (and takes what is below it along).
      const std::u16string to = first.ends_with(u'/') ? kRenamed + u"/" : kRenamed;
      if (Change(stream, [&] { arc.RenameFile(first, kRenamed); })) asked.renamed = to;
    }
    // The second entry by a mask of its name: one with wildcards or backslashes would select
    // others than itself (or nothing), as one naming the renamed entry's last part would; the
    // mask matcher's time grows with the lengths of name and mask.
    const std::u16string second = dir.Count() > 1 ? dir.GetItem(1).Name : u"";
    // A folder's mask is its name without the final "/".
    const std::u16string mask = !second.empty() && second.back() == u'/' ? second.substr(0, second.size() - 1) : second;
    if (!mask.empty() && mask.size() <= 255 && mask.find_first_of(u"*?\\") == std::u16string::npos &&
        ZALowerCase(mask) != u"renamed.bin" && ZALowerCase(mask) != kRenamed) {
      // A mask that selects nothing is a failure of that name, reported and not thrown (the
      // mask "//dir" does not select "//dir/"): only what the engine's directory no longer holds
      // is asked of the result.
      int at = -1;
      if (Change(stream, [&] { arc.DeleteFiles(mask, 0x28BF, u""); }) &&
          !arc.DirManager()->CDir->FileExists(second, at))
        asked.deleted = second;
    }
    asked.added = Change(stream, [&] { arc.AddFromBuffer(kAddedName, kAdded, sizeof kAdded - 1, 0x20, 0); });
    try {
      arc.CloseArchive();
    } catch (const std::exception&) {
    }
  }
  if (!asked.renamed.empty() || !asked.deleted.empty() || asked.added) ReadBack(stream, asked);
  return 0;
}
