// Entry data: deflating, encrypting and writing one entry; reading, decrypting, inflating
// and checking one entry. Raw deflate streams throughout (the archive holds no zlib wrapper).
#include "zip/ZACompression.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/fs/FileSystem.h"
#include "platform/system/AlignedMemory.h"
#include "zip/ZAAES.h"
#include "zip/ZABaseArchiver.h"
#include "zip/ZACrc32.h"
#include "zip/ZADirManager.h"
#include "zip/ZAErrors.h"
#include "zip/ZATraditional.h"
#include "zip/ZAUtils.h"

namespace kw {

namespace {

// The init calls compare the first character of this text with the linked zlib's own version and
// refuse on a mismatch, so what counts here is the leading 1.
constexpr const char* kZlibVersion = "1.2.3";
constexpr uint16_t kAesVendorVersion = 2;

// Anything that is neither 128 nor 192 comes out as 256, so callers test ZAIsAes first.
int AesBits(TZACryptoAlgorithm a) { return a == caAES_128 ? 128 : a == caAES_192 ? 192 : 256; }

// Output room for one deflated chunk of n bytes: more than zlib's worst case with a flush.
int64_t DeflateRoom(int64_t n) { return ((n + n / 10 + 12) + 255) & ~int64_t{255}; }

// A chunk buffer of the decoder, page-aligned (reads from the page cache into a buffer just
// past a page boundary are several times slower), never cleared (it is written before it is
// read) and kept per thread between entries: clearing and faulting in 2 MiB of fresh pages for
// every entry cost more than inflating the small ones. A decode nested in an event handler
// takes its own. Not file-local: the decoder, a class of the header, holds one.
}  // namespace

class ZARawBuffer {
 public:
  static constexpr size_t kSize = static_cast<size_t>(ZAExtractChunkSize) + 2;
  ZARawBuffer() {
    // Taking the block out of the spare list is what keeps a nested decode apart: it finds the
    // list shorter or empty and allocates a block of its own.
    std::vector<ZAPageAlignedBlock>& spare = Spare();
    if (spare.empty()) {
      bytes_ = ZANewPageAlignedBlock(kSize);
    } else {
      bytes_ = std::move(spare.back());
      spare.pop_back();
    }
  }
  ~ZARawBuffer() {
    std::vector<ZAPageAlignedBlock>& spare = Spare();
    // One decode holds two buffers, its output buffer and its input chunk, so two spares per
    // thread cover the next entry. A third block, left by a nested decode, is freed with the
    // object.
    if (spare.size() < 2) spare.push_back(std::move(bytes_));
  }
  ZARawBuffer(const ZARawBuffer&) = delete;
  ZARawBuffer& operator=(const ZARawBuffer&) = delete;
  uint8_t* data() { return bytes_.get(); }
  size_t size() const { return size_; }
  // Changes only the length reported by size(); the block keeps its full kSize and its old
  // contents. Requests above kSize are cut down to it.
  void resize(size_t n) { size_ = std::min(n, kSize); }

 private:
  static std::vector<ZAPageAlignedBlock>& Spare() {
    thread_local std::vector<ZAPageAlignedBlock> spare;
    return spare;
  }
  ZAPageAlignedBlock bytes_;
  size_t size_ = 0;
};

namespace {

// Writes the entry record copy back however CompressItem or ExtractItem is left.
struct CentralDirWriteBack {
  TDirItem& item;
  TZAZipCentralDir& copy;
  // Runs on return and on exception alike, so flags and sizes already set in the copy reach the
  // item even when the entry fails. Until then item.CentralDir still shows the old values to calls
  // that are handed the item.
  ~CentralDirWriteBack() { item.CentralDir = copy; }
};

}  // namespace

// Ranges are half-open. If entry 1 holds [100, 200) of volume 0, entry 2 is refused [150, 300),
// because the span before it ends at 200, past 150. It is granted [200, 300), which merely
// touches. All checks come before the map is changed, so a refusal leaves no trace.
bool TZACoveredSpans::Take(int32_t entry, int32_t volume, int64_t first, int64_t end) {
  if (end <= first) return true;
  const auto key = std::make_pair(volume, first);
  auto next = spans_.lower_bound(key);
  // The spans are disjoint: only the one before and those from first on can meet this one.
  if (next != spans_.begin()) {
    const auto before = std::prev(next);
    if (before->first.first == volume && before->second.end > first && before->second.entry != entry) return false;
  }
  for (auto it = next; it != spans_.end() && it->first.first == volume && it->first.second < end; ++it)
    if (it->second.entry != entry) return false;
  // The loop above has already refused a span of another entry starting here, so this one belongs
  // to the same entry. The larger end is kept, so a shorter retry does not give bytes back.
  if (next != spans_.end() && next->first == key) {
    next->second.end = std::max(next->second.end, end);
    return true;
  }
  spans_.emplace(key, Span{end, entry});
  return true;
}

// CompressItem reads and deflates the source in pieces of this size, and ZAMaxStoredDataSize adds
// up its bound over the same pieces, so both must keep using this one function. Mode 0 and modes
// above 9 fall to the middle size of 1 MiB.
int64_t BufferSizeForMode(uint8_t mode) {
  if (mode >= 1 && mode <= 3) return 524288;
  if (mode >= 7 && mode <= 9) return 1572864;
  return 1048576;
}

// Read as one big-endian number, each pair is a multiple of 31, as the zlib format demands: 0x789C
// is 30876, or 31 times 996. A changed second byte has to keep that property.
std::array<uint8_t, 2> ZlibHeaderForLevel(int level) {
  switch (level) {
    case 1:
    case 2:
      return {0x78, 0x01};
    case 3:
    case 4:
      return {0x78, 0x5E};
    case 5:
    case 6:
      return {0x78, 0x9C};
    default:
      return {0x78, 0xDA};
  }
}

bool UseMemoryTempForSpanning(std::u16string_view) { return false; }

bool RemoveEmptyFolderTree(std::u16string_view path) {
  const std::u16string folder = ZARemoveBackslash(path);
  const uint32_t attr = ZAFileGetAttr(folder);
  // A path that is already gone counts as success, since the result tells whether the path is
  // absent and not whether this call removed it.
  if (attr == plat::INVALID_FILE_ATTRIBUTES) return !ZAFileExists(folder);
  if ((attr & plat::FILE_ATTRIBUTE_DIRECTORY) == 0 || (attr & plat::FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
  bool empty = true;
  TZASearchRec rec;
  // The walk ends at the first entry that cannot go, but subfolders removed before it stay
  // removed. With an empty folder b listed ahead of a file c.txt, b disappears and the parent
  // remains.
  for (int r = ZAFindFirst(folder + u"\\*", 0x1F7, rec); r == 0 && empty; r = ZAFindNext(rec)) {
    if (rec.Name == u"." || rec.Name == u"..") continue;
    const bool plainFolder = (rec.Attr & plat::FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                             (rec.Attr & plat::FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    empty = plainFolder && RemoveEmptyFolderTree(folder + u"\\" + rec.Name);
  }
  ZAFindClose(rec);
  if (!empty) return false;
  plat::RemoveDirectory(folder);
  // The answer comes from looking at the path again, not from the result of the removal call.
  return !ZAFileExists(folder) && !ZADirectoryExists(folder);
}

// For 2,000,000 bytes deflated in mode 6 there is one full chunk of 1,048,576 and a rest of
// 951,424. Their rooms are 1,153,536 and 1,046,784, together 2,200,320, and the encryption
// overhead is added to that. A stored or empty source counts with its own size, without any
// deflate room.
uint64_t ZAMaxStoredDataSize(uint64_t sourceSize, uint8_t mode, uint16_t method, uint64_t encryptionOverhead) {
  uint64_t data = sourceSize;
  if (method != 0 && sourceSize > 0) {
    const uint64_t chunk = static_cast<uint64_t>(BufferSizeForMode(mode));
    const uint64_t full = sourceSize / chunk, rest = sourceSize % chunk;
    data = full * static_cast<uint64_t>(DeflateRoom(static_cast<int64_t>(chunk))) +
           (rest ? static_cast<uint64_t>(DeflateRoom(static_cast<int64_t>(rest))) : 0);
  }
  return data + encryptionOverhead;
}

bool ZAMayNeedZip64(uint64_t sourceSize, uint8_t mode, uint16_t method, uint64_t encryptionOverhead) {
  // Reaching the sentinel is enough, because that value in a 32-bit field means the real size
  // stands elsewhere. A stored source of 4,294,967,290 bytes is below it, but 12 bytes of overhead
  // bring it to 4,294,967,302 and the answer to true.
  return sourceSize >= ZASentinel32 || ZAMaxStoredDataSize(sourceSize, mode, method, encryptionOverhead) >= ZASentinel32;
}

// Returns true once all bytes are written, and false only when the disk-full handler cancels. A
// partial write moves the pointer on, so a retry sends just the bytes still missing.
bool TZABaseArchiver::WriteWithRetry(TStream& dest, const void* data, int64_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (count > 0) {
    const int64_t n = dest.Write(p, count);
    if (n > 0) {
      p += n;
      count -= n;
      continue;
    }
    // A write that returns zero or less lands here. If the handler leaves cancel false, the same
    // bytes are tried again, with no limit on the number of rounds.
    bool cancel = false;
    DoDiskFull(FVolumeNumberInfo->VolumeNumber(), VolumeFileName, cancel);
    if (cancel) {
      // Callers tell a cancelled entry from a failed one by this flag: CompressItem returns false
      // when it is set and raises an exception when it is not.
      FProgressCancel = true;
      return false;
    }
  }
  return true;
}

// The pieces of both routines that reach into the archiver's state.
struct ZAEntryData {
  static void CompressProgress(TZABaseArchiver& a, const TDirItem& item) {
    if (!a.FProgressEnabled) return;
    const double file = a.FProgressMax > 0 ? static_cast<double>(a.FProgress) / a.FProgressMax * 100.0 : 100.0;
    const double overall =
        a.FProcessedFilesTotalSize == 0
            ? 50.0
            : static_cast<double>(a.FProcessedFilesSize + a.FProgress) / a.FProcessedFilesTotalSize * 100.0;
    a.DoFileProgress(item.Name, item.Operation, file, ppProcess, a.FProgressCancel);
    // Once the file handler has cancelled, the overall handler is not called, so it gets no chance
    // to reset the same flag.
    if (a.FProgressCancel) return;
    a.DoOverallProgress(item.Operation, ppProcess, overall, a.FProgressCancel);
  }

  static void ExtractProgress(TZABaseArchiver& a, const TDirItem& item) {
    if (!a.FProgressEnabled) return;
    const double part = a.FProgressMax > 0 ? static_cast<double>(a.FProgress) / a.FProgressMax : 1.0;
    // Overall progress on extracting counts entries, not bytes. With FProcessedFileNo at 2, four
    // entries in all and the current one half done, it is (0.5 + 2) / 4, or 62.5 percent.
    const double overall =
        a.FProcessedFileCount > 0 ? (part + a.FProcessedFileNo) / a.FProcessedFileCount * 100.0 : part * 100.0;
    a.DoFileProgress(item.Name, item.Operation, part * 100.0, ppProcess, a.FProgressCancel);
    if (a.FProgressCancel) return;
    a.DoOverallProgress(item.Operation, ppProcess, overall, a.FProgressCancel);
  }

  // State of one entry being decoded.
  struct Decoder {
    Decoder(TZABaseArchiver& arc, TStream* stream, TStream& output, TDirItem& entry)
        : a(arc), in(stream), out(output), item(entry) {}
    TZABaseArchiver& a;
    // A pointer, since moving to another volume replaces the archiver's stream and this has to be
    // set to the new one after each RequestVolume.
    TStream* in;
    TStream& out;
    TDirItem& item;
    TZALocalFileHeader local;
    // Owned by ExtractItem. Null together with encrypted set means the classic PKZIP cipher and
    // its keys are used.
    TAESCryptoTransform* aes = nullptr;
    bool encrypted = false;
    PkzipClassicKeys keys;
    uint64_t compSize = 0;    // data bytes (encryption overhead taken off)
    uint64_t uncompSize = 0;  // the declared size: nothing is written beyond it
    // Zero asks for the whole entry; any other value asks for that many bytes from startPosition,
    // and the size and checksum tests are then left out.
    uint32_t count = 0;
    int64_t startPosition = 0;
    // Kept in the running, uninverted form; comparisons use its complement.
    uint32_t crc = 0xFFFFFFFFu;
    uint64_t produced = 0;
    bool deflated = false;
    bool streamEnded = false;
    bool oversized = false;
    // Zeroed so that zlib finds null allocator fields and uses its own allocation routines.
    z_stream zs{};
    ZARawBuffer outBuffer;
    int32_t dataVolume = -1;
    int64_t dataPosition = 0;
    // The entry's bytes not yet recorded as covered, beyond the last volume recorded.
    int32_t coverVolume = INT32_MAX;
    int64_t coverLeft = 0;

    // Records the entry's bytes on a volume just reached; code 35 when another entry took any.
    void CoverThisVolume() {
      if (!a.FCovered || coverLeft <= 0) return;
      const int32_t volume = a.FVolumeNumberInfo->VolumeNumber();
      // Volumes are recorded in rising order, once each. A password retry goes back to the first
      // data volume and reads on through the same ones, and this test keeps them from being
      // counted again.
      if (volume <= coverVolume) return;
      // With 700 bytes left and a volume of 500, [0, 500) is recorded and 200 wait for the next
      // volume.
      const int64_t part = std::min(coverLeft, std::max<int64_t>(in->Size(), 0));
      coverVolume = volume;
      coverLeft -= part;
      if (!a.FCovered->Take(a.FCoveringEntry, volume, 0, part)) throw EZAException(35, 0, a.Name());
    }

    // count bytes, on into the next volumes while the current one ends.
    bool ReadItemChunk(uint8_t* buffer, int64_t want) {
      // Succeeds only when all wanted bytes arrived. Outside a spanning set a short read is final;
      // within one, the rest is fetched from byte 0 of the following volumes, so one chunk may be
      // pieced together from several.
      int64_t got = in->Read(buffer, want);
      while (got < want && got >= 0 && a.FSpanningMode != smNone) {
        const TZAVolumeNumberInfo& now = *a.FVolumeNumberInfo;
        const int32_t last = now.LastVolumeNumber();
        // A negative last volume means it is not known; the set is then followed until a read
        // brings nothing.
        if (now.VolumeNumber() < 0 || (last >= 0 && now.VolumeNumber() >= last)) break;
        TZAVolumeNumberInfo next;
        next.SetVolumeNumber(now.VolumeNumber() + 1);
        next.SetLastVolumeNumber(last);
        a.RequestVolume(next);
        in = a.FCompressedStream;
        in->SetPosition(0);
        CoverThisVolume();
        const int64_t more = in->Read(buffer + got, want - got);
        if (more <= 0) break;
        got += more;
      }
      return got == want;
    }

    // Goes back to the first byte after the local header, fetching the volume that holds it if
    // reading has moved on. Each password attempt starts from here because the one before has
    // consumed the encryption header.
    void SeekDataStart() {
      if (a.FSpanningMode != smNone && a.FVolumeNumberInfo->VolumeNumber() != dataVolume) {
        TZAVolumeNumberInfo back;
        back.SetVolumeNumber(dataVolume);
        back.SetLastVolumeNumber(a.FVolumeNumberInfo->LastVolumeNumber());
        a.RequestVolume(back);
        in = a.FCompressedStream;
      }
      in->SetPosition(dataPosition);
    }

    // Writes produced bytes, never beyond the declared size.
    bool Emit(const uint8_t* data, int64_t n) {
      if (n <= 0) return true;
      // The inner minimum keeps the unsigned subtraction from wrapping. With 10 bytes declared, 8
      // produced and 5 arriving, room is 2: two bytes are written, oversized is set and the call
      // returns false, which ends the entry.
      const uint64_t room = uncompSize - std::min(uncompSize, produced);
      if (static_cast<uint64_t>(n) > room) {
        oversized = true;
        n = static_cast<int64_t>(room);
      }
      if (n > 0) {
        if (!a.WriteWithRetry(out, data, n)) return false;
        // Checksum and count cover just the bytes that were written, and both are updated before
        // the progress event can cancel.
        crc = ZipCrc32Update(crc, data, n);
        produced += static_cast<uint64_t>(n);
        a.FProgress = static_cast<int64_t>(produced);
        ExtractProgress(a, item);
      }
      return !oversized;
    }

    bool InflateChunk(uint8_t* chunk, int64_t n) {
      if (n <= 0) return false;
      // Decryption works in place and carries its state from one chunk to the next, so each chunk
      // must pass here once and in archive order.
      if (encrypted) {
        if (aes)
          aes->DecryptBuffer(chunk, 0, static_cast<size_t>(n), chunk, 0);
        else
          PkzipClassicDecodeBuffer(chunk, static_cast<size_t>(n), keys);
      }
      if (!deflated) {
        // Stored data is copied in small steps so that progress and cancelling work within a
        // chunk: a full chunk of 1,048,576 bytes takes 16 steps of 65,535 and a last one of 16.
        for (int64_t done = 0; done < n; done += ZAStoredCopyStep) {
          if (a.FProgressCancel) return false;
          if (!Emit(chunk + done, std::min(ZAStoredCopyStep, n - done))) return false;
        }
        return true;
      }
      // Bytes behind the end of the deflate stream still go through the decryption above, so
      // that the authentication code covers them, but they are not inflated.
      if (streamEnded) return true;
      zs.next_in = chunk;
      zs.avail_in = static_cast<uInt>(n);
      for (;;) {
        if (a.FProgressCancel) return false;
        zs.next_out = outBuffer.data();
        zs.avail_out = static_cast<uInt>(outBuffer.size());
        const uInt before = zs.avail_in;
        const int r = inflate(&zs, Z_NO_FLUSH);
        // Z_BUF_ERROR with no input left only says that zlib is waiting for the next chunk. Other
        // negative results, and a request for a preset dictionary, end the entry.
        if (r == Z_NEED_DICT || (r < 0 && !(r == Z_BUF_ERROR && zs.avail_in == 0))) return false;
        const int64_t have = static_cast<int64_t>(outBuffer.size() - zs.avail_out);
        // Output is handed on before the end of the stream is looked at, since the call that
        // reports Z_STREAM_END can also deliver the last bytes.
        if (!Emit(outBuffer.data(), have)) return false;
        if (r == Z_STREAM_END) {
          streamEnded = true;
          return true;
        }
        // Free output room with all input used means zlib holds nothing more for this chunk. A
        // full output buffer may hide pending bytes, so inflate is called again even when no input
        // is left.
        if (zs.avail_out != 0 && zs.avail_in == 0) return true;
        if (have == 0 && zs.avail_in == before) return false;  // no progress: damaged stream
      }
    }
  };

  static bool DecompressItem(Decoder& d) {
    TZABaseArchiver& a = d.a;
    a.FSkipFile = false;
    if (d.encrypted) {
      const uint64_t overhead =
          d.aes ? d.aes->GetFileStorageStartBlockSize() + d.aes->GetFileStorageEndBlockSize() : PkzipClassicHeaderSize;
      // A size below the header and trailer is damage, not a huge entry.
      if (d.compSize < overhead) return false;
      // From here on compSize is the pure data length. The loop below therefore stops right before
      // the AES end block, which ExtractItem reads afterwards.
      d.compSize -= overhead;

      bool wrong = true;
      for (;;) {
        d.SeekDataStart();
        if (d.aes) {
          std::vector<uint8_t> start(d.aes->GetFileStorageStartBlockSize());
          const bool got = d.ReadItemChunk(start.data(), static_cast<int64_t>(start.size()));
          wrong = !got || !d.aes->LoadFileStorageStartBlock(start.data(), start.size()) ||
                  !d.aes->CheckPassword(a.FPassword, d.item);
        } else {
          // An empty password counts as wrong; the header is still passed over.
          uint8_t header[PkzipClassicHeaderSize];
          const bool got = d.ReadItemChunk(header, PkzipClassicHeaderSize);
          wrong = !got || !PkzipClassicCheckPassword(header, PkzipClassicHeaderSize, a.FPassword, d.keys,
                                                     d.local.crc32, d.local.lastModTime, d.local.genPurposeFlag);
          // Decoding goes on with the keys of whatever password there is; the CRC check fails.
          if (wrong && got && a.FSuppressPasswordEvent) PkzipClassicCheckHeader(a.FPassword, d.keys, header);
        }
        // With the password event suppressed there is a single attempt, and decoding goes on even
        // if it failed. Otherwise the loop repeats until a password passes or the handler skips
        // the entry.
        if (a.FSuppressPasswordEvent || !wrong) break;
        a.DoPassword(d.item.Name, a.FPassword, a.FSkipFile);
        if (a.FSkipFile) return false;
        // The key is derived anew only if the handler really changed the password.
        if (d.aes && a.FPassword != d.aes->GetPassword()) d.aes->GenerateKey(a.FPassword);
      }
    }

    ZARawBuffer chunk;
    chunk.resize(static_cast<size_t>(ZAExtractChunkSize) + 2);
    if (d.deflated) {
      d.outBuffer.resize(static_cast<size_t>(ZAExtractChunkSize));
      // Negative window bits select a raw deflate stream; with a positive value zlib would expect
      // its own header and reject the data.
      if (inflateInit2_(&d.zs, -MAX_WBITS, kZlibVersion, static_cast<int>(sizeof(z_stream))) < 0)
        throw EDecompressionError(u"error");
    }
    // Declared after a successful init, so the inflate state is released on each way out,
    // including an exception from a volume change or an event handler.
    struct InflateEnd {
      Decoder& d;
      ~InflateEnd() {
        if (d.deflated) inflateEnd(&d.zs);
      }
    } end{d};

    const bool partial = d.count > 0;
    // Whole chunks are decoded even when a part is wanted. Chunks that end before startPosition
    // are overwritten by rewinding the output, so the output stream must be seekable.
    const uint64_t wanted = static_cast<uint64_t>(d.startPosition) + d.count;
    uint64_t rewoundAt = 0;  // bytes produced when the output was last rewound
    int64_t offset = 0;
    bool reached = !partial || d.startPosition == 0;
    uint64_t read = 0;
    while (read < d.compSize) {
      const int64_t n = static_cast<int64_t>(std::min<uint64_t>(ZAExtractChunkSize, d.compSize - read));
      if (!d.ReadItemChunk(chunk.data(), n)) return false;
      read += static_cast<uint64_t>(n);
      if (!d.InflateChunk(chunk.data(), n)) return false;
      if (partial) {
        if (!reached) {
          if (d.produced < static_cast<uint64_t>(d.startPosition)) {
            d.out.SetPosition(0);
            rewoundAt = d.produced;
          } else {
            reached = true;
            // Example for a stored entry, start 1,500,000 and count 100: the first chunk ends at
            // 1,048,576 and is rewound, the second ends at 2,097,152. The offset becomes 1,500,000
            // - 1,048,576 = 451,424, the place of the wanted byte in the output.
            offset = static_cast<int64_t>(static_cast<uint64_t>(d.startPosition) - rewoundAt);
          }
        }
        if (reached && d.produced >= wanted) break;
      }
    }
    // The caller finds the wanted bytes at the current position; the output may hold more data
    // before and after them.
    if (partial) d.out.SetPosition(offset);
    return true;
  }
};

bool TZABaseArchiver::CompressItem(TStream& source, TStream& dest, TDirItem& item, int64_t size, int64_t position) {
  TZAZipCentralDir cd = item.CentralDir;
  // Declared after the copy it refers to and hence destroyed before it, so the copy is still alive
  // when it is written back.
  CentralDirWriteBack writeBack{item, cd};
  source.SetPosition(position);
  // A negative size means everything from position to the end of the source.
  if (size < 0) size = std::max<int64_t>(0, source.Size() - position);
  int64_t readTotal = 0;
  uint64_t compSize = 0;
  uint32_t crc = 0xFFFFFFFFu;
  bool crcKnown = false;
  const uint8_t mode = item.CompressionMode;
  // A small source gets a buffer of its own size, and an empty one still gets a byte, so the
  // buffer never has length zero.
  const int64_t chunkSize = std::min(BufferSizeForMode(mode), std::max<int64_t>(size, 1));

  const bool encrypted = !item.Password.empty();
  cd.compMethod = item.CompressionMethod;
  std::unique_ptr<TAESCryptoTransform> aes;
  if (encrypted && isZIPFormat && ZAIsAes(FZACryptoAlgorithm)) {
    aes = std::make_unique<TAESCryptoTransform>(AesBits(FZACryptoAlgorithm), kAesVendorVersion,
                                                item.CompressionMethod);
    // The record names AES as its method, while item.CompressionMethod keeps the real one, which
    // goes into the AES extra field at the end.
    cd.compMethod = ZAMethodAES;
    item.ZAEncryptionAlgorithm = FZACryptoAlgorithm;
  }
  if (encrypted) cd.genPurposeFlag |= ZAFlagEncrypted;
  PkzipClassicKeys keys;

  if (isZIPFormat) {
    // Page-aligned, as every buffer the file data passes through.
    plat::PageAlignedBytes in(static_cast<size_t>(chunkSize));
    plat::PageAlignedBytes out;
    const bool deflating = item.CompressionMethod != 0;
    z_stream zs{};
    bool zOpen = false;
    if (deflating) {
      if (deflateInit2_(&zs, mode, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, kZlibVersion,
                        static_cast<int>(sizeof(z_stream))) < 0)
        throw ECompressionError(u"error");
      // Tells the guard whether there is a state to release; each explicit deflateEnd clears it so
      // that the state is not ended twice.
      zOpen = true;
    }
    struct DeflateEnd {
      z_stream& zs;
      bool& open;
      ~DeflateEnd() {
        if (open) deflateEnd(&zs);
      }
    } guard{zs, zOpen};

    bool headerWritten = true;
    if (encrypted && !aes) {
      // The classic header carries a check value taken from the CRC and is written ahead of the
      // data, so the source is read through once beforehand. It must be seekable, and the main
      // loop then leaves the CRC alone.
      for (int64_t done = 0; done < size;) {
        const int64_t n = source.Read(in.data(), std::min(chunkSize, size - done));
        if (n <= 0) break;
        crc = ZipCrc32Update(crc, in.data(), n);
        done += n;
      }
      crcKnown = true;
      source.SetPosition(position);
      // An entry written with a data descriptor is checked against the time, not the CRC.
      const uint32_t check = (cd.genPurposeFlag & ZAFlagDataDescriptor)
                                 ? static_cast<uint32_t>(cd.lastModTime) << 16
                                 : ~crc;
      uint8_t header[PkzipClassicHeaderSize];
      PkzipClassicMakeHeader(item.Password, check, keys, header);
      headerWritten = WriteWithRetry(dest, header, PkzipClassicHeaderSize);
      compSize += PkzipClassicHeaderSize;
    } else if (aes) {
      // The order is fixed: set up for this item, derive the key, then write the start block,
      // which has to stand in front of the data.
      aes->Initialize(TCryptoTransformMode::Encryption, item);
      aes->GenerateKey(item.Password);
      const std::vector<uint8_t> start = aes->GetFileStorageStartBlock();
      headerWritten = WriteWithRetry(dest, start.data(), static_cast<int64_t>(start.size()));
      compSize += start.size();
    }
    // A header that could not be written ends the entry as cancelled (the write set the flag).
    if (!headerWritten) return false;

    FProgressMax = size;
    while (readTotal < size) {
      FProgress = readTotal;
      ZAEntryData::CompressProgress(*this, item);
      if (FProgressCancel) break;
      const int64_t n = std::min(chunkSize, size - readTotal);
      // A short read leaves readTotal below size, so the entry ends in an exception instead of
      // being recorded with a wrong length.
      if (source.Read(in.data(), n) != n) break;
      if (!crcKnown) crc = ZipCrc32Update(crc, in.data(), n);
      const bool last = readTotal + n == size;
      uint8_t* coded = in.data();
      int64_t codedLength = n;
      if (deflating) {
        out.resize(static_cast<size_t>(DeflateRoom(n)));
        zs.next_in = in.data();
        zs.avail_in = static_cast<uInt>(n);
        size_t have = 0;
        bool failed = false;
        for (;;) {
          zs.next_out = out.data() + have;
          zs.avail_out = static_cast<uInt>(out.size() - have);
          // A sync flush pushes out all output for this chunk, so it can be encrypted and written
          // before the next one is read. Only the last chunk finishes the stream.
          const int r = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
          have = out.size() - zs.avail_out;
          if (r < 0 && r != Z_BUF_ERROR) {
            failed = true;
            break;
          }
          // The last chunk is done when zlib reports the end of the stream. Earlier ones are done
          // when their input is used up and output room is left; a completely filled buffer could
          // mean that flushed bytes are still waiting.
          if (last ? r == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) break;
          // zlib needs more room than the chunk's worst case: give it more rather than lose data.
          if (zs.avail_out == 0) out.resize(out.size() * 2);
        }
        if (failed) {
          deflateEnd(&zs);
          zOpen = false;
          break;
        }
        coded = out.data();
        codedLength = static_cast<int64_t>(have);
      }
      // Encryption comes after deflating, because encrypted bytes no longer compress; the decoder
      // undoes the two in reverse.
      if (encrypted) {
        if (aes)
          aes->EncryptBuffer(coded, 0, static_cast<size_t>(codedLength), coded, 0);
        else
          PkzipClassicEncodeBuffer(static_cast<size_t>(codedLength), 0, coded, keys);
      }
      readTotal += n;
      if (!WriteWithRetry(dest, coded, codedLength)) {
        // Taken back so that a cancelled write of the last chunk does not make readTotal equal
        // size and pass for a finished entry.
        readTotal -= n;
        break;
      }
      compSize += static_cast<uint64_t>(codedLength);
    }

    FProcessedFilesSize += size;
    // The authentication code follows the last data byte and counts towards the stored size. If
    // the data is complete but the code could not be written, the entry ends as cancelled before
    // any sizes are recorded.
    if (aes && !FProgressCancel) {
      const std::vector<uint8_t> code = aes->GetFileStorageEndBlock();
      if (WriteWithRetry(dest, code.data(), static_cast<int64_t>(code.size())))
        compSize += code.size();
      else if (readTotal == size)
        return false;
    }
    if (zOpen) {
      const int r = deflateEnd(&zs);
      zOpen = false;
      // After a cancel zlib reports an error simply because the stream was ended early, so the
      // result matters only for an entry that was not cancelled.
      if (r < 0 && !FProgressCancel) throw ECompressionError(u"error");
    }
  }

  if (readTotal == size) {
    const uint64_t usize = static_cast<uint64_t>(size);
    // Each size is judged on its own. A compressed size of 5,000,000,000 puts the sentinel in its
    // 32-bit field, while a source size that fits stays there as it is; the Zip64 record receives
    // both true values in either case.
    const bool hugeComp = compSize >= ZASentinel32 || FZip64Mode == zmAlways;
    const bool hugeUncomp = usize >= ZASentinel32 || FZip64Mode == zmAlways;
    cd.compSize = hugeComp ? ZASentinel32 : static_cast<uint32_t>(compSize);
    cd.unCompSize = hugeUncomp ? ZASentinel32 : static_cast<uint32_t>(usize);
    item.Zip64ExtInfo.compSize = compSize;
    item.Zip64ExtInfo.uncompSize = usize;
    item.bHugeFile = hugeComp || hugeUncomp;
    cd.crc32 = ~crc;
    if (item.bHugeFile && FZip64Mode == zmDisabled) throw EZAException(41, 0, Name(), {item.SrcFileName});
    // No deflate call is made for an empty source, so there is no stream to decode and the method
    // must become stored. This has to come before the AES field below, which copies the method.
    if (size == 0) {
      item.CompressionMethod = ZAMethodStored;
      // An empty AES entry stays method 99 (other readers must still see the encryption);
      // its real method, stored, goes into the AES field.
      if (!aes) cd.compMethod = ZAMethodStored;
    }
    if (aes) {
      // Bytes 5 and 6 of the AES field hold the real compression method, low byte first, after the
      // version, vendor and strength.
      TZAExtraFieldDataBlock field = aes->GetExtraFieldData();
      (*field.pData)[5] = static_cast<uint8_t>(item.CompressionMethod);
      (*field.pData)[6] = static_cast<uint8_t>(item.CompressionMethod >> 8);
      // An AES field the item already carries is replaced, so that a second one is not added.
      auto old = std::find_if(item.ExtraFields.begin(), item.ExtraFields.end(),
                              [](const TZAExtraFieldDataBlock& f) { return f.headerID == ZAExtraAES; });
      if (old != item.ExtraFields.end())
        *old = field;
      else
        item.ExtraFields.push_back(field);
    }
    return true;
  }
  if (FProgressCancel) return false;
  throw EZAException(34, 0, Name(), {size, readTotal});
}

bool TZABaseArchiver::ExtractItem(TStream& archiveStream, TStream& outStream, TDirItem& item, uint32_t count,
                                  int64_t startPosition) {
  TZAZipCentralDir cd = item.CentralDir;
  CentralDirWriteBack writeBack{item, cd};
  ZAEntryData::Decoder d(*this, &archiveStream, outStream, item);
  d.encrypted = (cd.genPurposeFlag & ZAFlagEncrypted) != 0;
  d.count = count;
  d.startPosition = startPosition;

  // What "version needed" says plays no part in how an entry is decoded or checked: in a ZIP
  // archive it is a number its writer chose.
  std::unique_ptr<TAESCryptoTransform> aes;
  if (d.encrypted && ZAIsAes(item.ZAEncryptionAlgorithm)) {
    // The fallback is stored in FPassword itself and so stays in force for later entries too.
    if (FPassword.empty()) FPassword = FFallbackPassword;
    aes = std::make_unique<TAESCryptoTransform>(AesBits(item.ZAEncryptionAlgorithm), kAesVendorVersion,
                                                item.CompressionMethod);
    aes->Initialize(TCryptoTransformMode::Decryption, item);
    aes->GenerateKey(FPassword);
    d.aes = aes.get();
  }

  if (FSpanningMode != smNone) {
    TZAVolumeNumberInfo volume;
    volume.SetVolumeNumber(static_cast<int32_t>(ZAEntryDiskNumberStart(cd, item.Zip64ExtInfo)));
    volume.SetLastVolumeNumber(FVolumeNumberInfo->LastVolumeNumber());
    RequestVolume(volume);
    d.in = FCompressedStream;
    d.in->SetPosition(static_cast<int64_t>(ZAEntryLocalHeaderOffset(cd, item.Zip64ExtInfo)));
  }
  const int32_t headerVolume = FSpanningMode == smNone ? 0 : FVolumeNumberInfo->VolumeNumber();
  // Outside a spanning set nothing here seeks to the entry: the caller must have placed
  // archiveStream on the local header.
  const int64_t headerStart = d.in->Position();
  const int64_t headerVolumeSize = FSpanningMode == smNone ? INT64_MAX : d.in->Size();
  uint8_t header[TZALocalFileHeader::Size];
  if (!d.ReadItemChunk(header, TZALocalFileHeader::Size)) return false;
  d.local = TZALocalFileHeader::Read(header);
  if (d.local.signature != ZALocalFileHeaderSignature) return false;
  // The lengths come from the local header, whose name and extra field may differ in size from
  // those in the central directory.
  d.in->Seek(static_cast<int64_t>(d.local.nameLength) + d.local.extraLength, soCurrent);
  d.dataVolume = FVolumeNumberInfo->VolumeNumber();
  d.dataPosition = d.in->Position();

  d.compSize = ZAEntryCompSize(cd, item.Zip64ExtInfo);
  d.uncompSize = ZAEntryUncompSize(cd, item.Zip64ExtInfo);
  // Entry data cannot run into the central directory, so the claimed size is cut to the gap. With
  // data at 1,000 and the directory at 5,000, a claimed 9,000 becomes 4,000; a directory in front
  // of the data leaves 0.
  if (FSpanningMode == smNone && DMHandle && DMHandle->CentralDirOffset > 0) {
    const int64_t dirStart = DMHandle->CentralDirOffset;
    const uint64_t room = dirStart > d.dataPosition ? static_cast<uint64_t>(dirStart - d.dataPosition) : 0;
    d.compSize = std::min(d.compSize, room);
  }
  if (FCovered) {
    // From the local header to the end of the data, on into the next volumes of a set (those
    // are recorded as the reading reaches them).
    const int64_t total = TZALocalFileHeader::Size + int64_t{d.local.nameLength} + d.local.extraLength +
                          static_cast<int64_t>(std::min<uint64_t>(d.compSize, INT64_MAX / 2));
    // With a header at byte 900 of a 1,000-byte volume and a total of 300, 100 bytes are recorded
    // here and 200 are left for later volumes.
    const int64_t here = std::min(total, std::max<int64_t>(headerVolumeSize - headerStart, 0));
    if (!FCovered->Take(FCoveringEntry, headerVolume, headerStart, headerStart + here))
      throw EZAException(35, 0, Name());
    d.coverVolume = headerVolume;
    d.coverLeft = total - here;
    d.CoverThisVolume();  // a local header that ran on into the next volume
  }

  FProgressMax = startPosition + count;
  if (FProgressMax == 0) FProgressMax = static_cast<int64_t>(std::min<uint64_t>(d.uncompSize, INT64_MAX));
  // Keeps the maximum above zero for an entry that declares no bytes.
  if (FProgressMax == 0) FProgressMax = 2;
  FProgress = 0;
  FSkipFile = false;

  bool result = false;
  switch (item.CompressionMethod) {
    case ZAMethodStored:
    case ZAMethodDeflate:
      d.deflated = item.CompressionMethod == ZAMethodDeflate;
      result = ZAEntryData::DecompressItem(d);
      break;
    // Method 9 raises its own error code, whereas other unknown methods merely return false.
    case 9:
      throw EZAException(55, 0);
    default:
      result = false;
  }
  // For a whole entry the output must match the declared size exactly, which also catches a stream
  // that ends too early.
  if (count == 0 && d.produced != d.uncompSize) result = false;
  if (result && !FSkipFile && count == 0) {
    if (aes) {
      // The data loop has consumed exactly the data bytes, so the stream now stands on the
      // authentication code.
      std::vector<uint8_t> code(aes->GetFileStorageEndBlockSize());
      const bool got = d.ReadItemChunk(code.data(), static_cast<int64_t>(code.size())) &&
                       aes->LoadFileStorageEndBlock(code.data(), code.size());
      if ((!got || aes->IsDirItemCorrupted(item, ~d.crc)) && cd.unCompSize != 0) result = false;
    } else if (~d.crc != cd.crc32) {
      result = false;
    }
  }
  return result;
}

}  // namespace kw
