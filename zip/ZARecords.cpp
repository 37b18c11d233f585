#include "zip/ZARecords.h"

#include "platform/Strings.h"
#include "zip/ZAErrors.h"

namespace kw {

namespace {

constexpr int kDamaged = 48;  // "Archive is damaged. Open failed"

void NeedBytes(std::span<const uint8_t> bytes, size_t size) {
  if (bytes.size() < size) throw EZAException(kDamaged, 0);
}

template <class Record>
std::array<uint8_t, Record::Size> BytesOf(const Record& r) {
  std::array<uint8_t, Record::Size> out{};
  r.Write(out.data());
  return out;
}

}  // namespace

uint16_t ZAEntryVersion(bool zip64, bool oemFileNames) {
  if (zip64) return ZAVersionZip64;
  return oemFileNames ? ZAVersionOem : ZAVersionAnsi;
}

// --- fixed records ---

TZALocalFileHeader TZALocalFileHeader::Read(std::span<const uint8_t> bytes) {
  NeedBytes(bytes, Size);
  const uint8_t* p = bytes.data();
  TZALocalFileHeader h;
  h.signature = ZAGetLE32(p);
  h.versionNeeded = ZAGetLE16(p + 4);
  h.genPurposeFlag = ZAGetLE16(p + 6);
  h.compMethod = ZAGetLE16(p + 8);
  h.lastModTime = ZAGetLE16(p + 10);
  h.lastModDate = ZAGetLE16(p + 12);
  h.crc32 = ZAGetLE32(p + 14);
  h.compSize = ZAGetLE32(p + 18);
  h.unCompSize = ZAGetLE32(p + 22);
  h.nameLength = ZAGetLE16(p + 26);
  h.extraLength = ZAGetLE16(p + 28);
  return h;
}

void TZALocalFileHeader::Write(uint8_t* p) const {
  ZAPutLE32(p, signature);
  ZAPutLE16(p + 4, versionNeeded);
  ZAPutLE16(p + 6, genPurposeFlag);
  ZAPutLE16(p + 8, compMethod);
  ZAPutLE16(p + 10, lastModTime);
  ZAPutLE16(p + 12, lastModDate);
  ZAPutLE32(p + 14, crc32);
  ZAPutLE32(p + 18, compSize);
  ZAPutLE32(p + 22, unCompSize);
  ZAPutLE16(p + 26, nameLength);
  ZAPutLE16(p + 28, extraLength);
}

std::array<uint8_t, TZALocalFileHeader::Size> TZALocalFileHeader::Bytes() const { return BytesOf(*this); }

TZADataDescriptor TZADataDescriptor::Read(std::span<const uint8_t> bytes) {
  NeedBytes(bytes, Size);
  const uint8_t* p = bytes.data();
  TZADataDescriptor d;
  d.signature = ZAGetLE32(p);
  d.crc32 = ZAGetLE32(p + 4);
  d.compSize = ZAGetLE32(p + 8);
  d.unCompSize = ZAGetLE32(p + 12);
  return d;
}

TZAZipCentralDir TZAZipCentralDir::Read(std::span<const uint8_t> bytes) {
  NeedBytes(bytes, Size);
  const uint8_t* p = bytes.data();
  TZAZipCentralDir c;
  c.signature = ZAGetLE32(p);
  c.versionMadeBy = ZAGetLE16(p + 4);
  c.extractVersion = ZAGetLE16(p + 6);
  c.genPurposeFlag = ZAGetLE16(p + 8);
  c.compMethod = ZAGetLE16(p + 10);
  c.lastModTime = ZAGetLE16(p + 12);
  c.lastModDate = ZAGetLE16(p + 14);
  c.crc32 = ZAGetLE32(p + 16);
  c.compSize = ZAGetLE32(p + 20);
  c.unCompSize = ZAGetLE32(p + 24);
  c.nameLength = ZAGetLE16(p + 28);
  c.extraLength = ZAGetLE16(p + 30);
  c.commentLength = ZAGetLE16(p + 32);
  c.diskNumberStart = ZAGetLE16(p + 34);
  c.internalAttr = ZAGetLE16(p + 36);
  c.externalAttr = ZAGetLE32(p + 38);
  c.relOffsetLH = ZAGetLE32(p + 42);
  return c;
}

void TZAZipCentralDir::Write(uint8_t* p) const {
  ZAPutLE32(p, signature);
  ZAPutLE16(p + 4, versionMadeBy);
  ZAPutLE16(p + 6, extractVersion);
  ZAPutLE16(p + 8, genPurposeFlag);
  ZAPutLE16(p + 10, compMethod);
  ZAPutLE16(p + 12, lastModTime);
  ZAPutLE16(p + 14, lastModDate);
  ZAPutLE32(p + 16, crc32);
  ZAPutLE32(p + 20, compSize);
  ZAPutLE32(p + 24, unCompSize);
  ZAPutLE16(p + 28, nameLength);
  ZAPutLE16(p + 30, extraLength);
  ZAPutLE16(p + 32, commentLength);
  ZAPutLE16(p + 34, diskNumberStart);
  ZAPutLE16(p + 36, internalAttr);
  ZAPutLE32(p + 38, externalAttr);
  ZAPutLE32(p + 42, relOffsetLH);
}

std::array<uint8_t, TZAZipCentralDir::Size> TZAZipCentralDir::Bytes() const { return BytesOf(*this); }

TZAZipCentralDirEnd TZAZipCentralDirEnd::Read(std::span<const uint8_t> bytes) {
  NeedBytes(bytes, Size);
  const uint8_t* p = bytes.data();
  TZAZipCentralDirEnd e;
  e.signature = ZAGetLE32(p);
  e.diskNumber = ZAGetLE16(p + 4);
  e.startDiskNumber = ZAGetLE16(p + 6);
  e.entriesOnDisk = ZAGetLE16(p + 8);
  e.entriesCentralDir = ZAGetLE16(p + 10);
  e.centralDirSize = ZAGetLE32(p + 12);
  e.offsetStartDir = ZAGetLE32(p + 16);
  e.commentLength = ZAGetLE16(p + 20);
  return e;
}

void TZAZipCentralDirEnd::Write(uint8_t* p) const {
  ZAPutLE32(p, signature);
  ZAPutLE16(p + 4, diskNumber);
  ZAPutLE16(p + 6, startDiskNumber);
  ZAPutLE16(p + 8, entriesOnDisk);
  ZAPutLE16(p + 10, entriesCentralDir);
  ZAPutLE32(p + 12, centralDirSize);
  ZAPutLE32(p + 16, offsetStartDir);
  ZAPutLE16(p + 20, commentLength);
}

std::array<uint8_t, TZAZipCentralDirEnd::Size> TZAZipCentralDirEnd::Bytes() const { return BytesOf(*this); }

TZAZip64CentralDirEnd TZAZip64CentralDirEnd::Read(std::span<const uint8_t> bytes) {
  NeedBytes(bytes, Size);
  const uint8_t* p = bytes.data();
  TZAZip64CentralDirEnd e;
  e.signature = ZAGetLE32(p);
  e.centralDirEndSize = ZAGetLE64(p + 4);
  e.versionMadeBy = ZAGetLE16(p + 12);
  e.versionNeededToExtract = ZAGetLE16(p + 14);
  e.diskNumber = ZAGetLE32(p + 16);
  e.startDiskNumber = ZAGetLE32(p + 20);
  e.entriesOnDisk = ZAGetLE64(p + 24);
  e.entriesCentralDir = ZAGetLE64(p + 32);
  e.centralDirSize = ZAGetLE64(p + 40);
  e.offsetStartDir = ZAGetLE64(p + 48);
  return e;
}

void TZAZip64CentralDirEnd::Write(uint8_t* p) const {
  ZAPutLE32(p, signature);
  ZAPutLE64(p + 4, centralDirEndSize);
  ZAPutLE16(p + 12, versionMadeBy);
  ZAPutLE16(p + 14, versionNeededToExtract);
  ZAPutLE32(p + 16, diskNumber);
  ZAPutLE32(p + 20, startDiskNumber);
  ZAPutLE64(p + 24, entriesOnDisk);
  ZAPutLE64(p + 32, entriesCentralDir);
  ZAPutLE64(p + 40, centralDirSize);
  ZAPutLE64(p + 48, offsetStartDir);
}

std::array<uint8_t, TZAZip64CentralDirEnd::Size> TZAZip64CentralDirEnd::Bytes() const { return BytesOf(*this); }

TZAZip64CentralDirEndLocator TZAZip64CentralDirEndLocator::Read(std::span<const uint8_t> bytes) {
  NeedBytes(bytes, Size);
  const uint8_t* p = bytes.data();
  TZAZip64CentralDirEndLocator l;
  l.signature = ZAGetLE32(p);
  l.startDiskNumber = ZAGetLE32(p + 4);
  l.offsetStartDirEnd = ZAGetLE64(p + 8);
  l.totalNumberOfDisks = ZAGetLE32(p + 16);
  return l;
}

void TZAZip64CentralDirEndLocator::Write(uint8_t* p) const {
  ZAPutLE32(p, signature);
  ZAPutLE32(p + 4, startDiskNumber);
  ZAPutLE64(p + 8, offsetStartDirEnd);
  ZAPutLE32(p + 16, totalNumberOfDisks);
}

std::array<uint8_t, TZAZip64CentralDirEndLocator::Size> TZAZip64CentralDirEndLocator::Bytes() const {
  return BytesOf(*this);
}

// --- end records of a save ---

bool ZANeedsZip64EndRecords(uint64_t entryCount, uint64_t positionAfterCentralDir) {
  return positionAfterCentralDir >= 0xFFFFFFFFull || entryCount >= 0xFFFF;
}

TZAZipCentralDirEnd ZAMakeCentralDirEnd(uint64_t entryCount, uint64_t centralDirSize, uint64_t offsetStartDir,
                                        uint32_t diskNumber, uint32_t startDiskNumber, uint16_t commentLength) {
  auto clip16 = [](uint64_t v) { return static_cast<uint16_t>(v >= 0xFFFF ? 0xFFFF : v); };
  auto clip32 = [](uint64_t v) { return static_cast<uint32_t>(v >= 0xFFFFFFFFull ? 0xFFFFFFFFull : v); };
  TZAZipCentralDirEnd e;
  e.diskNumber = clip16(diskNumber);
  e.startDiskNumber = clip16(startDiskNumber);
  e.entriesOnDisk = clip16(entryCount);
  e.entriesCentralDir = clip16(entryCount);
  e.centralDirSize = clip32(centralDirSize);
  e.offsetStartDir = clip32(offsetStartDir);
  e.commentLength = commentLength;
  return e;
}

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
  l.totalNumberOfDisks = diskNumber + 1;
  return l;
}

// --- extra fields ---

std::vector<TZAExtraFieldDataBlock> ZASplitExtraFields(std::span<const uint8_t> area) {
  std::vector<TZAExtraFieldDataBlock> fields;
  size_t pos = 0;
  while (pos < area.size()) {
    if (area.size() - pos < 4) throw EZAException(kDamaged, 0);
    TZAExtraFieldDataBlock f;
    f.headerID = ZAGetLE16(area.data() + pos);
    size_t size = ZAGetLE16(area.data() + pos + 2);
    pos += 4;
    if (size > area.size() - pos) size = area.size() - pos;
    f.dataSize = static_cast<uint16_t>(size);
    f.pData.emplace(area.begin() + static_cast<std::ptrdiff_t>(pos),
                    area.begin() + static_cast<std::ptrdiff_t>(pos + size));
    pos += size;
    fields.push_back(std::move(f));
  }
  return fields;
}

void ZAAppendExtraField(std::vector<uint8_t>& out, uint16_t headerID, std::span<const uint8_t> data) {
  if (data.size() > 0xFFFF) throw EZAException(46, 0);
  uint8_t h[4];
  ZAPutLE16(h, headerID);
  ZAPutLE16(h + 2, static_cast<uint16_t>(data.size()));
  out.insert(out.end(), h, h + 4);
  out.insert(out.end(), data.begin(), data.end());
}

uint64_t ZAEntryCompSize(const TZAZipCentralDir& cd, const TZAZip64ExtendedInfo& z64) {
  return cd.compSize == ZASentinel32 ? z64.compSize : cd.compSize;
}
uint64_t ZAEntryUncompSize(const TZAZipCentralDir& cd, const TZAZip64ExtendedInfo& z64) {
  return cd.unCompSize == ZASentinel32 ? z64.uncompSize : cd.unCompSize;
}
uint64_t ZAEntryLocalHeaderOffset(const TZAZipCentralDir& cd, const TZAZip64ExtendedInfo& z64) {
  return cd.relOffsetLH == ZASentinel32 ? z64.relOffsetLH : cd.relOffsetLH;
}
uint32_t ZAEntryDiskNumberStart(const TZAZipCentralDir& cd, const TZAZip64ExtendedInfo& z64) {
  return cd.diskNumberStart == ZASentinel16 ? z64.diskNumberStart : cd.diskNumberStart;
}

TZAZip64ExtendedInfo ZAZip64InfoOf(const TZAZipCentralDir& cd) {
  TZAZip64ExtendedInfo z;
  z.uncompSize = cd.unCompSize;
  z.compSize = cd.compSize;
  z.relOffsetLH = cd.relOffsetLH;
  z.diskNumberStart = cd.diskNumberStart;
  return z;
}

void ZAReadZip64Field(const TZAZipCentralDir& cd, std::span<const uint8_t> data, TZAZip64ExtendedInfo& z64) {
  size_t pos = 0;
  auto take = [&](size_t width) -> const uint8_t* {
    if (data.size() - pos < width) throw EZAException(kDamaged, 0);
    const uint8_t* p = data.data() + pos;
    pos += width;
    return p;
  };
  if (cd.unCompSize == ZASentinel32) z64.uncompSize = ZAGetLE64(take(8));
  if (cd.compSize == ZASentinel32) z64.compSize = ZAGetLE64(take(8));
  if (cd.relOffsetLH == ZASentinel32) z64.relOffsetLH = ZAGetLE64(take(8));
  if (cd.diskNumberStart == ZASentinel16) z64.diskNumberStart = ZAGetLE32(take(4)) & 0xFFFF;
}

std::vector<uint8_t> ZABuildZip64CentralData(const TZAZipCentralDir& cd, const TZAZip64ExtendedInfo& z64) {
  std::vector<uint8_t> out;
  auto put = [&](uint64_t v, int width) {
    uint8_t b[8];
    ZAPutLE64(b, v);
    out.insert(out.end(), b, b + width);
  };
  if (cd.unCompSize == ZASentinel32) put(z64.uncompSize, 8);
  if (cd.compSize == ZASentinel32) put(z64.compSize, 8);
  if (cd.relOffsetLH == ZASentinel32) put(z64.relOffsetLH, 8);
  if (cd.diskNumberStart == ZASentinel16) put(z64.diskNumberStart, 4);
  return out;
}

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
    if (f.headerID == ZAExtraZip64) continue;
    if (!f.pData) throw Exception(u"Strange: no pData for extra field");
    ZAAppendExtraField(out, f.headerID, *f.pData);
  }
  if (out.size() > 0xFFFF) throw EZAException(46, 0);
  return out;
}

size_t ZACentralExtraLength(const TZAZipCentralDir& cd, const TZAZip64ExtendedInfo& z64,
                            const std::vector<TZAExtraFieldDataBlock>& fields) {
  size_t n = 0;
  const size_t zip64 = ZABuildZip64CentralData(cd, z64).size();
  if (zip64) n += 4 + zip64;
  for (const TZAExtraFieldDataBlock& f : fields)
    if (f.headerID != ZAExtraZip64) n += 4 + (f.pData ? f.pData->size() : f.dataSize);
  return n;
}

bool ZAReadAesField(std::span<const uint8_t> data, TZAAesFieldInfo& info) {
  if (data.size() < 7) return false;
  const uint8_t* p = data.data();
  info.vendorVersion = ZAGetLE16(p);
  info.vendorID = ZAGetLE16(p + 2);
  info.keyStrength = p[4];
  info.compMethod = ZAGetLE16(p + 5);
  return true;
}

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
  const int ansi = plat::ActiveAnsiCodePage();
  const int oem = plat::ActiveOemCodePage();
  if (plat::FitsCodePage(name, ansi) && (!oemFileNames || plat::FitsCodePage(name, oem))) {
    out.bytes = plat::WideToAnsi(name, oemFileNames ? oem : ansi);
    out.utf8 = false;
  } else {
    out.bytes = plat::Utf16ToUtf8(name);
    out.utf8 = true;
  }
  if (out.bytes.size() > 0xFFFF) throw EZAException(61, 0, {}, {name});
  return out;
}

uint16_t ZAFlagsForName(uint16_t flags, const TZAEncodedName& name) {
  return name.utf8 ? static_cast<uint16_t>(flags | ZAFlagUtf8) : static_cast<uint16_t>(flags & ~ZAFlagUtf8);
}

std::u16string ZADecodeNameByContent(std::string_view bytes) {
  bool nonAscii = false;
  for (char c : bytes)
    if (static_cast<unsigned char>(c) >= 0x80) nonAscii = true;
  if (nonAscii && plat::IsValidUtf8(bytes)) return plat::Utf8ToUtf16(bytes);
  return plat::AnsiToWide(bytes, plat::ActiveAnsiCodePage());
}

std::u16string ZADecodeOemName(std::string_view bytes) {
  const std::u16string wide = plat::AnsiToWide(bytes, plat::ActiveOemCodePage());
  const int ansi = plat::ActiveAnsiCodePage();
  if (!plat::FitsCodePage(wide, ansi)) return wide;
  return ZADecodeNameByContent(plat::WideToAnsi(wide, ansi));
}

bool ZAIsOemHost(uint16_t versionMadeBy) {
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
  if (!oemFileNames || (genPurposeFlag & ZAFlagUtf8))
    name = ZADecodeNameByContent(bytes);
  else if (!ZAIsOemHost(versionMadeBy) && plat::IsValidUtf8(bytes))
    name = plat::Utf8ToUtf16(bytes);
  else
    name = ZADecodeOemName(bytes);
  ZACheckEntryName(name);
  return name;
}

std::u16string ZADecodeRebuiltName(std::string_view bytes, bool oemConvert) {
  std::u16string name = plat::AnsiToWide(bytes, oemConvert ? plat::ActiveOemCodePage() : plat::ActiveAnsiCodePage());
  ZACheckEntryName(name);
  return name;
}

bool ZAIsAcceptableEntryName(std::u16string_view name) {
  for (char16_t c : name)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

void ZACheckEntryName(std::u16string_view name) {
  if (!ZAIsAcceptableEntryName(name)) throw EZAException(kDamaged, 0);
}

}  // namespace kw
