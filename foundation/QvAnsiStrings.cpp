/*
 * Keeps lists of 8-bit strings, each string paired with an untyped object pointer, and adds a
 * memory stream plus number and text routines. TAnsiStrings builds its text, delimited, stream,
 * search and move operations out of a few virtual calls such as Get, GetCount, Insert, Delete and
 * Clear; TAnsiStringList supplies these over one array, FList, with FCount items in FCapacity
 * slots. Larger changes run between BeginUpdate and EndUpdate, so that the change events fire once
 * around the whole. In a sorted list Find chooses the place of a new item, and Put and Insert
 * raise, because a caller's index could break the order.
 */
#include "foundation/QvAnsiStrings.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "foundation/SysUtilsW.h"
#include "platform/fs/FileSystem.h"
#include "platform/system/Debugger.h"
#include "platform/text/Strings.h"

namespace kw {

namespace {

// The prefix ends with an open parenthesis; the number and the closing one are added here, as in
// "List index out of bounds (7)".
[[noreturn]] void ListError(const char* prefix, int32_t index) {
  throw EStringListError(plat::W(prefix + std::to_string(index) + ")"));
}
[[noreturn]] void IndexError(int32_t index) { ListError("List index out of bounds (", index); }
[[noreturn]] void SortedListError() { throw EStringListError(u"Operation not allowed on sorted list"); }
[[noreturn]] void DuplicateError() { throw EStringListError(u"String list does not allow duplicates"); }

// Runs body between BeginUpdate and EndUpdate; EndUpdate also runs when body raises.
template <class Body>
void InUpdate(TAnsiStrings& list, Body&& body) {
  // Outside the try block on purpose: if BeginUpdate raises, the count has not gone up yet, and an
  // EndUpdate would take it below its true value.
  list.BeginUpdate();
  try {
    body();
  } catch (...) {
    list.EndUpdate();
    throw;
  }
  list.EndUpdate();
}

// Characters 1 to space: blanks for delimited text.
bool IsBlank(char c) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and pass a plain
  // comparison with the space. A zero byte is not a blank.
  const auto u = static_cast<unsigned char>(c);
  return u >= 1 && u <= ' ';
}

int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

}  // namespace

// ---- TAnsiMemoryStream ----

size_t TAnsiMemoryStream::Read(void* buffer, size_t count) {
  // Reading and writing share FPosition, so a Read straight after a Write goes on behind the
  // written bytes. A result of 0 means the end, which LoadFromStream relies on to stop.
  if (FPosition >= FBytes.size() || count == 0) return 0;
  const size_t n = std::min(count, FBytes.size() - FPosition);
  std::memcpy(buffer, FBytes.data() + FPosition, n);
  FPosition += n;
  return n;
}

void TAnsiMemoryStream::Write(const void* buffer, size_t count) {
  if (count == 0) return;
  // Bytes under the position are overwritten and the buffer grows just for the rest: 5 bytes,
  // position 3 and a count of 4 give 7 bytes and position 7.
  if (FPosition + count > FBytes.size()) FBytes.resize(FPosition + count);
  std::memcpy(FBytes.data() + FPosition, buffer, count);
  FPosition += count;
}

// ---- TAnsiStringsEnumerator ----

std::string TAnsiStringsEnumerator::GetCurrent() const { return FStrings->Get(FIndex); }

// The count is read afresh at each step, so items appended during the walk are visited as well. At
// the end the index stays on the last item.
bool TAnsiStringsEnumerator::MoveNext() {
  if (FIndex >= FStrings->GetCount() - 1) return false;
  ++FIndex;
  return true;
}

// ---- TAnsiStrings: format settings ----

char TAnsiStrings::GetDelimiter() const {
  // FDefined holds one bit for each format setting that has a value. The default is filled in at
  // the first reading, so even this const getter writes to the list; the other four getters work
  // the same way.
  if (!(FDefined & sdDelimiter)) {
    FDelimiter = ',';
    FDefined |= sdDelimiter;
  }
  return FDelimiter;
}

void TAnsiStrings::SetDelimiter(char value) {
  FDelimiter = value;
  FDefined |= sdDelimiter;
}

std::string TAnsiStrings::GetLineBreak() const {
  if (!(FDefined & sdLineBreak)) {
    FLineBreak = "\r\n";
    FDefined |= sdLineBreak;
  }
  return FLineBreak;
}

void TAnsiStrings::SetLineBreak(std::string_view value) {
  FLineBreak.assign(value);
  FDefined |= sdLineBreak;
}

char TAnsiStrings::GetQuoteChar() const {
  if (!(FDefined & sdQuoteChar)) {
    FQuoteChar = '"';
    FDefined |= sdQuoteChar;
  }
  return FQuoteChar;
}

void TAnsiStrings::SetQuoteChar(char value) {
  FQuoteChar = value;
  FDefined |= sdQuoteChar;
}

char TAnsiStrings::GetNameValueSeparator() const {
  if (!(FDefined & sdNameValueSeparator)) {
    FNameValueSeparator = '=';
    FDefined |= sdNameValueSeparator;
  }
  return FNameValueSeparator;
}

void TAnsiStrings::SetNameValueSeparator(char value) {
  FNameValueSeparator = value;
  FDefined |= sdNameValueSeparator;
}

bool TAnsiStrings::GetStrictDelimiter() const {
  if (!(FDefined & sdStrictDelimiter)) {
    FStrictDelimiter = false;
    FDefined |= sdStrictDelimiter;
  }
  return FStrictDelimiter;
}

void TAnsiStrings::SetStrictDelimiter(bool value) {
  FStrictDelimiter = value;
  FDefined |= sdStrictDelimiter;
}

// ---- TAnsiStrings: the virtual defaults ----

void* TAnsiStrings::GetObject(int32_t) const { return nullptr; }
void TAnsiStrings::PutObject(int32_t, void*) {}
void TAnsiStrings::SetCapacity(int32_t) {}
void TAnsiStrings::SetUpdateState(bool) {}

// Replaces an item by deleting and inserting, for descendants without a direct way. The text is
// copied first because s may point into the item that Delete removes, and the object is fetched
// first so that it survives.
void TAnsiStrings::Put(int32_t index, std::string_view s) {
  const std::string copy(s);
  void* obj = GetObject(index);
  Delete(index);
  InsertObject(index, copy, obj);
}

// Ignores case, which IndexOf and IndexOfName inherit; Sign reduces the result to -1, 0 or 1.
int TAnsiStrings::CompareStrings(std::string_view s1, std::string_view s2) const {
  return Sign(LocaleCompareA(s1, s2, NORM_IGNORECASE));
}

int32_t TAnsiStrings::Add(std::string_view s) {
  const int32_t index = GetCount();
  Insert(index, s);
  return index;
}

int32_t TAnsiStrings::AddObject(std::string_view s, void* obj) {
  const int32_t index = Add(s);
  PutObject(index, obj);
  return index;
}

void TAnsiStrings::AddStrings(const TAnsiStrings& source) {
  InUpdate(*this, [&] {
    // The count is taken once, so that a list can add itself.
    const int32_t n = source.GetCount();
    for (int32_t i = 0; i < n; ++i) AddObject(source.Get(i), source.GetObject(i));
  });
}

void TAnsiStrings::Assign(const TAnsiStrings& source) {
  // Assigning a list to itself would clear it first and then copy nothing.
  if (&source == this) return;
  InUpdate(*this, [&] {
    Clear();
    // The flags travel with the fields: a setting that the source never defined stays undefined
    // here and gets its default at the first reading.
    FDefined = source.FDefined;
    FNameValueSeparator = source.FNameValueSeparator;
    FQuoteChar = source.FQuoteChar;
    FDelimiter = source.FDelimiter;
    FLineBreak = source.FLineBreak;
    FStrictDelimiter = source.FStrictDelimiter;
    AddStrings(source);
  });
}

void TAnsiStrings::BeginUpdate() {
  // SetUpdateState comes before the increment because TAnsiStringList fires its events at a count
  // of 0 and is silent above it. EndUpdate mirrors this by decrementing first. Nested pairs
  // therefore notify just at the outermost level.
  if (FUpdateCount == 0) SetUpdateState(true);
  ++FUpdateCount;
}

void TAnsiStrings::EndUpdate() {
  --FUpdateCount;
  if (FUpdateCount == 0) SetUpdateState(false);
}

// Compares byte for byte, so case counts here although IndexOf ignores it by default. Objects and
// format settings are not compared.
bool TAnsiStrings::Equals(const TAnsiStrings& other) const {
  const int32_t n = GetCount();
  if (n != other.GetCount()) return false;
  for (int32_t i = 0; i < n; ++i)
    if (Get(i) != other.Get(i)) return false;
  return true;
}

void TAnsiStrings::Exchange(int32_t index1, int32_t index2) {
  InUpdate(*this, [&] {
    // The first item's text and object are saved before Put overwrites them; the second item can
    // then be read directly, as it is still unchanged.
    void* tempObject = GetObject(index1);
    const std::string tempString = Get(index1);
    Put(index1, Get(index2));
    PutObject(index1, GetObject(index2));
    Put(index2, tempString);
    PutObject(index2, tempObject);
  });
}

std::unique_ptr<TAnsiStringsEnumerator> TAnsiStrings::GetEnumerator() const {
  return std::make_unique<TAnsiStringsEnumerator>(*this);
}

std::unique_ptr<char[]> TAnsiStrings::GetText() const {
  const std::string text = GetTextStr();
  // One extra byte for the terminator. Zero bytes inside items are copied too, so a caller that
  // stops at the first zero may see less than the whole text.
  auto p = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(p.get(), text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

// Ends every item with the line break, the last one included. That is why SetTextStr adds no empty
// item for a break at the end of the text, and why an empty last item survives the round trip.
std::string TAnsiStrings::GetTextStr() const {
  const std::string lineBreak = GetLineBreak();
  const int32_t n = GetCount();
  std::string result;
  for (int32_t i = 0; i < n; ++i) {
    result += Get(i);
    result += lineBreak;
  }
  return result;
}

void TAnsiStrings::SetTextStr(std::string_view value) {
  InUpdate(*this, [&] {
    Clear();
    // Taken after Clear and before parsing; "\r\n" selects the tolerant reading, other values are
    // matched literally.
    const std::string lineBreak = GetLineBreak();
    const size_t n = value.size();
    size_t i = 0;
    if (lineBreak == "\r\n") {
      // CR LF, a lone CR and a lone LF each end one line.
      while (i < n) {
        const size_t start = i;
        while (i < n && value[i] != '\r' && value[i] != '\n') ++i;
        Add(value.substr(start, i - start));
        // CR and then LF are passed as one pair, so "a\r\n\r\nb" gives "a", "" and "b". In the
        // order LF CR they count as two ends: "a\n\rb" also gives three items.
        if (i < n && value[i] == '\r') ++i;
        if (i < n && value[i] == '\n') ++i;
      }
    } else {
      while (i < n) {
        // An empty line break could be found everywhere without moving on, so it is treated as not
        // found and the whole text becomes one item.
        const size_t found = lineBreak.empty() ? std::string_view::npos : value.find(lineBreak, i);
        const size_t end = found == std::string_view::npos ? n : found;
        Add(value.substr(i, end - i));
        i = found == std::string_view::npos ? n : end + lineBreak.size();
      }
    }
  });
}

// A null pointer counts as empty text and so clears the list.
void TAnsiStrings::SetText(const char* text) { SetTextStr(text ? std::string_view(text) : std::string_view()); }

int32_t TAnsiStrings::IndexOf(std::string_view s) const {
  const int32_t n = GetCount();
  for (int32_t i = 0; i < n; ++i)
    if (CompareStrings(Get(i), s) == 0) return i;
  return -1;
}

int32_t TAnsiStrings::IndexOfName(std::string_view name) const {
  const char separator = GetNameValueSeparator();
  const int32_t n = GetCount();
  for (int32_t i = 0; i < n; ++i) {
    const std::string s = Get(i);
    // The first separator ends the name: "a=b=c" has the name "a". Items without a separator have
    // no name and are passed over.
    const size_t p = s.find(separator);
    if (p != std::string::npos && CompareStrings(std::string_view(s).substr(0, p), name) == 0) return i;
  }
  return -1;
}

int32_t TAnsiStrings::IndexOfObject(const void* obj) const {
  const int32_t n = GetCount();
  for (int32_t i = 0; i < n; ++i)
    if (GetObject(i) == obj) return i;
  return -1;
}

void TAnsiStrings::InsertObject(int32_t index, std::string_view s, void* obj) {
  Insert(index, s);
  PutObject(index, obj);
}

void TAnsiStrings::Move(int32_t curIndex, int32_t newIndex) {
  // Equal places return before the range check, so even an index outside the list does nothing
  // here.
  if (curIndex == newIndex) return;
  // Both places are checked first: a failure after the Delete below would lose the item,
  // and a silent Get of a missing item would insert an empty string.
  const int32_t n = GetCount();
  if (curIndex < 0 || curIndex >= n) IndexError(curIndex);
  if (newIndex < 0 || newIndex >= n) IndexError(newIndex);
  InUpdate(*this, [&] {
    const std::string tempString = Get(curIndex);
    void* tempObject = GetObject(curIndex);
    Delete(curIndex);
    // newIndex is the final place, counted after the removal: moving 0 to 2 in A, B, C, D first
    // leaves B, C, D and then gives B, C, A, D. For the last place the insert becomes an append.
    InsertObject(newIndex, tempString, tempObject);
  });
}

void TAnsiStrings::LoadFromFile(std::u16string_view fileName) {
  std::string bytes;
  // The file is read completely before the list is touched, so a failed read raises with the old
  // items still in place.
  if (!plat::ReadWholeFile(fileName, bytes)) RaiseLastOSError();
  TAnsiMemoryStream stream(std::move(bytes));
  LoadFromStream(stream);
}

void TAnsiStrings::LoadFromStream(TAnsiStream& stream) {
  InUpdate(*this, [&] {
    // All blocks are joined before parsing; parsed one by one, a CR at the end of one block and an
    // LF at the start of the next would count as two line ends. A Read that raises leaves the
    // items as they were, since clearing starts in SetTextStr.
    std::string bytes;
    char buffer[65536];
    size_t n;
    while ((n = stream.Read(buffer, sizeof buffer)) > 0) bytes.append(buffer, n);
    SetTextStr(bytes);
  });
}

void TAnsiStrings::SaveToFile(std::u16string_view fileName) const {
  TAnsiMemoryStream stream;
  SaveToStream(stream);
  if (!plat::WriteWholeFile(fileName, stream.Bytes())) RaiseLastOSError();
}

void TAnsiStrings::SaveToStream(TAnsiStream& stream) const {
  const std::string text = GetTextStr();
  stream.Write(text.data(), text.size());
}

std::string TAnsiStrings::GetCommaText() const {
  // Comma and double quote for this one reading; the settings and their flags stay as they were.
  const TAnsiStringsDefinedSet oldDefined = FDefined;
  const char oldDelimiter = FDelimiter;
  const char oldQuoteChar = FQuoteChar;
  // Runs on the normal way out and on an exception. Putting FDefined back also drops a flag that a
  // getter set meanwhile, which is harmless because the next reading fills in the same default.
  auto restore = [&] {
    FDelimiter = oldDelimiter;
    FQuoteChar = oldQuoteChar;
    FDefined = oldDefined;
  };
  FDelimiter = ',';
  FQuoteChar = '"';
  FDefined |= sdDelimiter | sdQuoteChar;
  std::string result;
  try {
    result = GetDelimitedText();
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return result;
}

// Unlike GetCommaText, this leaves comma and double quote behind as the list's settings.
// StrictDelimiter is not touched, so it still decides whether blanks separate items.
void TAnsiStrings::SetCommaText(std::string_view value) {
  SetDelimiter(',');
  SetQuoteChar('"');
  SetDelimitedText(value);
}

std::string TAnsiStrings::GetDelimitedText() const {
  const char quote = GetQuoteChar();
  const char delimiter = GetDelimiter();
  const bool strict = GetStrictDelimiter();
  const int32_t n = GetCount();
  // A single empty item is written as two quotes; as empty text it would be read back as a list
  // without items.
  if (n == 1 && Get(0).empty()) return std::string(2, quote);
  std::string result;
  for (int32_t i = 0; i < n; ++i) {
    const std::string s = Get(i);
    // Quotes are added just where reading back would otherwise split or change the item. With the
    // defaults the items a b and c"d become "a b","c""d". In strict mode a blank alone needs no
    // quotes.
    const bool quoted = std::any_of(s.begin(), s.end(), [&](char c) {
      return c == quote || c == delimiter || (!strict && IsBlank(c));
    });
    if (quoted) {
      result += quote;
      for (char c : s) {
        if (c == quote) result += quote;
        result += c;
      }
      result += quote;
    } else {
      result += s;
    }
    result += delimiter;
  }
  // The loop puts a delimiter behind each item, so the last character is always a surplus one.
  if (!result.empty()) result.pop_back();
  return result;
}

// Splits text in the form that GetDelimitedText writes. With the default settings blanks around
// items are skipped and also separate them, so a b gives two items; in strict mode it stays one. A
// quoted item may hold delimiters and blanks.
void TAnsiStrings::SetDelimitedText(std::string_view value) {
  // The text counts up to its first zero byte.
  value = value.substr(0, value.find('\0'));
  const char quote = GetQuoteChar();
  const char delimiter = GetDelimiter();
  const bool strict = GetStrictDelimiter();
  InUpdate(*this, [&] {
    Clear();
    const size_t n = value.size();
    size_t i = 0;
    auto skipBlanks = [&] {
      if (!strict)
        while (i < n && IsBlank(value[i])) ++i;
    };
    skipBlanks();
    while (i < n) {
      std::string item;
      if (value[i] == quote) {
        // Quoted: ends at the first quote that is not doubled, or at the end of the text.
        ++i;
        while (i < n) {
          if (value[i] == quote) {
            // A doubled quote stands for one quote character inside the item; a single one closes
            // it.
            if (i + 1 < n && value[i + 1] == quote) {
              item += quote;
              i += 2;
            } else {
              ++i;
              break;
            }
          } else {
            item += value[i++];
          }
        }
      } else {
        const size_t start = i;
        while (i < n && value[i] != delimiter && (strict || static_cast<unsigned char>(value[i]) > ' ')) ++i;
        item.assign(value.substr(start, i - start));
      }
      Add(item);
      skipBlanks();
      if (i < n && value[i] == delimiter) {
        // A delimiter at the very end announces one more, empty item, which the loop would miss
        // because no text is left: "a," gives "a" and "".
        if (i + 1 == n) Add("");
        ++i;
        skipBlanks();
      }
    }
  });
}

std::vector<std::u16string> TAnsiStrings::GetStringsProperty() const {
  std::vector<std::u16string> items;
  const int32_t n = GetCount();
  items.reserve(static_cast<size_t>(n));
  // Items are taken as UTF-8 bytes here and in SetStringsProperty, whatever code page the
  // comparisons use.
  for (int32_t i = 0; i < n; ++i) items.push_back(plat::Utf8ToUtf16(Get(i)));
  return items;
}

void TAnsiStrings::SetStringsProperty(const std::vector<std::u16string>& items) {
  InUpdate(*this, [&] {
    Clear();
    for (const auto& item : items) Add(plat::Utf16ToUtf8(item));
  });
}

// Without an ancestor a non-empty list is worth storing; with one, just a list whose strings
// differ from it. A change of objects alone does not count.
bool TAnsiStrings::StringsPropertyStored(const TAnsiStrings* ancestor) const {
  if (!ancestor) return GetCount() > 0;
  return !Equals(*ancestor);
}

// ---- TAnsiStringList ----

TAnsiStringList::~TAnsiStringList() {
  // No notifications while the list goes away.
  FOnChange = nullptr;
  FOnChanging = nullptr;
  FAdapter.reset();
  FList.reset();
  FCount = 0;
  FCapacity = 0;
}

void TAnsiStringList::Changed() {
  if (FUpdateCount == 0 && FOnChange) FOnChange(*this);
}

void TAnsiStringList::Changing() {
  if (FUpdateCount == 0 && FOnChanging) FOnChanging(*this);
}

void TAnsiStringList::SetUpdateState(bool updating) {
  if (updating)
    Changing();
  else
    Changed();
}

// An index outside the list gives an empty string, or raises when a debugger is attached.
// GetObject and Delete are lenient in the same way, while Put and PutObject always raise.
std::string TAnsiStringList::Get(int32_t index) const {
  if (index < 0 || index >= FCount) {
    if (plat::DebuggerAttached()) IndexError(index);
    return {};
  }
  return FList[index].FString;
}

void* TAnsiStringList::GetObject(int32_t index) const {
  if (index < 0 || index >= FCount) {
    if (plat::DebuggerAttached()) IndexError(index);
    return nullptr;
  }
  return FList[index].FObject;
}

void TAnsiStringList::Put(int32_t index, std::string_view s) {
  // A new text could belong elsewhere in the order, and Find's binary search depends on that
  // order.
  if (FSorted) SortedListError();
  if (index < 0 || index >= FCount) IndexError(index);
  Changing();
  FList[index].FString.assign(s);
  Changed();
}

void TAnsiStringList::PutObject(int32_t index, void* obj) {
  if (index < 0 || index >= FCount) IndexError(index);
  Changing();
  FList[index].FObject = obj;
  Changed();
}

void TAnsiStringList::SetCapacity(int32_t newCapacity) {
  // Shrinking below the count would drop items the list still counts.
  if (newCapacity < FCount) ListError("List capacity out of bounds (", newCapacity);
  std::unique_ptr<TAnsiStringItem[]> list;
  if (newCapacity > 0) list = std::make_unique<TAnsiStringItem[]>(static_cast<size_t>(newCapacity));
  // The strings are moved, not copied, and the old array is released only afterwards. FCapacity
  // must always equal the length of FList, as InsertItem writes up to it without another check.
  for (int32_t i = 0; i < FCount; ++i) list[i] = std::move(FList[i]);
  FList = std::move(list);
  FCapacity = newCapacity;
}

// Adds 4 slots, from above 8 slots 16, and from above 64 a quarter: 0, 4, 8, 12, 28, 44, 60, 76,
// 95. The limit is tested before the addition, since a signed overflow would be undefined.
void TAnsiStringList::Grow() {
  int32_t delta;
  if (FCapacity > 64)
    delta = FCapacity / 4;
  else if (FCapacity > 8)
    delta = 16;
  else
    delta = 4;
  if (FCapacity > std::numeric_limits<int32_t>::max() - delta) throw std::bad_alloc();
  SetCapacity(FCapacity + delta);
}

int TAnsiStringList::CompareStrings(std::string_view s1, std::string_view s2) const {
  return Sign(LocaleCompareA(s1, s2, FCaseSensitive ? 0 : NORM_IGNORECASE));
}

int32_t TAnsiStringList::Add(std::string_view s) { return AddObject(s, nullptr); }

// Appends to an unsorted list; in a sorted one Find sets index whether or not it finds the text.
// For a duplicate, dupIgnore returns the existing index and drops obj, dupError raises, and
// dupAccept inserts in front of the equal items.
int32_t TAnsiStringList::AddObject(std::string_view s, void* obj) {
  int32_t index;
  if (!FSorted) {
    index = FCount;
  } else if (Find(s, index)) {
    if (FDuplicates == dupIgnore) return index;
    if (FDuplicates == dupError) DuplicateError();
  }
  InsertItem(index, std::string(s), obj);
  return index;
}

void TAnsiStringList::AddStrings(const TAnsiStrings& source) {
  const auto* list = dynamic_cast<const TAnsiStringList*>(&source);
  // The direct copy is limited to an empty, unsorted target. A sorted one needs AddObject for each
  // item, to keep its order and its rule for duplicates.
  if (FCount == 0 && !FSorted && list) {
    // One step, without notifications.
    if (list == this) return;
    std::unique_ptr<TAnsiStringItem[]> items;
    // Allocated with the source's capacity, because that number is copied into FCapacity below.
    // The old array is replaced once the copy is complete, so a failed allocation leaves this list
    // unchanged.
    if (list->FCapacity > 0) items = std::make_unique<TAnsiStringItem[]>(static_cast<size_t>(list->FCapacity));
    for (int32_t i = 0; i < list->FCount; ++i) items[i] = list->FList[i];
    FList = std::move(items);
    FCapacity = list->FCapacity;
    FCount = list->FCount;
    return;
  }
  TAnsiStrings::AddStrings(source);
}

void TAnsiStringList::Clear() {
  // An already empty list fires no events and keeps its reserved capacity; otherwise the array is
  // released as well.
  if (FCount == 0) return;
  Changing();
  FList.reset();
  FCount = 0;
  FCapacity = 0;
  Changed();
}

void TAnsiStringList::Delete(int32_t index) {
  if (index < 0 || index >= FCount) {
    if (plat::DebuggerAttached()) IndexError(index);
    return;
  }
  Changing();
  for (int32_t i = index; i < FCount - 1; ++i) FList[i] = std::move(FList[i + 1]);
  --FCount;
  // Empties the slot that is no longer counted, so that it keeps no object pointer. The objects
  // themselves are not freed, as the list does not own them.
  FList[FCount] = TAnsiStringItem{};
  Changed();
}

void TAnsiStringList::Exchange(int32_t index1, int32_t index2) {
  if (index1 < 0 || index1 >= FCount) IndexError(index1);
  if (index2 < 0 || index2 >= FCount) IndexError(index2);
  Changing();
  ExchangeItems(index1, index2);
  Changed();
}

void TAnsiStringList::ExchangeItems(int32_t index1, int32_t index2) { std::swap(FList[index1], FList[index2]); }

// Binary search; the list must be sorted by the current CompareStrings. If s is missing, index is
// the place to insert it: for "d" in "a", "c", "e" the search passes "c", stops before "e" and
// gives 2.
bool TAnsiStringList::Find(std::string_view s, int32_t& index) const {
  bool result = false;
  int32_t l = 0;
  int32_t h = FCount - 1;
  while (l <= h) {
    const int32_t i = l + (h - l) / 2;
    const int c = CompareStrings(FList[i].FString, s);
    if (c < 0) {
      l = i + 1;
    } else {
      h = i - 1;
      if (c == 0) {
        result = true;
        // Ends the search at the first hit when duplicates cannot occur: l = i lies above h = i -
        // 1. With dupAccept it goes on to the left, so index becomes the first of the equal items.
        if (FDuplicates != dupAccept) l = i;
      }
    }
  }
  index = l;
  return result;
}

int32_t TAnsiStringList::IndexOf(std::string_view s) const {
  if (!FSorted) return TAnsiStrings::IndexOf(s);
  int32_t index;
  return Find(s, index) ? index : -1;
}

void TAnsiStringList::Insert(int32_t index, std::string_view s) { InsertObject(index, s, nullptr); }

void TAnsiStringList::InsertObject(int32_t index, std::string_view s, void* obj) {
  if (FSorted) SortedListError();
  if (index < 0 || index > FCount) IndexError(index);
  InsertItem(index, std::string(s), obj);
}

// The string arrives as a copy of its own, so the caller's view may point into this very list
// although Grow replaces the array. An index equal to FCount appends.
void TAnsiStringList::InsertItem(int32_t index, std::string s, void* obj) {
  Changing();
  if (FCount == FCapacity) Grow();
  // Runs from the end downwards, so that each item is moved on before its slot is filled.
  for (int32_t i = FCount; i > index; --i) FList[i] = std::move(FList[i - 1]);
  FList[index].FString = std::move(s);
  FList[index].FObject = obj;
  ++FCount;
  Changed();
}

void TAnsiStringList::Move(int32_t curIndex, int32_t newIndex) {
  // Checked before anything moves: the insert would fail only after the delete.
  if (FSorted && curIndex != newIndex) SortedListError();
  TAnsiStrings::Move(curIndex, newIndex);
}

void TAnsiStringList::Sort() {
  CustomSort([](TAnsiStringList& list, int32_t index1, int32_t index2) {
    return list.CompareStrings(list.FList[index1].FString, list.FList[index2].FString);
  });
}

void TAnsiStringList::CustomSort(const TAnsiStringListSortCompare& compare) {
  // A sorted list is left alone, since another comparison would break the order Find needs.
  // SetSorted therefore has to sort before it sets the flag.
  if (FSorted || FCount <= 1) return;
  Changing();
  QuickSort(0, FCount - 1, compare);
  Changed();
}

void TAnsiStringList::QuickSort(int32_t l, int32_t r, const TAnsiStringListSortCompare& compare) {
  // The scans stop at the ends of the range, so that a comparison that is not consistent
  // (say, never 0 for an item against itself) cannot run them off the array; with a
  // consistent one the pivot stops them first and the order is the same.
  int32_t i;
  do {
    i = l;
    int32_t j = r;
    int32_t p = l + (r - l) / 2;
    do {
      while (i < r && compare(*this, i, p) < 0) ++i;
      while (j > l && compare(*this, j, p) > 0) --j;
      if (i <= j) {
        ExchangeItems(i, j);
        // The pivot is known by its index, because the comparison takes indexes. When a swap moves
        // the pivot item, p must follow it, or the remaining scans would compare against a
        // different item.
        if (p == i)
          p = j;
        else if (p == j)
          p = i;
        ++i;
        --j;
      }
    } while (i <= j);
    // Recursion handles the left part; the outer loop continues with the right part from i.
    if (l < j) QuickSort(l, j, compare);
    l = i;
  } while (i < r);
}

void TAnsiStringList::SetSorted(bool value) {
  if (FSorted == value) return;
  // Sorts while FSorted is still false, as CustomSort would do nothing otherwise. Switching off
  // keeps the present order.
  if (value) Sort();
  FSorted = value;
}

void TAnsiStringList::SetCaseSensitive(bool value) {
  if (value == FCaseSensitive) return;
  FCaseSensitive = value;
  if (FSorted) {
    // The old order may be wrong under the new comparison. Switching the flag off and on forces a
    // fresh sort, which SetSorted(true) alone would skip.
    SetSorted(false);
    SetSorted(true);
  }
}

// ---- Number and text routines ----

std::string IntToStrA(int32_t value) { return std::to_string(value); }

std::string IntToHexA(int32_t value, int digits) {
  // A width above 32 means no padding at all. Otherwise digits is a minimum: 10 with 4 digits
  // gives "000A", while -1 gives "FFFFFFFF" at any smaller width because the value is taken as
  // unsigned.
  if (digits > 32) digits = 0;
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto v = static_cast<uint32_t>(value);
  std::string result;
  do {
    result.insert(result.begin(), kHex[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  if (digits > 0 && result.size() < static_cast<size_t>(digits))
    result.insert(0, static_cast<size_t>(digits) - result.size(), '0');
  return result;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The run-time library's integer syntax: blanks, a sign, then decimal digits or "$", "x", "X",
// "0x", "0X" and hexadecimal digits (up to 32 bits, which may wrap to a negative value).
bool ParseInt32(std::string_view s, int32_t& value) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n && s[i] == ' ') ++i;
  bool negative = false;
  if (i < n && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  bool hex = false;
  if (i < n && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // Nothing is left for the digits, as with "", "-" or "$". Trailing blanks are not accepted
  // either: both digit loops reject them.
  if (i == n) return false;
  uint64_t v = 0;
  if (hex) {
    for (; i < n; ++i) {
      const int d = HexDigit(s[i]);
      if (d < 0) return false;
      v = v * 16 + static_cast<uint64_t>(d);
      // Checked after each digit, so v stays within 32 bits before the next multiplication and the
      // 64-bit value cannot overflow.
      if (v > 0xFFFFFFFFu) return false;
    }
    auto u = static_cast<uint32_t>(v);
    // Negation wraps in unsigned arithmetic: "$FFFFFFFF" gives -1, and "-$FFFFFFFF" gives 1.
    if (negative) u = 0u - u;
    value = static_cast<int32_t>(u);
    return true;
  }
  for (; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    // One more than the largest positive value is let through here, because "-2147483648" is
    // valid; without the minus sign the check further down rejects it.
    if (v > 2147483648u) return false;
  }
  if (negative) {
    value = static_cast<int32_t>(-static_cast<int64_t>(v));
    return true;
  }
  if (v > 2147483647u) return false;
  value = static_cast<int32_t>(v);
  return true;
}

}  // namespace

int32_t StrToIntDefA(std::string_view s, int32_t def) {
  // ParseInt32 leaves value unset when it fails, so it is read only after success.
  int32_t value;
  return ParseInt32(s, value) ? value : def;
}

const char* StrScanA(const char* text, char c) {
  if (!text) return nullptr;
  for (;; ++text) {
    // Tested before the end of the text, so a search for the zero character finds the terminator
    // instead of giving null.
    if (*text == c) return text;
    if (*text == '\0') return nullptr;
  }
}

char* StrScanA(char* text, char c) { return const_cast<char*>(StrScanA(static_cast<const char*>(text), c)); }

int32_t LastDelimiterA(std::string_view delimiters, std::string_view s) {
  // The supported 8-bit code pages are single-byte ones, so no character is a trail byte.
  delimiters = delimiters.substr(0, delimiters.find('\0'));
  // Searches from the end and returns a position counted from 1, with 0 for none: the delimiters
  // ".:" in "a.b:c" give 4. Zero bytes in s never match.
  for (size_t i = s.size(); i > 0; --i) {
    const char c = s[i - 1];
    if (c != '\0' && delimiters.find(c) != std::string_view::npos) return static_cast<int32_t>(i);
  }
  return 0;
}

std::u16string UpperCaseW(std::u16string_view s) {
  std::u16string result(s);
  for (char16_t& c : result) c = plat::UpperCaseAZ(c);
  return result;
}

}  // namespace kw
