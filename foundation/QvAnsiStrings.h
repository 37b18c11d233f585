// Lists of 8-bit strings (bytes in the system ANSI code page, or UTF-8 where a caller puts
// UTF-8 in), each paired with an optional object reference, and the module's small 8-bit
// number and text routines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/RtlBase.h"

namespace kw {

// The string-list exception.
class EStringListError : public Exception {
 public:
  using Exception::Exception;
};

// A minimal byte stream for loading and saving lists: reads and writes at the current position.
class TAnsiStream {
 public:
  virtual ~TAnsiStream() = default;
  // Reads up to count bytes; returns how many were read (0 at the end).
  virtual size_t Read(void* buffer, size_t count) = 0;
  // Writes all count bytes or raises.
  virtual void Write(const void* buffer, size_t count) = 0;
};

// A stream over bytes held in memory.
class TAnsiMemoryStream : public TAnsiStream {
 public:
  TAnsiMemoryStream() = default;
  explicit TAnsiMemoryStream(std::string bytes) : FBytes(std::move(bytes)) {}

  size_t Read(void* buffer, size_t count) override;
  void Write(const void* buffer, size_t count) override;

  const std::string& Bytes() const { return FBytes; }
  size_t GetPosition() const { return FPosition; }
  // Positions beyond the end are allowed; writing there fills the gap with zero bytes.
  void SetPosition(size_t position) { FPosition = position; }
  size_t GetSize() const { return FBytes.size(); }

 private:
  std::string FBytes;
  size_t FPosition = 0;
};

// Which of the format settings has been given a value (bit flags of the FDefined set).
enum TAnsiStringsDefined : uint8_t {
  sdDelimiter = 1u << 0,
  sdQuoteChar = 1u << 1,
  sdNameValueSeparator = 1u << 2,
  sdLineBreak = 1u << 3,
  sdStrictDelimiter = 1u << 4,
};
using TAnsiStringsDefinedSet = uint8_t;

enum TDuplicates { dupIgnore, dupAccept, dupError };

// The strings-adapter interface; lists only keep a reference to it.
class IStringsAdapter {
 public:
  virtual ~IStringsAdapter() = default;
};

class TAnsiStrings;
class TAnsiStringList;

// Walks a list: MoveNext first, then Current.
class TAnsiStringsEnumerator {
 public:
  explicit TAnsiStringsEnumerator(const TAnsiStrings& strings) : FStrings(&strings) {}
  std::string GetCurrent() const;
  bool MoveNext();

 private:
  int32_t FIndex = -1;
  const TAnsiStrings* FStrings;  // not owned
};

// The abstract list of 8-bit strings.
class TAnsiStrings {
 public:
  TAnsiStrings() = default;
  TAnsiStrings(const TAnsiStrings&) = delete;
  TAnsiStrings& operator=(const TAnsiStrings&) = delete;
  virtual ~TAnsiStrings() = default;

  // Copies the strings, objects and format settings of another list.
  virtual void Assign(const TAnsiStrings& source);
  virtual std::string Get(int32_t index) const = 0;
  virtual int32_t GetCapacity() const { return GetCount(); }
  virtual int32_t GetCount() const = 0;
  virtual void* GetObject(int32_t index) const;
  // Every string followed by LineBreak.
  virtual std::string GetTextStr() const;
  virtual void Put(int32_t index, std::string_view s);
  virtual void PutObject(int32_t index, void* obj);
  virtual void SetCapacity(int32_t newCapacity);
  virtual void SetTextStr(std::string_view value);
  virtual void SetUpdateState(bool updating);
  // -1, 0 or 1 in the user's locale order, case ignored.
  virtual int CompareStrings(std::string_view s1, std::string_view s2) const;
  virtual int32_t Add(std::string_view s);
  virtual int32_t AddObject(std::string_view s, void* obj);
  virtual void AddStrings(const TAnsiStrings& source);
  virtual void Clear() = 0;
  virtual void Delete(int32_t index) = 0;
  virtual void Exchange(int32_t index1, int32_t index2);
  // A zero-terminated copy of Text, owned by the caller.
  virtual std::unique_ptr<char[]> GetText() const;
  virtual int32_t IndexOf(std::string_view s) const;
  virtual int32_t IndexOfName(std::string_view name) const;
  virtual int32_t IndexOfObject(const void* obj) const;
  virtual void Insert(int32_t index, std::string_view s) = 0;
  virtual void InsertObject(int32_t index, std::string_view s, void* obj);
  // Raises EOSError when the file cannot be read or written.
  virtual void LoadFromFile(std::u16string_view fileName);
  // All bytes from the stream's position to its end become Text, as they are.
  virtual void LoadFromStream(TAnsiStream& stream);
  virtual void Move(int32_t curIndex, int32_t newIndex);
  virtual void SaveToFile(std::u16string_view fileName) const;
  virtual void SaveToStream(TAnsiStream& stream) const;
  virtual void SetText(const char* text);

  void Append(std::string_view s) { Add(s); }
  void BeginUpdate();
  void EndUpdate();
  // Same count and the same strings byte for byte (objects not compared).
  bool Equals(const TAnsiStrings& other) const;
  std::unique_ptr<TAnsiStringsEnumerator> GetEnumerator() const;

  // Properties.
  int32_t Count() const { return GetCount(); }
  std::string GetCommaText() const;
  void SetCommaText(std::string_view value);
  std::string GetDelimitedText() const;
  void SetDelimitedText(std::string_view value);
  char GetDelimiter() const;
  void SetDelimiter(char value);
  std::string GetLineBreak() const;
  void SetLineBreak(std::string_view value);
  char GetQuoteChar() const;
  void SetQuoteChar(char value);
  char GetNameValueSeparator() const;
  void SetNameValueSeparator(char value);
  bool GetStrictDelimiter() const;
  void SetStrictDelimiter(bool value);
  const std::shared_ptr<IStringsAdapter>& GetStringsAdapter() const { return FAdapter; }
  void SetStringsAdapter(std::shared_ptr<IStringsAdapter> value) { FAdapter = std::move(value); }
  TAnsiStringsDefinedSet GetDefined() const { return FDefined; }

  // The component-stream form, the property "Strings": a list of UTF-16 strings (each item
  // decoded from UTF-8; on reading each string is stored UTF-8 encoded). Written only when
  // StringsPropertyStored says so.
  std::vector<std::u16string> GetStringsProperty() const;
  void SetStringsProperty(const std::vector<std::u16string>& items);
  bool StringsPropertyStored(const TAnsiStrings* ancestor) const;

 protected:
  int32_t GetUpdateCount() const { return FUpdateCount; }

  // The format settings: a getter whose flag is missing stores the default first.
  mutable TAnsiStringsDefinedSet FDefined = 0;
  mutable char FDelimiter = ',';
  mutable std::string FLineBreak = "\r\n";
  mutable char FQuoteChar = '"';
  mutable char FNameValueSeparator = '=';
  mutable bool FStrictDelimiter = false;
  int32_t FUpdateCount = 0;
  std::shared_ptr<IStringsAdapter> FAdapter;
};

struct TAnsiStringItem {
  std::string FString;
  void* FObject = nullptr;
};

using TAnsiStringListSortCompare = std::function<int(TAnsiStringList& list, int32_t index1, int32_t index2)>;

// The concrete, sortable list. It owns its strings, never the objects.
class TAnsiStringList : public TAnsiStrings {
 public:
  using TNotifyEvent = std::function<void(TAnsiStringList& sender)>;

  TAnsiStringList() = default;
  ~TAnsiStringList() override;

  std::string Get(int32_t index) const override;
  int32_t GetCapacity() const override { return FCapacity; }
  int32_t GetCount() const override { return FCount; }
  void* GetObject(int32_t index) const override;
  void Put(int32_t index, std::string_view s) override;
  void PutObject(int32_t index, void* obj) override;
  void SetCapacity(int32_t newCapacity) override;
  void SetUpdateState(bool updating) override;
  int CompareStrings(std::string_view s1, std::string_view s2) const override;
  int32_t Add(std::string_view s) override;
  int32_t AddObject(std::string_view s, void* obj) override;
  void AddStrings(const TAnsiStrings& source) override;
  void Clear() override;
  void Delete(int32_t index) override;
  void Exchange(int32_t index1, int32_t index2) override;
  int32_t IndexOf(std::string_view s) const override;
  void Insert(int32_t index, std::string_view s) override;
  void InsertObject(int32_t index, std::string_view s, void* obj) override;
  void Move(int32_t curIndex, int32_t newIndex) override;

  virtual void Changed();
  virtual void Changing();
  virtual void InsertItem(int32_t index, std::string s, void* obj);
  // Binary search (for sorted lists): true when S is found; index is where S is or would go,
  // the first of several equal strings with dupAccept.
  virtual bool Find(std::string_view s, int32_t& index) const;
  virtual void Sort();
  virtual void CustomSort(const TAnsiStringListSortCompare& compare);

  // Properties.
  TDuplicates GetDuplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates value) { FDuplicates = value; }
  bool GetSorted() const { return FSorted; }
  void SetSorted(bool value);
  bool GetCaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool value);
  const TNotifyEvent& GetOnChange() const { return FOnChange; }
  void SetOnChange(TNotifyEvent value) { FOnChange = std::move(value); }
  const TNotifyEvent& GetOnChanging() const { return FOnChanging; }
  void SetOnChanging(TNotifyEvent value) { FOnChanging = std::move(value); }

 private:
  void Grow();
  void ExchangeItems(int32_t index1, int32_t index2);
  void QuickSort(int32_t l, int32_t r, const TAnsiStringListSortCompare& compare);

  std::unique_ptr<TAnsiStringItem[]> FList;
  int32_t FCount = 0;
  int32_t FCapacity = 0;
  bool FSorted = false;
  TDuplicates FDuplicates = dupIgnore;
  bool FCaseSensitive = false;
  TNotifyEvent FOnChange;
  TNotifyEvent FOnChanging;
};

// Decimal text of a 32-bit signed value.
std::string IntToStrA(int32_t value);
// Upper-case hexadecimal text of the 32 bits of value, at least digits long (above 32: 0).
std::string IntToHexA(int32_t value, int digits);
// Decimal, or hexadecimal after "$", "x" or "0x" (optional leading blanks and sign);
// def when S is not a valid 32-bit integer.
int32_t StrToIntDefA(std::string_view s, int32_t def);
// The first C in the zero-terminated text (the terminator for C = 0); nullptr when none.
const char* StrScanA(const char* text, char c);
char* StrScanA(char* text, char c);
// 1-based position of the last character of S that is one of the delimiters; 0 when none.
int32_t LastDelimiterA(std::string_view delimiters, std::string_view s);
// Copy with only a to z made upper case.
std::u16string UpperCaseW(std::u16string_view s);

}  // namespace kw
