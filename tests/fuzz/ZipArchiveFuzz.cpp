// Opens an archive held in memory, reads its directory (rebuilding it from local headers when
// the first byte is even), walks every entry's record fields and decodes every entry into
// memory, once without and once with a password: through the entry decoder, through the
// archiver's one-entry extraction and through its test loop. Bad archives may raise the engine's or the
// stream's exceptions; nothing may crash, leak or loop, and no entry may give more bytes
// than its declared size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "zip/ZADirManager.h"
#include "zip/ZipArchiver.h"

namespace {

volatile uint64_t g_sink;

// Takes the decoded bytes without keeping them; any byte beyond the limit ends the run.
class BoundedSink : public kw::TStream {
 public:
  explicit BoundedSink(uint64_t limit) : limit_(limit) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t count) override {
    if (count < 0 || static_cast<uint64_t>(position_) + static_cast<uint64_t>(count) > limit_) std::abort();
    position_ += count;
    if (position_ > size_) size_ = position_;
    return count;
  }
  int64_t Seek(int64_t offset, kw::TSeekOrigin origin) override {
    position_ = origin == kw::soBeginning ? offset : origin == kw::soCurrent ? position_ + offset : size_ + offset;
    return position_;
  }
  int64_t Size() override { return size_; }
  void SetSize(int64_t size) override { size_ = size; }

 private:
  uint64_t limit_;
  int64_t position_ = 0;
  int64_t size_ = 0;
};

uint64_t DecodeAll(kw::TZipArchiver& arc, kw::TStream& stream, const char* password) {
  using namespace kw;
  arc.SetPassword(password);
  arc.SetFallbackPassword(password);
  uint64_t h = 0;
  TZADirArray& dir = *arc.DirManager()->CDir;
  for (int i = 0; i < dir.Count(); ++i) {
    TDirItem item = dir.GetItem(i);
    const uint64_t declared = ZAEntryUncompSize(item.CentralDir, item.Zip64ExtInfo);
    BoundedSink sink(declared);
    try {
      stream.SetPosition(static_cast<int64_t>(ZAEntryLocalHeaderOffset(item.CentralDir, item.Zip64ExtInfo)));
      h += arc.ExtractItem(stream, sink, item, 0, 0) ? 1 : 2;
    } catch (const std::exception&) {
      h += 3;  // a refused entry (no password handler, unsupported method) is an answer
    }
    h += static_cast<uint64_t>(sink.Size());
  }
  return h;
}

// The archiver's own roads: every entry extracted into a bounded sink by index, then the
// test loop over all entries with a failure handler.
uint64_t ExtractAll(kw::TZipArchiver& arc, const char* password) {
  using namespace kw;
  arc.SetPassword(password);
  arc.SetFallbackPassword(password);
  uint64_t h = 0;
  const TZADirArray& dir = *arc.DirManager()->CDir;
  for (int i = 0; i < dir.Count(); ++i) {
    const TDirItem& item = dir.GetItem(i);
    BoundedSink sink(ZAEntryUncompSize(item.CentralDir, item.Zip64ExtInfo));
    try {
      arc.ExtractEntryToStream(i, sink, 0, 0);
      h += 1;
    } catch (const std::exception&) {
      h += 2;
    }
    h += static_cast<uint64_t>(sink.Size());
  }
  arc.FileMasks() = {u"*"};
  arc.OnProcessFileFailure = [&h](TZABaseArchiver*, const std::u16string&, TZAProcessOperation, int32_t code, int32_t,
                                  const std::u16string&, TZAAction& action) {
    h += static_cast<uint64_t>(code);
    action = fxaIgnore;
  };
  try {
    arc.TestFiles();
  } catch (const std::exception&) {
    h += 5;  // an exception of another class than the engine's ends the loop
  }
  arc.OnProcessFileFailure = nullptr;
  return h;
}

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
    g_sink = DecodeAll(arc, stream, "");
    g_sink = DecodeAll(arc, stream, "secret");
    g_sink = ExtractAll(arc, "");
    g_sink = ExtractAll(arc, "secret");
    arc.CloseArchive();
  } catch (const std::exception&) {
    // A refused archive is an answer, not a failure.
  }
  return 0;
}
