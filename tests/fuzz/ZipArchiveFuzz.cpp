// Opens an archive held in memory, reads its directory (rebuilding it from local headers when
// the first byte is even) and walks every entry's record fields. Bad archives may raise the
// engine's or the stream's exceptions; nothing may crash, leak or loop.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "zip/ZADirManager.h"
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
    for (const TZAExtraFieldDataBlock& f : item.ExtraFields) h += f.headerID + f.dataSize + (f.pData ? f.pData->size() : 0);
    int found = -1;
    if (const_cast<TZADirArray&>(dir).FileExists(item.Name, found)) h += static_cast<uint64_t>(found);
  }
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
    arc.CloseArchive();
  } catch (const std::exception&) {
    // A refused archive is an answer, not a failure.
  }
  return 0;
}
