// The in-memory directory of an open archive: one TDirItem per entry, in archive order, with
// a hashed index of the lower-cased entry names; and the Unicode name block of extra field
// 0x554E.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/LargeMemory.h"
#include "zip/ZARecords.h"

namespace kw {

class TStream;

enum TZAProcessOperation : uint8_t {
  poAdd,
  poMove,
  poDelete,
  poUpdate,
  poExtract,
  poTest,
  poRename,
  poChangeAttr,
  poChangeComment,
  poMakeSFX,
  poMerge
};

// Buckets of (key, value) chains. Of equal keys the one added last is found first.
class TZAStringHash {
 public:
  explicit TZAStringHash(uint32_t size);
  virtual ~TZAStringHash() = default;
  TZAStringHash(const TZAStringHash&) = delete;
  TZAStringHash& operator=(const TZAStringHash&) = delete;

  // h = 0; per UTF-16 code unit c: h = rotate-left(h, 2) xor c.
  virtual uint32_t KeyHash(std::u16string_view key) const;

  void Add(std::u16string_view key, int32_t value);
  int32_t ValueOf(std::u16string_view key) const;  // -1 when absent
  bool Modify(std::u16string_view key, int32_t value);
  void Remove(std::u16string_view key);
  void Clear();

  // The highest value stored under key, -1 when absent.
  int32_t HighestValueOf(std::u16string_view key) const;
  // Every value stored under key.
  std::vector<int32_t> ValuesOf(std::u16string_view key) const;
  // Removes the element with exactly this key and value (none: nothing happens).
  void RemoveValue(std::u16string_view key, int32_t value);

  uint32_t Size() const { return size_; }

 protected:
  struct THashItem {
    std::u16string Key;
    int32_t Value;
  };
  // A chain, head at the back.
  using TChain = std::vector<THashItem>;
  TChain& ChainOf(std::u16string_view key);
  const TChain& ChainOf(std::u16string_view key) const;

 private:
  uint32_t size_;
  std::vector<TChain> Buckets;
};

// A string list with a hash of its strings (value hash) and of the names of its "name=value"
// strings (name hash). Case-insensitive by default: the hash key is then the string with A
// to Z lower-cased.
class TZAHashedStringList {
 public:
  TZAHashedStringList() = default;
  virtual ~TZAHashedStringList() = default;
  TZAHashedStringList(const TZAHashedStringList&) = delete;
  TZAHashedStringList& operator=(const TZAHashedStringList&) = delete;

  int Count() const { return static_cast<int>(FStrings.size()); }
  const std::u16string& Strings(int index) const;
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool value);

  virtual int Add(std::u16string_view s);
  // Index of s (the highest one of equal strings), -1 when absent.
  virtual int IndexOf(std::u16string_view s);
  // Indices of every string equal to s.
  std::vector<int> IndicesOf(std::u16string_view s);
  virtual int IndexOfName(std::u16string_view name);
  void Update(int index, std::u16string_view newValue);
  virtual void Delete(int index);
  virtual void Clear();

  // Bucket count of the value hash, 0 while there is none (for tests and diagnostics).
  uint32_t ValueHashSize() const { return FValueHash ? FValueHash->Size() : 0; }
  bool ValueHashValid() const { return FValueHashValid; }

 private:
  std::u16string KeyOf(std::u16string_view s) const;
  void RebuildValueHash();
  void RebuildNameHash();
  void CheckIndex(int index) const;

  std::vector<std::u16string> FStrings;
  std::unique_ptr<TZAStringHash> FValueHash;
  std::unique_ptr<TZAStringHash> FNameHash;
  bool FValueHashValid = false;
  bool FNameHashValid = false;
  bool FCaseSensitive = false;
};

// The Unicode name block: "NUCX", a signed 32-bit count of UTF-16 code units, the units.
class TUnicodeExtendedInfo {
 public:
  // False when the block does not begin with "NUCX" (the name is then left as it was). A
  // block whose count is negative or runs past its data raises EZAException 48.
  bool Load(const uint8_t* data, size_t size);
  bool LoadFromStream(std::span<const uint8_t> stream);
  void SaveToStream(std::vector<uint8_t>& stream) const;
  // The 0x554E extra field for the name; a name too long for one field raises EZAException 61.
  TZAExtraFieldDataBlock ToExtraField() const;

  const std::u16string& Name() const { return FName; }
  void SetName(std::u16string_view name) { FName = name; }

  static constexpr int32_t Signature = 0x5843554E;  // "NUCX"

  std::u16string FName;
  int32_t FAdditionalSignature = 0;
};

// One archive entry. Copies share the name strings and the stream; each copy owns its extra
// field data.
struct TDirItem {
  TZAZipCentralDir CentralDir{};
  std::u16string Name;
  std::u16string OldName;
  std::string Comment;
  std::vector<TZAExtraFieldDataBlock> ExtraFields;
  TZACryptoAlgorithm ZAEncryptionAlgorithm = caPkzipClassic;
  bool bHugeFile = false;
  TZAZip64ExtendedInfo Zip64ExtInfo{};
  bool Modified = false;
  std::string Password;
  // Shared by the copies of the item; a stream the entry does not own (bDestroyStream
  // False) is held with a deleter that leaves it alone.
  std::shared_ptr<TStream> Stream;
  bool bDestroyStream = false;
  int64_t Position = 0;
  int64_t BytesToCopy = 0;
  bool Tagged = false;
  std::u16string SrcFileName;
  uint16_t CompressionMethod = 0;
  uint8_t CompressionMode = 0;
  TZAProcessOperation Operation = poAdd;
  bool UseOldRijndael = false;
  // Rebuilt from a local header in a file that ends inside the entry's data: it fails its data
  // check (code 8) whenever it is read.
  bool DataCut = false;
  // The index of the entry's record in the rollback copy of the running transaction, -1 for
  // an entry new in it. The commit finds an entry's old data by this, never by its name:
  // names may differ only in case, or not at all.
  int32_t OldIndex = -1;
  // The name bytes of the central record as they were read. While the entry keeps its name
  // they are written back as they are, with the flag bits they came with, so that the central
  // record still matches the local header another tool wrote.
  std::optional<std::string> StoredName;
};

// Names found in one central record.
struct TZACentralItemNames {
  std::u16string Name;                        // decoded from the stored bytes
  std::optional<std::u16string> UnicodeName;  // from a "NUCX" block, when there is one
};

// Fills a fresh item from a central record whose name, extra area and comment have been read:
// header, encryption algorithm, compression method, extra fields (Zip64 values, AES field),
// comment. The names are returned; the item's Name is not touched.
TZACentralItemNames ZALoadCentralItem(const TZAZipCentralDir& cd, std::span<const uint8_t> name,
                                      std::span<const uint8_t> extra, std::span<const uint8_t> comment,
                                      bool oemFileNames, TDirItem& item);
// The same from one buffer that starts with the 46-byte header; returns the bytes the record
// takes. A record that runs past the buffer raises EZAException 48.
size_t ZAReadCentralItem(std::span<const uint8_t> bytes, bool oemFileNames, TDirItem& item,
                         TZACentralItemNames& names);

class TZADirArray {
 public:
  TZADirArray();
  ~TZADirArray();
  TZADirArray(const TZADirArray&) = delete;
  TZADirArray& operator=(const TZADirArray&) = delete;

  int Count() const { return ItemCount; }
  // The item itself (changed in place); index outside 0..Count-1: EZAException 3.
  TDirItem& GetItem(int index);
  const TDirItem& GetItem(int index) const;
  void SetCount(int n);
  void SetItem(int index, const TDirItem& item);
  void SetItemName(int index, std::u16string_view name);
  void DeleteItem(int index);
  // Without regard to case (the last entry of the name).
  bool FileExists(std::u16string_view name, int& index);
  // The last entry with exactly this name; when none has it, FileExists.
  bool FindName(std::u16string_view name, int& index);
  void Append(const TZADirArray& other);
  void Assign(const TZADirArray& other);
  void ClearTags();
  void Clear();

  // Reads the central record at the start of bytes into item index (a fresh record) and
  // names it: first the stored name, then the Unicode block's name when there is one.
  // Returns the bytes the record takes.
  size_t ReadCentralItem(int index, std::span<const uint8_t> bytes, bool oemFileNames);

  const TZAHashedStringList& ItemNamesList() const { return *FItemNamesList; }
  int AllocatedCount() const { return AllocItemCount; }
  int AllocationStep() const { return AllocBy; }

 private:
  // Large directories sit in huge pages: filling them is most of the cost of opening.
  std::vector<TDirItem, plat::LargeAllocator<TDirItem>> FItems;
  std::unique_ptr<TZAHashedStringList> FItemNamesList;
  int AllocBy = 500;
  int MaxAllocBy = 10000;
  int AllocItemCount = 0;
  int ItemCount = 0;
};

}  // namespace kw
