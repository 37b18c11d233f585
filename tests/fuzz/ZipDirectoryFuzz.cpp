// Opens an archive held in memory and reads its directory (rebuilding it from local headers
// when the first byte is even), walks every entry's record fields and names, then plans an
// update without writing it: a rename, a delete, an add and a comment inside one transaction
// that is cancelled. Bad archives may raise the engine's or the stream's exceptions; nothing
// may crash, leak or loop. No entry data is decoded (ZipEntryDataFuzz does that).
#include <cstddef>
#include <cstdint>
#include <exception>

#include "zip/ZADirManager.h"
#include "zip/ZAErrors.h"
#include "zip/ZipArchiver.h"

namespace {

volatile uint64_t g_sink;

uint64_t Walk(kw::TZipArchiver& arc) {
  using namespace kw;
  uint64_t h = static_cast<uint64_t>(arc.FileCount()) + arc.Comment().size();
  const TZADirManager& dm = *arc.DirManager();
  h += static_cast<uint64_t>(dm.StubSize) + static_cast<uint64_t>(dm.CentralDirOffset);
  const TZADirArray& dir = *dm.CDir;
  for (int i = 0; i < dir.Count(); ++i) {
    const TDirItem& item = dir.GetItem(i);
    const TZAZipCentralDir& cd = item.CentralDir;
    h = h * 31 + cd.versionMadeBy + cd.extractVersion + cd.genPurposeFlag + cd.compMethod + cd.lastModTime +
        cd.lastModDate + cd.crc32 + cd.externalAttr + cd.internalAttr;
    h += ZAEntryCompSize(cd, item.Zip64ExtInfo) + ZAEntryUncompSize(cd, item.Zip64ExtInfo) +
         ZAEntryLocalHeaderOffset(cd, item.Zip64ExtInfo) + ZAEntryDiskNumberStart(cd, item.Zip64ExtInfo);
    h += item.Name.size() + item.Comment.size() + item.CompressionMethod + item.ZAEncryptionAlgorithm;
    if (item.StoredName) {
      // The stored bytes decoded again, as every reading road decodes them.
      h += ZADecodeEntryName(*item.StoredName, cd.versionMadeBy, cd.genPurposeFlag, true).size();
      h += ZADecodeEntryName(*item.StoredName, cd.versionMadeBy, cd.genPurposeFlag, false).size();
    }
    for (const TZAExtraFieldDataBlock& f : item.ExtraFields) h += f.headerID + f.dataSize + (f.pData ? f.pData->size() : 0);
    int found = -1;
    if (const_cast<TZADirArray&>(dir).FileExists(item.Name, found)) h += static_cast<uint64_t>(found);
  }
  return h;
}

// Marks changes in the entry list the way the writing operations do, then cancels: the
// operations nest inside the outer transaction, so nothing reaches the stream.
uint64_t Plan(kw::TZipArchiver& arc) {
  using namespace kw;
  const TZADirArray& dir = *arc.DirManager()->CDir;
  uint64_t h = 0;
  arc.BeginUpdate();
  try {
    if (dir.Count() > 0) arc.RenameFile(dir.GetItem(0).Name, u"planned/renamed.txt");
  } catch (const EZAException& e) {
    h += static_cast<uint64_t>(e.NativeError);
  }
  try {
    // By a short name without wildcards: the mask matcher takes time in proportion to the
    // lengths of name and mask, which would be all this step measured.
    if (dir.Count() > 1 && dir.GetItem(1).Name.size() <= 255 &&
        dir.GetItem(1).Name.find_first_of(u"*?") == std::u16string::npos)
      arc.DeleteFiles(dir.GetItem(1).Name, 0x28BF, u"");
  } catch (const EZAException& e) {
    h += static_cast<uint64_t>(e.NativeError);
  }
  arc.AddFromBuffer(u"planned/added.txt", "added", 5, 0x20, 0);
  arc.SetComment("planned");
  for (int i = 0; i < dir.Count(); ++i) h += dir.GetItem(i).Modified ? 1 : 0;
  arc.CancelUpdate();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kw::TReadOnlyMemoryStream stream(data, size);
  kw::TZipArchiver arc;
  arc.SetOpenCorruptedArchives(size == 0 || (data[0] & 1) == 0);
  try {
    arc.OpenArchive(&stream, false);
    g_sink = Walk(arc);
    g_sink = Plan(arc);
    arc.CloseArchive();
  } catch (const std::exception&) {
    // A refused archive is an answer, not a failure.
  }
  return 0;
}
