/*
 * Keeps the entries of an archive directory in memory and finds them by name through hash chains.
 * The name list runs parallel to the item slots: position i of the list holds the lower-cased name
 * of slot i, and SetItem, SetItemName and DeleteItem change both together. After SetCount the
 * slots must therefore be named in ascending order. The hashes are built by the first lookup that
 * needs them, and changes such as a deletion only mark them stale. Central records are parsed into
 * a fresh item, which reaches its slot only when the parse succeeds.
 */
#include "zip/ZADirArray.h"

#include <algorithm>
#include <utility>

#include "zip/ZAErrors.h"
#include "zip/ZAWildcard.h"

namespace kw {

namespace {

constexpr int kDamagedDirectory = 48;

uint32_t RotateLeft2(uint32_t h) { return (h << 2) | (h >> 30); }

}  // namespace

// --- TZAStringHash ---

TZAStringHash::TZAStringHash(uint32_t size) : size_(size ? size : 1), Buckets(size_) {}

// The rotation makes the order of the units count. For "ab": h becomes 0x61, rotates to 0x184, and
// xor 0x62 gives 0x1E6 = 486, which is bucket 486 of 1000 or bucket 230 of 256.
uint32_t TZAStringHash::KeyHash(std::u16string_view key) const {
  uint32_t h = 0;
  for (char16_t c : key) h = RotateLeft2(h) ^ c;
  return h;
}

TZAStringHash::TChain& TZAStringHash::ChainOf(std::u16string_view key) { return Buckets[KeyHash(key) % size_]; }

const TZAStringHash::TChain& TZAStringHash::ChainOf(std::u16string_view key) const {
  return Buckets[KeyHash(key) % size_];
}

void TZAStringHash::Add(std::u16string_view key, int32_t value) {
  ChainOf(key).push_back(THashItem{std::u16string(key), value});
}

// Walks from the back, so the newest of equal keys answers, whatever its value; HighestValueOf
// compares the values instead.
int32_t TZAStringHash::ValueOf(std::u16string_view key) const {
  const TChain& chain = ChainOf(key);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    if (it->Key == key) return it->Value;
  return -1;
}

// Chain order is not index order once TZAHashedStringList::Update has removed an entry and added
// it again at the back, so the whole chain is compared.
int32_t TZAStringHash::HighestValueOf(std::u16string_view key) const {
  int32_t best = -1;
  for (const THashItem& item : ChainOf(key))
    if (item.Key == key && item.Value > best) best = item.Value;
  return best;
}

std::vector<int32_t> TZAStringHash::ValuesOf(std::u16string_view key) const {
  std::vector<int32_t> out;
  for (const THashItem& item : ChainOf(key))
    if (item.Key == key) out.push_back(item.Value);
  return out;
}

bool TZAStringHash::Modify(std::u16string_view key, int32_t value) {
  TChain& chain = ChainOf(key);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    if (it->Key == key) {
      it->Value = value;
      return true;
    }
  return false;
}

void TZAStringHash::Remove(std::u16string_view key) {
  TChain& chain = ChainOf(key);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    if (it->Key == key) {
      // A reverse iterator's base() is the element after the one it denotes; stepping on once
      // first makes base() the match itself.
      chain.erase(std::next(it).base());
      return;
    }
}

void TZAStringHash::RemoveValue(std::u16string_view key, int32_t value) {
  TChain& chain = ChainOf(key);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    if (it->Value == value && it->Key == key) {
      chain.erase(std::next(it).base());
      return;
    }
}

// Swapping with an empty vector gives the chain's storage back, which clear() would not. The
// bucket count stays.
void TZAStringHash::Clear() {
  for (TChain& chain : Buckets)
    if (chain.capacity() > 0) TChain().swap(chain);
}

// --- TZAHashedStringList ---

std::u16string TZAHashedStringList::KeyOf(std::u16string_view s) const {
  // Both hashes are filled and searched with keys made here, so a change of FCaseSensitive makes
  // their contents useless until they are rebuilt.
  return FCaseSensitive ? std::u16string(s) : ZALowerCase(s);
}

void TZAHashedStringList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) throw EZAException(1, 0);
}

const std::u16string& TZAHashedStringList::Strings(int index) const {
  CheckIndex(index);
  return FStrings[static_cast<size_t>(index)];
}

void TZAHashedStringList::SetCaseSensitive(bool value) {
  if (value == FCaseSensitive) return;
  FCaseSensitive = value;
  FValueHashValid = false;
  FNameHashValid = false;
}

// A valid value hash is extended in place, while the name hash is rebuilt whole by the next
// IndexOfName. With 1000 buckets, the 5001st string drops the value hash, and the next lookup
// makes one of 5001 buckets.
int TZAHashedStringList::Add(std::u16string_view s) {
  const int index = Count();
  FStrings.emplace_back(s);
  FNameHashValid = false;
  if (FValueHash && FValueHashValid) {
    FValueHash->Add(KeyOf(s), index);
    // Grown past five strings per bucket: the next lookup builds a larger hash.
    if (static_cast<uint64_t>(Count()) > 5ull * FValueHash->Size()) {
      FValueHash.reset();
      FValueHashValid = false;
    }
  }
  return index;
}

// Costs nothing while the hash is valid. A stale hash keeps its bucket count and is only refilled;
// a dropped one is made anew with at least 1000 buckets.
void TZAHashedStringList::RebuildValueHash() {
  bool fresh = false;
  if (!FValueHash) {
    FValueHash = std::make_unique<TZAStringHash>(static_cast<uint32_t>(std::max(Count(), 1000)));
    fresh = true;
  }
  if (fresh || !FValueHashValid) {
    FValueHash->Clear();
    for (int i = 0; i < Count(); ++i) FValueHash->Add(KeyOf(FStrings[static_cast<size_t>(i)]), i);
  }
  FValueHashValid = true;
}

int TZAHashedStringList::IndexOf(std::u16string_view s) {
  RebuildValueHash();
  return FValueHash->HighestValueOf(KeyOf(s));
}

std::vector<int> TZAHashedStringList::IndicesOf(std::u16string_view s) {
  RebuildValueHash();
  return FValueHash->ValuesOf(KeyOf(s));
}

void TZAHashedStringList::RebuildNameHash() {
  if (!FNameHash)
    FNameHash = std::make_unique<TZAStringHash>(256);
  else
    FNameHash->Clear();
  for (int i = 0; i < Count(); ++i) {
    const std::u16string& s = FStrings[static_cast<size_t>(i)];
    // The name ends at the first equals sign: "a=b=c" is listed under "a", "=x" under the empty
    // name, and a string without the sign is not listed.
    const size_t eq = s.find(u'=');
    if (eq != std::u16string::npos) FNameHash->Add(KeyOf(std::u16string_view(s).substr(0, eq)), i);
  }
  FNameHashValid = true;
}

int TZAHashedStringList::IndexOfName(std::u16string_view name) {
  if (!FNameHashValid) RebuildNameHash();
  return FNameHash->ValueOf(KeyOf(name));
}

// The old key must be computed before the slot is overwritten, or its hash entry could no longer
// be found. Only this one entry moves, so the value hash stays valid.
void TZAHashedStringList::Update(int index, std::u16string_view newValue) {
  CheckIndex(index);
  std::u16string& slot = FStrings[static_cast<size_t>(index)];
  if (FValueHash && FValueHashValid) {
    // The entry of this very index: with equal strings the first one found may be another's.
    FValueHash->RemoveValue(KeyOf(slot), index);
    FValueHash->Add(KeyOf(newValue), index);
  }
  slot.assign(newValue);
  FNameHashValid = false;
}

void TZAHashedStringList::Delete(int index) {
  CheckIndex(index);
  FStrings.erase(FStrings.begin() + index);
  // The strings behind the gap move down by one, so the indices stored for them in the hashes are
  // off by one.
  FValueHashValid = false;
  FNameHashValid = false;
}

void TZAHashedStringList::Clear() {
  FStrings.clear();
  if (FValueHash) FValueHash->Clear();
  FValueHashValid = false;
  FNameHashValid = false;
}

// --- TUnicodeExtendedInfo ---

bool TUnicodeExtendedInfo::Load(const uint8_t* data, size_t size) {
  // A null pointer counts as an empty block, which LoadFromStream answers with false.
  if (!data) size = 0;
  return LoadFromStream(std::span<const uint8_t>(data, size));
}

bool TUnicodeExtendedInfo::LoadFromStream(std::span<const uint8_t> stream) {
  if (stream.size() < 4) return false;
  FAdditionalSignature = static_cast<int32_t>(ZAGetLE32(stream.data()));
  if (FAdditionalSignature != Signature) return false;
  if (stream.size() < 8) throw EZAException(kDamagedDirectory, 0);
  const int32_t count = static_cast<int32_t>(ZAGetLE32(stream.data() + 4));
  // Doubled in 64 bits, so a large count cannot wrap. A block of 14 bytes has 6 left for the name
  // and takes a count of at most 3; bytes behind the name are ignored.
  if (count < 0 || static_cast<uint64_t>(count) * 2 > stream.size() - 8) throw EZAException(kDamagedDirectory, 0);
  std::u16string name(static_cast<size_t>(count), u'\0');
  for (int32_t i = 0; i < count; ++i) name[static_cast<size_t>(i)] = ZAGetLE16(stream.data() + 8 + 2 * i);
  // Stored only after the whole block was read, so a damaged block leaves the former name in
  // place.
  FName = std::move(name);
  return true;
}

// Appends to what the stream already holds.
void TUnicodeExtendedInfo::SaveToStream(std::vector<uint8_t>& stream) const {
  const size_t at = stream.size();
  stream.resize(at + 8 + 2 * FName.size());
  uint8_t* p = stream.data() + at;
  ZAPutLE32(p, static_cast<uint32_t>(Signature));
  ZAPutLE32(p + 4, static_cast<uint32_t>(FName.size()));
  for (size_t i = 0; i < FName.size(); ++i) ZAPutLE16(p + 8 + 2 * i, FName[i]);
}

TZAExtraFieldDataBlock TUnicodeExtendedInfo::ToExtraField() const {
  // A field's size is a 16-bit number, so 32,763 code units (8 + 65,526 = 65,534 bytes) are the
  // longest name that fits.
  if (8 + 2 * FName.size() > 0xFFFF) throw EZAException(61, 0, {}, {FName});
  TZAExtraFieldDataBlock f;
  f.headerID = ZAExtraUnicodeName;
  f.pData.emplace();
  SaveToStream(*f.pData);
  f.dataSize = static_cast<uint16_t>(f.pData->size());
  return f;
}

// --- reading one central record ---

TZACentralItemNames ZALoadCentralItem(const TZAZipCentralDir& cd, std::span<const uint8_t> name,
                                      std::span<const uint8_t> extra, std::span<const uint8_t> comment,
                                      bool oemFileNames, TDirItem& item) {
  TZACentralItemNames names;
  item.CentralDir = cd;
  // A first assumption from the flag bit alone; an AES field found below replaces both this
  // algorithm and the header's compression method.
  if (cd.genPurposeFlag & ZAFlagEncrypted) item.ZAEncryptionAlgorithm = caPkzipClassic;
  item.CompressionMethod = cd.compMethod;
  names.Name = ZADecodeEntryName(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()),
                                 cd.versionMadeBy, cd.genPurposeFlag, oemFileNames);
  // A sentinel without a Zip64 field keeps its 32-bit value.
  item.Zip64ExtInfo = ZAZip64InfoOf(cd);
  item.ExtraFields.clear();
  if (!extra.empty()) {
    item.bHugeFile = false;
    item.ExtraFields = ZASplitExtraFields(extra);
    for (const TZAExtraFieldDataBlock& f : item.ExtraFields) {
      const std::span<const uint8_t> data(*f.pData);
      if (f.headerID == ZAExtraZip64) {
        ZAReadZip64Field(cd, data, item.Zip64ExtInfo);
        item.bHugeFile = true;
      } else if (f.headerID == ZAExtraUnicodeName) {
        TUnicodeExtendedInfo info;
        // A block without the "NUCX" mark leaves the names untouched, and of several valid blocks
        // the last one counts.
        if (info.Load(data.data(), data.size())) names.UnicodeName = info.Name();
      } else if (f.headerID == ZAExtraAES) {
        TZAAesFieldInfo aes;
        if (ZAReadAesField(data, aes)) {
          ZAApplyAesKeyStrength(aes.keyStrength, item.ZAEncryptionAlgorithm);
          item.CompressionMethod = aes.compMethod;
        }
      }
    }
  }
  item.Comment.assign(reinterpret_cast<const char*>(comment.data()), comment.size());
  return names;
}

size_t ZAReadCentralItem(std::span<const uint8_t> bytes, bool oemFileNames, TDirItem& item,
                         TZACentralItemNames& names) {
  const TZAZipCentralDir cd = TZAZipCentralDir::Read(bytes);
  const size_t total = TZAZipCentralDir::Size + size_t{cd.nameLength} + cd.extraLength + cd.commentLength;
  // Must come before the subspans below, which do not check their bounds themselves.
  if (bytes.size() < total) throw EZAException(kDamagedDirectory, 0);
  const auto name = bytes.subspan(TZAZipCentralDir::Size, cd.nameLength);
  const auto extra = bytes.subspan(TZAZipCentralDir::Size + cd.nameLength, cd.extraLength);
  const auto comment = bytes.subspan(TZAZipCentralDir::Size + cd.nameLength + cd.extraLength, cd.commentLength);
  names = ZALoadCentralItem(cd, name, extra, comment, oemFileNames, item);
  // Set only here, so an item filled by ZALoadCentralItem directly has no stored name, and its
  // name is encoded anew when the directory is saved.
  item.StoredName.emplace(reinterpret_cast<const char*>(name.data()), name.size());
  return total;
}

// --- TZADirArray ---

TZADirArray::TZADirArray() : FItemNamesList(std::make_unique<TZAHashedStringList>()) {}

TZADirArray::~TZADirArray() = default;

// The reference lasts only until the slots are resized: SetCount, DeleteItem and Append can move
// the items.
TDirItem& TZADirArray::GetItem(int index) {
  if (index < 0 || index >= ItemCount) throw EZAException(3, 0);
  return FItems[static_cast<size_t>(index)];
}

const TDirItem& TZADirArray::GetItem(int index) const {
  if (index < 0 || index >= ItemCount) throw EZAException(3, 0);
  return FItems[static_cast<size_t>(index)];
}

// Changes the slots but not the name list; DeleteItem and Clear adjust the list themselves.
void TZADirArray::SetCount(int n) {
  if (n < 0) throw EZAException(1, 0);
  if (n > AllocItemCount) {
    // The step doubles before it is used: from 500, a first SetCount(1) counts 1000 slots,
    // SetCount(1001) then 3000, the next overflow 7000. A request beyond the step is taken
    // exactly.
    AllocBy = std::min(AllocBy * 2, MaxAllocBy);
    AllocItemCount = (AllocItemCount + AllocBy > n) ? AllocItemCount + AllocBy : n;
  }
  // The slots counted are a figure of the directory; a slot is only made when the count
  // reaches it, so that a directory of three entries does not fill a thousand slots.
  if (n == 0) {
    decltype(FItems)().swap(FItems);
    AllocItemCount = 0;
  } else {
    // Slots that leave the count start afresh when they come back.
    FItems.resize(static_cast<size_t>(n));
  }
  ItemCount = n;
}

// The slot must be listed already (its name is replaced) or be the next one to list (its name is
// added). A gap raises 58, as later names would land at wrong positions.
void TZADirArray::SetItem(int index, const TDirItem& item) {
  if (index < 0 || index >= ItemCount) throw EZAException(1, 0);
  const int listed = FItemNamesList->Count();
  if (listed < index) throw EZAException(58, 0);
  TDirItem copy = item;  // item may live in this array
  if (listed == index)
    FItemNamesList->Add(ZALowerCase(copy.Name));
  else
    FItemNamesList->Update(index, ZALowerCase(copy.Name));
  FItems[static_cast<size_t>(index)] = std::move(copy);
}

void TZADirArray::SetItemName(int index, std::u16string_view name) {
  TDirItem& item = GetItem(index);
  // Compared with the listed string to prove that slot and list still agree. Code that writes
  // item.Name directly breaks this, and the next renaming raises 59.
  const std::u16string current = ZALowerCase(item.Name);
  const int listed = FItemNamesList->Count();
  // The item's own string: at its index when listed, else it is the next one to be listed.
  if (index < listed && FItemNamesList->Strings(index) == current)
    FItemNamesList->Update(index, ZALowerCase(name));
  else if (index == listed)
    FItemNamesList->Add(ZALowerCase(name));
  else
    throw EZAException(59, 0);
  item.Name.assign(name);
}

void TZADirArray::DeleteItem(int index) {
  if (index < 0 || index >= ItemCount) throw EZAException(4, 0);
  TDirItem& item = FItems[static_cast<size_t>(index)];
  item.Stream.reset();
  item.ExtraFields.clear();
  if (index < FItemNamesList->Count()) FItemNamesList->Delete(index);
  // The last slot is left moved-from, and SetCount then drops it. The list's Delete has shifted
  // the names by the same step.
  std::move(FItems.begin() + index + 1, FItems.begin() + ItemCount, FItems.begin() + index);
  SetCount(ItemCount - 1);
}

bool TZADirArray::FileExists(std::u16string_view name, int& index) {
  index = FItemNamesList->IndexOf(ZALowerCase(name));
  return index >= 0;
}

// With entries "A.txt" and "a.txt", "A.txt" gives 0, since the exact spelling wins, and "A.TXT"
// gives 1, the last match without regard to case.
bool TZADirArray::FindName(std::u16string_view name, int& index) {
  index = -1;
  for (const int i : FItemNamesList->IndicesOf(ZALowerCase(name)))
    if (i < ItemCount && i > index && FItems[static_cast<size_t>(i)].Name == name) index = i;
  return index >= 0 || FileExists(name, index);
}

void TZADirArray::Append(const TZADirArray& other) {
  // Both counts are taken before SetCount, so an array can be appended to itself.
  const int oldCount = ItemCount;
  const int otherCount = other.ItemCount;
  SetCount(oldCount + otherCount);
  for (int k = 0; k < otherCount; ++k) SetItem(oldCount + k, other.FItems[static_cast<size_t>(k)]);
}

void TZADirArray::Assign(const TZADirArray& other) {
  // Clear would otherwise destroy the very items about to be copied.
  if (&other == this) return;
  Clear();
  SetCount(other.ItemCount);
  for (int k = 0; k < other.ItemCount; ++k) SetItem(k, other.FItems[static_cast<size_t>(k)]);
}

void TZADirArray::ClearTags() {
  for (int i = 0; i < ItemCount; ++i) FItems[static_cast<size_t>(i)].Tagged = false;
}

void TZADirArray::Clear() {
  // The slots stay allocated, and a later SetCount does not remake slots that exist, so old
  // contents would show up again without this.
  for (int i = 0; i < ItemCount; ++i) FItems[static_cast<size_t>(i)] = TDirItem();
  ItemCount = 0;
  FItemNamesList->Clear();
}

size_t TZADirArray::ReadCentralItem(int index, std::span<const uint8_t> bytes, bool oemFileNames) {
  TDirItem& slot = GetItem(index);
  TDirItem item;
  item.Name = slot.Name;  // the name the index knows the slot by
  TZACentralItemNames names;
  // A damaged record throws here, while the slot is still unchanged.
  const size_t used = ZAReadCentralItem(bytes, oemFileNames, item, names);
  slot = std::move(item);
  SetItemName(index, names.Name);
  if (names.UnicodeName) SetItemName(index, *names.UnicodeName);
  return used;
}

}  // namespace kw
