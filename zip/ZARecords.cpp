/*
 * Converts ZIP headers, end records and extra fields between little-endian bytes and structs, and
 * entry names between stored bytes and UTF-16. Each fixed record has one table of offsets, which
 * reading and writing both walk with a lambda that picks the access width from the field's type. A
 * central record works as a pair with its 64-bit values: a field at its sentinel refers to the
 * 64-bit value, and the same test decides what the Zip64 field holds. The sentinels must therefore
 * be in place before Zip64 data is read, built or measured. Nothing is kept between calls, but
 * name conversion depends on the active ANSI and OEM code pages.
 */
#include "zip/ZARecords.h"

#include <algorithm>
#include <concepts>
#include <type_traits>

#include "platform/text/Strings.h"
#include "zip/ZAErrors.h"

namespace kw {

namespace {

constexpr int kDamaged = 48;  // "Archive is damaged. Open failed"

// The little-endian accessors take bare pointers, so this is the bound for every fixed record
// read. Longer input passes, since a record may be followed by its name or other data.
void NeedBytes(std::span<const uint8_t> bytes, size_t size) {
  if (bytes.size() < size) throw EZAException(kDamaged, 0);
}

// Each record's layout is written once and serves both directions: io(offset, field) reads
// the field from, or writes it to, its little-endian place in the record.
template <class T, class Type>
concept MaybeConst = std::same_as<std::remove_const_t<T>, Type>;

// The number of bytes moved comes from the member's type, so changing a type in the struct changes
// the format. Each offset is the previous one plus its width: crc32 at 14 takes 4 bytes, so
// compSize is at 18, and the last field ends at 28 + 2 = 30, the record's Size.
void Layout(MaybeConst<TZALocalFileHeader> auto& h, auto&& io) {
  io(0, h.signature);
  io(4, h.versionNeeded);
  io(6, h.genPurposeFlag);
  io(8, h.compMethod);
  io(10, h.lastModTime);
  io(12, h.lastModDate);
  io(14, h.crc32);
  io(18, h.compSize);
  io(22, h.unCompSize);
  io(26, h.nameLength);
  io(28, h.extraLength);
}

// These offsets count on a leading signature. Whether a descriptor has one is worked out in
// ZADataDescriptorLength.
void Layout(MaybeConst<TZADataDescriptor> auto& d, auto&& io) {
  io(0, d.signature);
  io(4, d.crc32);
  io(8, d.compSize);
  io(12, d.unCompSize);
}

void Layout(MaybeConst<TZAZipCentralDir> auto& c, auto&& io) {
  io(0, c.signature);
  io(4, c.versionMadeBy);
  io(6, c.extractVersion);
  io(8, c.genPurposeFlag);
  io(10, c.compMethod);
  io(12, c.lastModTime);
  io(14, c.lastModDate);
  io(16, c.crc32);
  io(20, c.compSize);
  io(24, c.unCompSize);
  io(28, c.nameLength);
  io(30, c.extraLength);
  io(32, c.commentLength);
  io(34, c.diskNumberStart);
  io(36, c.internalAttr);
  io(38, c.externalAttr);
  io(42, c.relOffsetLH);
}

void Layout(MaybeConst<TZAZipCentralDirEnd> auto& e, auto&& io) {
  io(0, e.signature);
  io(4, e.diskNumber);
  io(6, e.startDiskNumber);
  io(8, e.entriesOnDisk);
  io(10, e.entriesCentralDir);
  io(12, e.centralDirSize);
  io(16, e.offsetStartDir);
  io(20, e.commentLength);
}

// The 8-byte size at offset 4 pushes the next field to 12. Its default of 44 is the record's 56
// bytes less the 12 taken by the signature and the size field itself.
void Layout(MaybeConst<TZAZip64CentralDirEnd> auto& e, auto&& io) {
  io(0, e.signature);
  io(4, e.centralDirEndSize);
  io(12, e.versionMadeBy);
  io(14, e.versionNeededToExtract);
  io(16, e.diskNumber);
  io(20, e.startDiskNumber);
  io(24, e.entriesOnDisk);
  io(32, e.entriesCentralDir);
  io(40, e.centralDirSize);
  io(48, e.offsetStartDir);
}

void Layout(MaybeConst<TZAZip64CentralDirEndLocator> auto& l, auto&& io) {
  io(0, l.signature);
  io(4, l.startDiskNumber);
  io(8, l.offsetStartDirEnd);
  io(16, l.totalNumberOfDisks);
}

// The signature is loaded like any other field, replacing the default, and is not compared here.
template <class Record>
Record ReadRecord(std::span<const uint8_t> bytes) {
  NeedBytes(bytes, Record::Size);
  const uint8_t* p = bytes.data();
  Record r;
  Layout(r, [p]<class T>(size_t offset, T& field) {
    // A field of another width, such as one byte, would fall into the 8-byte branch below and read
    // its neighbours, so it stops the build instead.
    static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    if constexpr (sizeof(T) == 2)
      field = ZAGetLE16(p + offset);
    else if constexpr (sizeof(T) == 4)
      field = ZAGetLE32(p + offset);
    else
      field = ZAGetLE64(p + offset);
  });
  return r;
}

// The buffer at p must have room for Record::Size bytes; no length is passed, so none can be
// checked.
template <class Record>
void WriteRecord(const Record& r, uint8_t* p) {
  Layout(r, [p]<class T>(size_t offset, const T& field) {
    static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    if constexpr (sizeof(T) == 2)
      ZAPutLE16(p + offset, field);
    else if constexpr (sizeof(T) == 4)
      ZAPutLE32(p + offset, field);
    else
      ZAPutLE64(p + offset, field);
  });
}

template <class Record>
std::array<uint8_t, Record::Size> BytesOf(const Record& r) {
  std::array<uint8_t, Record::Size> out{};
  WriteRecord(r, out.data());
  return out;
}

}  // namespace

// Zip64 takes precedence over the name choice. The ANSI value 0x0B14 carries host 11 in its high
// byte and version 20 in its low byte; the other two have host 0.
uint16_t ZAEntryVersion(bool zip64, bool oemFileNames) {
  if (zip64) return ZAVersionZip64;
  return oemFileNames ? ZAVersionOem : ZAVersionAnsi;
}

// --- fixed records ---

TZALocalFileHeader TZALocalFileHeader::Read(std::span<const uint8_t> bytes) {
  return ReadRecord<TZALocalFileHeader>(bytes);
}
void TZALocalFileHeader::Write(uint8_t* p) const { WriteRecord(*this, p); }
std::array<uint8_t, TZALocalFileHeader::Size> TZALocalFileHeader::Bytes() const { return BytesOf(*this); }

TZADataDescriptor TZADataDescriptor::Read(std::span<const uint8_t> bytes) {
  return ReadRecord<TZADataDescriptor>(bytes);
}

TZAZipCentralDir TZAZipCentralDir::Read(std::span<const uint8_t> bytes) { return ReadRecord<TZAZipCentralDir>(bytes); }
void TZAZipCentralDir::Write(uint8_t* p) const { WriteRecord(*this, p); }
std::array<uint8_t, TZAZipCentralDir::Size> TZAZipCentralDir::Bytes() const { return BytesOf(*this); }

TZAZipCentralDirEnd TZAZipCentralDirEnd::Read(std::span<const uint8_t> bytes) {
  return ReadRecord<TZAZipCentralDirEnd>(bytes);
}
void TZAZipCentralDirEnd::Write(uint8_t* p) const { WriteRecord(*this, p); }
std::array<uint8_t, TZAZipCentralDirEnd::Size> TZAZipCentralDirEnd::Bytes() const { return BytesOf(*this); }

TZAZip64CentralDirEnd TZAZip64CentralDirEnd::Read(std::span<const uint8_t> bytes) {
  return ReadRecord<TZAZip64CentralDirEnd>(bytes);
}
void TZAZip64CentralDirEnd::Write(uint8_t* p) const { WriteRecord(*this, p); }
std::array<uint8_t, TZAZip64CentralDirEnd::Size> TZAZip64CentralDirEnd::Bytes() const { return BytesOf(*this); }

TZAZip64CentralDirEndLocator TZAZip64CentralDirEndLocator::Read(std::span<const uint8_t> bytes) {
  return ReadRecord<TZAZip64CentralDirEndLocator>(bytes);
}
void TZAZip64CentralDirEndLocator::Write(uint8_t* p) const { WriteRecord(*this, p); }
std::array<uint8_t, TZAZip64CentralDirEndLocator::Size> TZAZip64CentralDirEndLocator::Bytes() const {
  return BytesOf(*this);
}

// --- end records of a save ---

bool ZANeedsZip64EndRecords(uint64_t entryCount, uint64_t positionAfterCentralDir) {
  // The limits themselves count as too large, because 0xFFFF and 0xFFFFFFFF in the classic end
  // record mean that the value is in the Zip64 record.
  return positionAfterCentralDir >= 0xFFFFFFFFull || entryCount >= 0xFFFF;
}

TZAZipCentralDirEnd ZAMakeCentralDirEnd(uint64_t entryCount, uint64_t centralDirSize, uint64_t offsetStartDir,
                                        uint32_t diskNumber, uint32_t startDiskNumber, uint16_t commentLength) {
  // Saturates instead of truncating: a plain cast would turn 65,536 entries into 0, which reads as
  // an empty archive, while 0xFFFF points the reader to the Zip64 record.
  auto clip16 = [](uint64_t v) { return static_cast<uint16_t>(v >= 0xFFFF ? 0xFFFF : v); };
  auto clip32 = [](uint64_t v) { return static_cast<uint32_t>(v >= 0xFFFFFFFFull ? 0xFFFFFFFFull : v); };
  TZAZipCentralDirEnd e;
  e.diskNumber = clip16(diskNumber);
  e.startDiskNumber = clip16(startDiskNumber);
  // Both counts receive the same total; no separate count for the last volume is taken.
  e.entriesOnDisk = clip16(entryCount);
  e.entriesCentralDir = clip16(entryCount);
  e.centralDirSize = clip32(centralDirSize);
  e.offsetStartDir = clip32(offsetStartDir);
  e.commentLength = commentLength;
  return e;
}

// Values go in at full width without clipping, and one volume number serves as both the current
// and the starting one. Signature, record size and versions keep their defaults.
TZAZip64CentralDirEnd ZAMakeZip64CentralDirEnd(uint64_t entryCount, uint64_t centralDirSize,
                                               uint64_t offsetStartDir, uint32_t diskNumber) {
  TZAZip64CentralDirEnd e;
  e.diskNumber = diskNumber;
  e.startDiskNumber = diskNumber;
  e.entriesOnDisk = entryCount;
  e.entriesCentralDir = entryCount;
  e.centralDirSize = centralDirSize;
  e.offsetStartDir = offsetStartDir;
  return e;
}

TZAZip64CentralDirEndLocator ZAMakeZip64CentralDirEndLocator(uint32_t diskNumber, uint64_t offsetOfZip64End) {
  TZAZip64CentralDirEndLocator l;
  l.startDiskNumber = diskNumber;
  l.offsetStartDirEnd = offsetOfZip64End;
  // Volume numbers start at 0, so an archive ending on volume 0 has 1 volume.
  l.totalNumberOfDisks = diskNumber + 1;
  return l;
}

// --- extra fields ---

size_t ZADataDescriptorLength(std::span<const uint8_t> bytes, uint64_t compSize, uint64_t uncompSize,
                              bool localZip64Field) {
  const size_t n = bytes.size();
  const uint8_t* d = bytes.data();
  // The signature is optional, so o shifts all later offsets by 4 or 0. The CRC-32 lies at o and
  // the sizes start at o + 4.
  const size_t o = n >= 4 && ZAGetLE32(d) == ZADataDescriptorSignature ? 4 : 0;
  // Compares only the low 32 bits of the expected sizes, so an entry over 4 GB can still match the
  // narrow form.
  const bool fits32 = n >= o + 12 && ZAGetLE32(d + o + 4) == static_cast<uint32_t>(compSize) &&
                      ZAGetLE32(d + o + 8) == static_cast<uint32_t>(uncompSize);
  const bool fits64 = n >= o + 20 && ZAGetLE64(d + o + 4) == compSize && ZAGetLE64(d + o + 12) == uncompSize;
  // The local header's Zip64 field decides when both forms match or neither does; otherwise the
  // matching form wins. Both can match: a wide descriptor for sizes 5 and 0 also passes the narrow
  // test, because the upper half of the 5 reads as 0.
  const bool wide = localZip64Field ? (fits64 || !fits32) : (fits64 && !fits32);
  // Signature, if present, then 4 bytes of CRC-32 and two sizes: from 12 bytes (narrow, unsigned)
  // to 24 (wide, signed).
  const size_t length = o + 4 + (wide ? 16 : 8);
  return n >= length ? length : 0;
}

std::vector<TZAExtraFieldDataBlock> ZASplitExtraFields(std::span<const uint8_t> area) {
  std::vector<TZAExtraFieldDataBlock> fields;
  size_t pos = 0;
  while (pos < area.size()) {
    // One to three leftover bytes cannot hold an ID and a size. Checking first also keeps the two
    // reads below inside the area.
    if (area.size() - pos < 4) throw EZAException(kDamaged, 0);
    TZAExtraFieldDataBlock f;
    f.headerID = ZAGetLE16(area.data() + pos);
    size_t size = ZAGetLE16(area.data() + pos + 2);
    pos += 4;
    // pos is at most area.size() here, so the subtraction cannot wrap. A field that claims 10
    // bytes with 6 left is kept with 6, and dataSize records the 6.
    if (size > area.size() - pos) size = area.size() - pos;
    f.dataSize = static_cast<uint16_t>(size);
    // A field of length zero gets an empty vector, not a missing one, so ZABuildCentralExtra
    // accepts it.
    f.pData.emplace(area.begin() + static_cast<std::ptrdiff_t>(pos),
                    area.begin() + static_cast<std::ptrdiff_t>(pos + size));
    pos += size;
    fields.push_back(std::move(f));
  }
  return fields;
}

void ZAAppendExtraField(std::vector<uint8_t>& out, uint16_t headerID, std::span<const uint8_t> data) {
  // The size is stored in 16 bits. Testing before the first insert leaves out unchanged when this
  // throws.
  if (data.size() > 0xFFFF) throw EZAException(46, 0);
  uint8_t h[4];
  ZAPutLE16(h, headerID);
  ZAPutLE16(h + 2, static_cast<uint16_t>(data.size()));
  // data must not point into out, because this insert may move the vector's storage before the
  // data is copied.
  out.insert(out.end(), h, h + 4);
  out.insert(out.end(), data.begin(), data.end());
}

// If z64 came from ZAZip64InfoOf and no Zip64 field was read into it, the result for a sentinel is
// 0xFFFFFFFF itself.
uint64_t ZAEntryCompSize(const TZAZipCentralDir& cd, const TZAZip64ExtendedInfo& z64) {
  return cd.compSize == ZASentinel32 ? z64.compSize : cd.compSize;
}
uint64_t ZAEntryUncompSize(const TZAZipCentralDir& cd, const TZAZip64ExtendedInfo& z64) {
  return cd.unCompSize == ZASentinel32 ? z64.uncompSize : cd.unCompSize;
}
uint64_t ZAEntryLocalHeaderOffset(const TZAZipCentralDir& cd, const TZAZip64ExtendedInfo& z64) {
  return cd.relOffsetLH == ZASentinel32 ? z64.relOffsetLH : cd.relOffsetLH;
}
// The disk number has a 16-bit field, so its sentinel is 0xFFFF, not the 32-bit one.
uint32_t ZAEntryDiskNumberStart(const TZAZipCentralDir& cd, const TZAZip64ExtendedInfo& z64) {
  return cd.diskNumberStart == ZASentinel16 ? z64.diskNumberStart : cd.diskNumberStart;
}

// Call this before ZAReadZip64Field, which replaces only the sentinel values; the other way round,
// the values read would be lost.
TZAZip64ExtendedInfo ZAZip64InfoOf(const TZAZipCentralDir& cd) {
  TZAZip64ExtendedInfo z;
  z.uncompSize = cd.unCompSize;
  z.compSize = cd.compSize;
  z.relOffsetLH = cd.relOffsetLH;
  z.diskNumberStart = cd.diskNumberStart;
  return z;
}

namespace {

// The central Zip64 field holds, in this order, the value of each field of cd that holds its
// sentinel: sizes and offset in 8 bytes, the disk start number in 4. io(value) takes each.
void Zip64CentralLayout(const TZAZipCentralDir& cd, MaybeConst<TZAZip64ExtendedInfo> auto& z64, auto&& io) {
  // The values carry no tags, so a reader finds them only by this order and by which sentinels are
  // set. With compSize and relOffsetLH at their sentinels, the data is 16 bytes: compressed size
  // at 0, offset at 8. Reordering these lines changes both reading and writing.
  if (cd.unCompSize == ZASentinel32) io(z64.uncompSize);
  if (cd.compSize == ZASentinel32) io(z64.compSize);
  if (cd.relOffsetLH == ZASentinel32) io(z64.relOffsetLH);
  if (cd.diskNumberStart == ZASentinel16) io(z64.diskNumberStart);
}

}  // namespace

void ZAReadZip64Field(const TZAZipCentralDir& cd, std::span<const uint8_t> data, TZAZip64ExtendedInfo& z64) {
  size_t pos = 0;
  Zip64CentralLayout(cd, z64, [&]<class T>(T& value) {
    // pos never passes data.size(), so the subtraction cannot wrap. Values taken before the throw
    // stay in z64; bytes left over after the last value are ignored.
    if (data.size() - pos < sizeof(T)) throw EZAException(kDamaged, 0);
    const uint8_t* p = data.data() + pos;
    pos += sizeof(T);
    if constexpr (sizeof(T) == 8)
      value = ZAGetLE64(p);
    else
      value = ZAGetLE32(p) & 0xFFFF;  // of the disk start number the low 16 bits count
  });
}

std::vector<uint8_t> ZABuildZip64CentralData(const TZAZipCentralDir& cd, const TZAZip64ExtendedInfo& z64) {
  std::vector<uint8_t> out;
  out.reserve(28);  // three 8-byte fields and the disk number at most
  Zip64CentralLayout(cd, z64, [&]<class T>(const T& value) {
    uint8_t b[8];
    // Written as 64 bits, then cut to the field's own width. In little-endian order the low half
    // comes first, so disk number 3 is stored as 3, 0, 0, 0.
    ZAPutLE64(b, value);
    out.insert(out.end(), b, b + sizeof(T));
  });
  return out;
}

// Unlike the central form, this holds both sizes whatever the sentinels say, and never an offset
// or disk number.
std::vector<uint8_t> ZABuildZip64LocalData(const TZAZip64ExtendedInfo& z64) {
  std::vector<uint8_t> out(16);
  ZAPutLE64(out.data(), z64.uncompSize);
  ZAPutLE64(out.data() + 8, z64.compSize);
  return out;
}

std::vector<uint8_t> ZABuildCentralExtra(const TZAZipCentralDir& cd, const TZAZip64ExtendedInfo& z64,
                                         const std::vector<TZAExtraFieldDataBlock>& fields) {
  std::vector<uint8_t> out;
  const std::vector<uint8_t> zip64 = ZABuildZip64CentralData(cd, z64);
  if (!zip64.empty()) ZAAppendExtraField(out, ZAExtraZip64, zip64);
  for (const TZAExtraFieldDataBlock& f : fields) {
    // A Zip64 field in the list is replaced by the one built above from the current values;
    // copying it too would leave two in the area.
    if (f.headerID == ZAExtraZip64) continue;
    if (!f.pData) throw Exception(u"Strange: no pData for extra field");
    ZAAppendExtraField(out, f.headerID, *f.pData);
  }
  // Fields that each pass the limit in ZAAppendExtraField can still exceed it together, and
  // extraLength has only 16 bits.
  if (out.size() > 0xFFFF) throw EZAException(46, 0);
  return out;
}

size_t ZACentralExtraLength(const TZAZipCentralDir& cd, const TZAZip64ExtendedInfo& z64,
                            const std::vector<TZAExtraFieldDataBlock>& fields) {
  // Must count exactly what ZABuildCentralExtra writes, so change the two together. Two 8-byte
  // sentinels give 4 + 16 = 20, and a 7-byte AES field adds 11, for 31. Here a field without pData
  // counts by its dataSize and raises nothing, and the 65,535 limit is not tested.
  size_t n = 0;
  const size_t zip64 = ZABuildZip64CentralData(cd, z64).size();
  if (zip64) n += 4 + zip64;
  for (const TZAExtraFieldDataBlock& f : fields)
    if (f.headerID != ZAExtraZip64) n += 4 + (f.pData ? f.pData->size() : f.dataSize);
  return n;
}

bool ZAReadAesField(std::span<const uint8_t> data, TZAAesFieldInfo& info) {
  // Returns before touching info, so the caller's values stay as they were.
  if (data.size() < 7) return false;
  const uint8_t* p = data.data();
  info.vendorVersion = ZAGetLE16(p);
  info.vendorID = ZAGetLE16(p + 2);
  info.keyStrength = p[4];
  // The one-byte key strength puts this at the odd offset 5. It is the entry's real compression
  // method, since the header itself holds 99 for AES.
  info.compMethod = ZAGetLE16(p + 5);
  return true;
}

// Yields the data bytes only; ZAAppendExtraField adds the ID and size.
std::vector<uint8_t> ZABuildAesFieldData(const TZAAesFieldInfo& info) {
  std::vector<uint8_t> out(7);
  ZAPutLE16(out.data(), info.vendorVersion);
  ZAPutLE16(out.data() + 2, info.vendorID);
  out[4] = info.keyStrength;
  ZAPutLE16(out.data() + 5, info.compMethod);
  return out;
}

void ZAApplyAesKeyStrength(uint8_t keyStrength, TZACryptoAlgorithm& algorithm) {
  switch (keyStrength) {
    case 1: algorithm = caAES_128; break;
    case 2: algorithm = caAES_192; break;
    case 3: algorithm = caAES_256; break;
    default: break;
  }
}

// --- names ---

TZAEncodedName ZAEncodeEntryName(std::u16string_view name, bool oemFileNames) {
  TZAEncodedName out;
  if (std::any_of(name.begin(), name.end(), [](char16_t c) { return plat::IsNameByteStandIn(c); })) {
    // A native name that is not UTF-8 keeps its bytes (without the UTF-8 flag): as UTF-8 each
    // such byte would be U+FFFD, and two files would become one name for other readers.
    size_t from = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
      if (i < name.size() && !plat::IsNameByteStandIn(name[i])) continue;
      out.bytes += plat::Utf16ToUtf8(name.substr(from, i - from));
      // The original byte is the offset from 0xDC00: 0xDCE9 gives 0xE9.
      if (i < name.size()) out.bytes += static_cast<char>(name[i] - 0xDC00);
      from = i + 1;
    }
    out.utf8 = false;
    if (out.bytes.size() > 0xFFFF) throw EZAException(61, 0, {}, {name});
    return out;
  }
  const int ansi = plat::ActiveAnsiCodePage();
  const int oem = plat::ActiveOemCodePage();
  // The ANSI page must hold the name in both modes. The OEM page is a further condition, not an
  // alternative.
  if (plat::FitsCodePage(name, ansi) && (!oemFileNames || plat::FitsCodePage(name, oem))) {
    out.bytes = plat::WideToAnsi(name, oemFileNames ? oem : ansi);
    out.utf8 = false;
  } else {
    out.bytes = plat::Utf16ToUtf8(name);
    out.utf8 = true;
  }
  // The limit applies to encoded bytes, not characters, because nameLength counts bytes: 30,000
  // characters of 3 UTF-8 bytes each make 90,000 and are refused.
  if (out.bytes.size() > 0xFFFF) throw EZAException(61, 0, {}, {name});
  return out;
}

// Clears the bit as well as setting it, so flags carried over from an earlier name cannot mislabel
// the new bytes. Other bits pass through.
uint16_t ZAFlagsForName(uint16_t flags, const TZAEncodedName& name) {
  return name.utf8 ? static_cast<uint16_t>(flags | ZAFlagUtf8) : static_cast<uint16_t>(flags & ~ZAFlagUtf8);
}

std::u16string ZADecodeNameByContent(std::string_view bytes) {
  bool nonAscii = false;
  for (char c : bytes)
    if (static_cast<unsigned char>(c) >= 0x80) nonAscii = true;
  // ANSI text that happens to form valid UTF-8 is taken as UTF-8: C3 A9 becomes one character, not
  // two.
  if (nonAscii && plat::IsValidUtf8(bytes)) return plat::Utf8ToUtf16(bytes);
  return plat::AnsiToWide(bytes, plat::ActiveAnsiCodePage());
}

std::u16string ZADecodeOemName(std::string_view bytes) {
  // The way back through ANSI bytes lets a UTF-8 name that was converted from ANSI to OEM as if it
  // were ANSI text be recognised by its content again.
  const std::u16string wide = plat::AnsiToWide(bytes, plat::ActiveOemCodePage());
  const int ansi = plat::ActiveAnsiCodePage();
  if (!plat::FitsCodePage(wide, ansi)) return wide;
  return ZADecodeNameByContent(plat::WideToAnsi(wide, ansi));
}

bool ZAIsOemHost(uint16_t versionMadeBy) {
  // The low byte is the version and plays no part: 0x0B14 gives host 11 and true, 0x0314 gives
  // host 3 and false.
  switch (versionMadeBy >> 8) {
    case 0:   // MS-DOS, FAT
    case 6:   // HPFS
    case 11:  // NTFS
    case 14:  // VFAT
      return true;
    default:
      return false;
  }
}

std::u16string ZADecodeEntryName(std::string_view bytes, uint16_t versionMadeBy, uint16_t genPurposeFlag,
                                 bool oemFileNames) {
  std::u16string name;
  // Tested first, so the host matters only for OEM names without bit 11. The bit does not force
  // UTF-8: bytes that are not valid UTF-8 still decode through the ANSI page.
  if (!oemFileNames || (genPurposeFlag & ZAFlagUtf8))
    name = ZADecodeNameByContent(bytes);
  else if (!ZAIsOemHost(versionMadeBy) && plat::IsValidUtf8(bytes))
    name = plat::Utf8ToUtf16(bytes);
  else
    name = ZADecodeOemName(bytes);
  return name;
}

// Uses the chosen page alone; unlike the central record's decoding, it does not look for UTF-8 in
// the bytes.
std::u16string ZADecodeRebuiltName(std::string_view bytes, bool oemConvert) {
  return plat::AnsiToWide(bytes, oemConvert ? plat::ActiveOemCodePage() : plat::ActiveAnsiCodePage());
}

// An empty name passes, as do characters from U+0080 on.
bool ZAIsAcceptableEntryName(std::u16string_view name) {
  for (char16_t c : name)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace kw
