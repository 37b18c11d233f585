// Opens an archive held in memory (rebuilding its directory from local headers when the first
// byte is even) and decodes its entries with the password the seeds use: even entries through
// the entry decoder, odd ones through the archiver's one-entry extraction, then, where it fits, all through its test loop. What an input may
// decode is capped at 1 MiB in all, so that an entry declaring gigabytes costs no more than a
// small one. AES keys are derived with the iteration count the format fixes, for the first
// kAesEntries AES entries of an input only: one derivation costs as much as decoding a great
// many small entries, and a third AES entry runs the same code as the first. Bad archives may
// raise the engine's or the stream's exceptions; nothing may crash, leak or loop, and no entry
// may give more bytes than its declared size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "zip/ZADirManager.h"
#include "zip/ZipArchiver.h"

namespace {

volatile uint64_t g_sink;

constexpr uint64_t kBudget = 1 << 20;
constexpr int kAesEntries = 2;

// Whether decoding the entry derives AES keys (as the decoder decides it).
bool DerivesKeys(const kw::TDirItem& item) {
  return (item.CentralDir.genPurposeFlag & kw::ZAFlagEncrypted) != 0 && item.ZAEncryptionAlgorithm != kw::caPkzipClassic;
}

// Raised by the sink once the input's budget is spent; it ends the entry being decoded.
struct BudgetSpent : std::exception {};

// Takes the decoded bytes without keeping them; a byte beyond the entry's declared size ends
// the run, and the budget shared by all entries ends the entry.
class BoundedSink : public kw::TStream {
 public:
  BoundedSink(uint64_t limit, uint64_t& budget) : limit_(limit), budget_(budget) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t count) override {
    if (count < 0 || static_cast<uint64_t>(position_) + static_cast<uint64_t>(count) > limit_) std::abort();
    if (static_cast<uint64_t>(count) > budget_) {
      budget_ = 0;
      throw BudgetSpent();
    }
    budget_ -= static_cast<uint64_t>(count);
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
  uint64_t& budget_;
  int64_t position_ = 0;
  int64_t size_ = 0;
};

uint64_t DecodeAll(kw::TZipArchiver& arc, kw::TStream& stream) {
  using namespace kw;
  arc.SetPassword("secret");
  arc.SetFallbackPassword("secret");
  uint64_t h = 0;
  uint64_t budget = kBudget;
  const TZADirArray& dir = *arc.DirManager()->CDir;
  int aesEntries = 0;
  for (int i = 0; i < dir.Count() && budget > 0; ++i) {
    TDirItem item = dir.GetItem(i);
    if (DerivesKeys(item) && ++aesEntries > kAesEntries) continue;
    BoundedSink sink(ZAEntryUncompSize(item.CentralDir, item.Zip64ExtInfo), budget);
    try {
      if (i % 2 == 0) {
        stream.SetPosition(static_cast<int64_t>(ZAEntryLocalHeaderOffset(item.CentralDir, item.Zip64ExtInfo)));
        h += arc.ExtractItem(stream, sink, item, 0, 0) ? 1 : 2;
      } else {
        arc.ExtractEntryToStream(i, sink, 0, 0);
        h += 4;
      }
    } catch (const std::exception&) {
      h += 3;  // a refused entry (unsupported method, damaged data, the budget) is an answer
    }
    h += static_cast<uint64_t>(sink.Size());
  }
  // The test loop decodes everything once more: only where what the entries declare fits
  // what is left of the budget, and the archive has no more AES entries than the cap.
  uint64_t declared = 0;
  aesEntries = 0;
  for (int i = 0; i < dir.Count() && declared <= budget; ++i) {
    const TDirItem& item = dir.GetItem(i);
    declared += std::min<uint64_t>(ZAEntryUncompSize(item.CentralDir, item.Zip64ExtInfo), kBudget + 1);
    if (DerivesKeys(item)) ++aesEntries;
  }
  if (declared > budget || aesEntries > kAesEntries) return h;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kw::TReadOnlyMemoryStream stream(data, size);
  kw::TZipArchiver arc;
  arc.SetOpenCorruptedArchives(size == 0 || (data[0] & 1) == 0);
  try {
    arc.OpenArchive(&stream, false);
    g_sink = DecodeAll(arc, stream);
    arc.CloseArchive();
  } catch (const std::exception&) {
    // A refused archive is an answer, not a failure.
  }
  return 0;
}
