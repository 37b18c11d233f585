// On-disk ZIP records: local and central headers, end records, Zip64 records and the extra
// fields the engine knows, with their little-endian byte layouts, and the entry-name rules.
// Every field is read and written byte by byte; no record is overlaid on memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kw {

enum TZACryptoAlgorithm : uint8_t { caPkzipClassic, caAES_128, caAES_192, caAES_256 };
inline bool ZAIsAes(TZACryptoAlgorithm a) { return a == caAES_128 || a == caAES_192 || a == caAES_256; }

constexpr uint32_t ZALocalFileHeaderSignature = 0x04034B50;
constexpr uint32_t ZADataDescriptorSignature = 0x08074B50;
constexpr uint32_t ZACentralDirSignature = 0x02014B50;
constexpr uint32_t ZACentralDirEndSignature = 0x06054B50;
constexpr uint32_t ZAZip64CentralDirEndSignature = 0x06064B50;
constexpr uint32_t ZAZip64CentralDirEndLocatorSignature = 0x07064B50;

constexpr uint16_t ZAExtraZip64 = 0x0001;
constexpr uint16_t ZAExtraAES = 0x9901;
constexpr uint16_t ZAExtraUnicodeName = 0x554E;  // "NU"

constexpr uint16_t ZAFlagEncrypted = 0x0001;
constexpr uint16_t ZAFlagDataDescriptor = 0x0008;
constexpr uint16_t ZAFlagUtf8 = 0x0800;

constexpr uint16_t ZAMethodStored = 0;
constexpr uint16_t ZAMethodDeflate = 8;
constexpr uint16_t ZAMethodAES = 99;

constexpr uint32_t ZASentinel32 = 0xFFFFFFFF;
constexpr uint16_t ZASentinel16 = 0xFFFF;

// Version values the engine writes (made by, needed to extract).
constexpr uint16_t ZAVersionZip64 = 45;
constexpr uint16_t ZAVersionOem = 20;
constexpr uint16_t ZAVersionAnsi = 0x0B14;
uint16_t ZAEntryVersion(bool zip64, bool oemFileNames);

// Little-endian access.
inline uint16_t ZAGetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t ZAGetLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t ZAGetLE64(const uint8_t* p) {
  return static_cast<uint64_t>(ZAGetLE32(p)) | (static_cast<uint64_t>(ZAGetLE32(p + 4)) << 32);
}
inline void ZAPutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void ZAPutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void ZAPutLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Local file header (30 bytes; name and extra fields follow).
struct TZALocalFileHeader {
  static constexpr size_t Size = 30;
  uint32_t signature = ZALocalFileHeaderSignature;
  uint16_t versionNeeded = 0;
  uint16_t genPurposeFlag = 0;
  uint16_t compMethod = 0;
  uint16_t lastModTime = 0;
  uint16_t lastModDate = 0;
  uint32_t crc32 = 0;
  uint32_t compSize = 0;
  uint32_t unCompSize = 0;
  uint16_t nameLength = 0;
  uint16_t extraLength = 0;

  // Reads the first Size bytes; fewer bytes: EZAException 48.
  static TZALocalFileHeader Read(std::span<const uint8_t> bytes);
  void Write(uint8_t* out) const;  // Size bytes
  std::array<uint8_t, Size> Bytes() const;
};

// Data descriptor with its signature (16 bytes), read only.
struct TZADataDescriptor {
  static constexpr size_t Size = 16;
  uint32_t signature = ZADataDescriptorSignature;
  uint32_t crc32 = 0;
  uint32_t compSize = 0;
  uint32_t unCompSize = 0;

  static TZADataDescriptor Read(std::span<const uint8_t> bytes);
};

// The length of a data descriptor that another tool wrote after an entry's data: the
// signature where there is one, the CRC-32 and both sizes, 8 bytes each when the local header
// has a Zip64 field (otherwise 4, unless only the wide form holds the entry's sizes). bytes:
// what follows the data, up to 24 bytes; 0 when they cannot hold the descriptor.
size_t ZADataDescriptorLength(std::span<const uint8_t> bytes, uint64_t compSize, uint64_t uncompSize,
                              bool localZip64Field);

// Central directory file header (46 bytes; name, extra fields and comment follow).
struct TZAZipCentralDir {
  static constexpr size_t Size = 46;
  uint32_t signature = ZACentralDirSignature;
  uint16_t versionMadeBy = 0;
  uint16_t extractVersion = 0;
  uint16_t genPurposeFlag = 0;
  uint16_t compMethod = 0;
  uint16_t lastModTime = 0;
  uint16_t lastModDate = 0;
  uint32_t crc32 = 0;
  uint32_t compSize = 0;
  uint32_t unCompSize = 0;
  uint16_t nameLength = 0;
  uint16_t extraLength = 0;
  uint16_t commentLength = 0;
  uint16_t diskNumberStart = 0;
  uint16_t internalAttr = 0;
  uint32_t externalAttr = 0;
  uint32_t relOffsetLH = 0;

  static TZAZipCentralDir Read(std::span<const uint8_t> bytes);
  void Write(uint8_t* out) const;
  std::array<uint8_t, Size> Bytes() const;
};

// End of central directory record (22 bytes; the archive comment follows).
struct TZAZipCentralDirEnd {
  static constexpr size_t Size = 22;
  uint32_t signature = ZACentralDirEndSignature;
  uint16_t diskNumber = 0;
  uint16_t startDiskNumber = 0;
  uint16_t entriesOnDisk = 0;
  uint16_t entriesCentralDir = 0;
  uint32_t centralDirSize = 0;
  uint32_t offsetStartDir = 0;
  uint16_t commentLength = 0;

  static TZAZipCentralDirEnd Read(std::span<const uint8_t> bytes);
  void Write(uint8_t* out) const;
  std::array<uint8_t, Size> Bytes() const;
};

// Zip64 end of central directory record (the 56 fixed bytes; no extensible data).
struct TZAZip64CentralDirEnd {
  static constexpr size_t Size = 56;
  uint32_t signature = ZAZip64CentralDirEndSignature;
  uint64_t centralDirEndSize = 44;
  uint16_t versionMadeBy = ZAVersionZip64;
  uint16_t versionNeededToExtract = ZAVersionZip64;
  uint32_t diskNumber = 0;
  uint32_t startDiskNumber = 0;
  uint64_t entriesOnDisk = 0;
  uint64_t entriesCentralDir = 0;
  uint64_t centralDirSize = 0;
  uint64_t offsetStartDir = 0;

  static TZAZip64CentralDirEnd Read(std::span<const uint8_t> bytes);
  void Write(uint8_t* out) const;
  std::array<uint8_t, Size> Bytes() const;
};

// Zip64 end of central directory locator (20 bytes).
struct TZAZip64CentralDirEndLocator {
  static constexpr size_t Size = 20;
  uint32_t signature = ZAZip64CentralDirEndLocatorSignature;
  uint32_t startDiskNumber = 0;
  uint64_t offsetStartDirEnd = 0;
  uint32_t totalNumberOfDisks = 1;

  static TZAZip64CentralDirEndLocator Read(std::span<const uint8_t> bytes);
  void Write(uint8_t* out) const;
  std::array<uint8_t, Size> Bytes() const;
};

// The end records of a saved directory. Zip64 records are written when the position after
// the central directory is 0xFFFFFFFF or more, or from 65,535 entries on.
bool ZANeedsZip64EndRecords(uint64_t entryCount, uint64_t positionAfterCentralDir);
// Counts become 0xFFFF from 65,535 entries on, size and offset 0xFFFFFFFF from 0xFFFFFFFF on,
// volume numbers 0xFFFF from 65,535 on.
TZAZipCentralDirEnd ZAMakeCentralDirEnd(uint64_t entryCount, uint64_t centralDirSize, uint64_t offsetStartDir,
                                        uint32_t diskNumber, uint32_t startDiskNumber, uint16_t commentLength);
TZAZip64CentralDirEnd ZAMakeZip64CentralDirEnd(uint64_t entryCount, uint64_t centralDirSize,
                                               uint64_t offsetStartDir, uint32_t diskNumber);
TZAZip64CentralDirEndLocator ZAMakeZip64CentralDirEndLocator(uint32_t diskNumber, uint64_t offsetOfZip64End);

// The 64-bit values of an entry (in memory only).
struct TZAZip64ExtendedInfo {
  uint64_t uncompSize = 0;
  uint64_t compSize = 0;
  uint64_t relOffsetLH = 0;
  uint32_t diskNumberStart = 0;
};

// One extra field of an entry. pData is the entry's own copy of the data bytes; a field
// without data has no pData. dataSize equals the size of pData when there is one.
struct TZAExtraFieldDataBlock {
  uint16_t headerID = 0;
  uint16_t dataSize = 0;
  std::optional<std::vector<uint8_t>> pData;
};

// Splits an extra area into its fields, in file order. A field whose data size runs past the
// end of the area is cut to the bytes that remain; an area that ends inside a field header
// is damaged (EZAException 48).
std::vector<TZAExtraFieldDataBlock> ZASplitExtraFields(std::span<const uint8_t> area);
// Appends header, size and data of one field.
void ZAAppendExtraField(std::vector<uint8_t>& out, uint16_t headerID, std::span<const uint8_t> data);

// The effective 64-bit values: the Zip64 value where the 32-bit field holds its sentinel.
uint64_t ZAEntryCompSize(const TZAZipCentralDir& cd, const TZAZip64ExtendedInfo& z64);
uint64_t ZAEntryUncompSize(const TZAZipCentralDir& cd, const TZAZip64ExtendedInfo& z64);
uint64_t ZAEntryLocalHeaderOffset(const TZAZipCentralDir& cd, const TZAZip64ExtendedInfo& z64);
uint32_t ZAEntryDiskNumberStart(const TZAZipCentralDir& cd, const TZAZip64ExtendedInfo& z64);

// The central record's own values as 64-bit values (the starting point before a Zip64 field
// is read, so that a sentinel without a Zip64 field keeps its 32-bit value).
TZAZip64ExtendedInfo ZAZip64InfoOf(const TZAZipCentralDir& cd);

// Reads a Zip64 field (central record, or local header through a record filled from it):
// uncompressed size, compressed size, local header offset and disk start number, each only
// when its 32-bit field holds the sentinel, in that order. A sentinel whose value the field
// does not hold: EZAException 48. Of the disk start number the low 16 bits are taken.
void ZAReadZip64Field(const TZAZipCentralDir& cd, std::span<const uint8_t> data, TZAZip64ExtendedInfo& z64);
// Data of the central Zip64 field for the sentinels of cd; empty when no field is needed.
std::vector<uint8_t> ZABuildZip64CentralData(const TZAZipCentralDir& cd, const TZAZip64ExtendedInfo& z64);
// Data of the local Zip64 field: uncompressed then compressed size (16 bytes).
std::vector<uint8_t> ZABuildZip64LocalData(const TZAZip64ExtendedInfo& z64);

// Central extra area of an entry: the Zip64 field for the sentinels of cd first, then every
// other field of the list in list order. A field without data raises
// "Strange: no pData for extra field"; an area beyond 65,535 bytes raises EZAException 46.
std::vector<uint8_t> ZABuildCentralExtra(const TZAZipCentralDir& cd, const TZAZip64ExtendedInfo& z64,
                                         const std::vector<TZAExtraFieldDataBlock>& fields);
// Its length (what extraLength is set to).
size_t ZACentralExtraLength(const TZAZipCentralDir& cd, const TZAZip64ExtendedInfo& z64,
                            const std::vector<TZAExtraFieldDataBlock>& fields);

// WinZip AES field: the first 7 data bytes.
struct TZAAesFieldInfo {
  uint16_t vendorVersion = 0;
  uint16_t vendorID = 0;
  uint8_t keyStrength = 0;
  uint16_t compMethod = 0;
};
// False when the field holds fewer than 7 bytes (the field is then ignored).
bool ZAReadAesField(std::span<const uint8_t> data, TZAAesFieldInfo& info);
std::vector<uint8_t> ZABuildAesFieldData(const TZAAesFieldInfo& info);
// Key strength 1, 2, 3 -> AES-128, -192, -256; other values leave algorithm unchanged.
void ZAApplyAesKeyStrength(uint8_t keyStrength, TZACryptoAlgorithm& algorithm);

// Entry names.
struct TZAEncodedName {
  std::string bytes;  // the stored name
  bool utf8 = false;  // flag bit 11 is to be set
};
// Stored form of a name ("/" separators): ANSI bytes when the name survives the ANSI code
// page, turned into OEM bytes under oemFileNames; UTF-8 (bit 11) otherwise, and also when
// the OEM page cannot hold a name that the ANSI page can. The whole name is stored; one
// over 65,535 bytes raises EZAException 61.
TZAEncodedName ZAEncodeEntryName(std::u16string_view name, bool oemFileNames);
// Sets or clears flag bit 11 for an encoded name.
uint16_t ZAFlagsForName(uint16_t flags, const TZAEncodedName& name);

// Bytes as UTF-8 when they are valid UTF-8 holding a non-ASCII byte, else ANSI.
std::u16string ZADecodeNameByContent(std::string_view bytes);
// OEM name bytes: converted to ANSI and decoded by content; a name whose characters the ANSI
// page lacks is taken straight from the OEM page instead of becoming "?".
std::u16string ZADecodeOemName(std::string_view bytes);
// True when the host of versionMadeBy (high byte) is MS-DOS/FAT, HPFS, NTFS or VFAT: their
// names without bit 11 are in the OEM code page.
bool ZAIsOemHost(uint16_t versionMadeBy);
// Name of a central record. Bit 11 or no OEM names: by content. A DOS or Windows host:
// through the OEM page (under oemFileNames). Any other host keeps its bytes: UTF-8 when they
// are valid UTF-8, else through the OEM page as a DOS name. A name is taken as it is stored:
// NUL and control characters stay, so that the entry is listed and refused where it is used.
std::u16string ZADecodeEntryName(std::string_view bytes, uint16_t versionMadeBy, uint16_t genPurposeFlag,
                                 bool oemFileNames);
// Name of a local header found by the directory rebuild: through the OEM page when oemConvert,
// else the ANSI page.
std::u16string ZADecodeRebuiltName(std::string_view bytes, bool oemConvert);
// False for names holding NUL or a control character (U+0001..U+001F, U+007F).
bool ZAIsAcceptableEntryName(std::u16string_view name);

}  // namespace kw
