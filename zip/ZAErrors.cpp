/*
 * Turns numeric engine errors into readable exception text and supplies one process-wide lock. An
 * engine code is looked up in a pair table to get a message index, and the index selects a pattern
 * from the message table. An EZAException passes that pattern on, filled in when arguments are
 * given, to ComposeText, which adds the component name and the numeric codes. Codes or indexes
 * outside the tables end up at message 0, so the lookups themselves do not fail.
 */
#include "zip/ZAErrors.h"

#include <array>
#include <utility>

namespace kw {

namespace {

// The position in this list is the message index that kCodes refers to, so inserting or reordering
// a line changes the meaning of existing codes. Placeholders are filled from left to right, so
// their order must match the arguments callers pass.
const char16_t* const kMessages[ZAMessageCount] = {
    u"Unknown error",
    u"Index out of bounds",
    u"Invalid compression mode. Mode must be in [0-9] range",
    u"Unexpected nil pointer",
    u"Invalid size or check sum of file or unsupported compression format",
    u"File name is blank. Specify appropriate file name",
    u"File \"%s\" not found",
    u"Archive is not open",
    u"SFXStub property is not specified",
    u"Cannot create file \"%s\"",
    u"Cannot create directory \"%s\"",
    u"Internal error. Update is not started",
    u"Cannot open file \"%s\"",
    u"Cannot proceed when update is not ended. Preceding EndUpdate call is required.",
    u"Cannot delete file \"%s\"",
    u"In-memory archive can be created only",
    u"File is open in read-only mode",
    u"Invalid compressed size, rfs.size = %d, count = %d",
    u"Invalid archive file.",
    u"Cannot create output file. Probably file is locked by another process. FileName = '%s'.",
    u"Archive is open. You should close it beore performing this operation.",
    u"Unable to create directory",
    u"Cannot find Zip64 directory end record",
    u"Cannot compress file '%s'. Zip64 mode is not enabled",
    u"Cannot open archive file. Opening aborted or invalid file",
    u"Write to stream error",
    u"Cannot place SFX stub on volume. Volume size limit is too small",
    u"Archive is damaged. Open failed",
    u"MakeSFX is not allowed for splitted or spanned archives. Set SFXStub before archive creation instead of "
    u"MakeSFX",
    u"Archive already has SFX stub",
    u"Multi-volume archive is not allowed for custom stream",
    u"Multi-spanned archive is not allowed for modification. Use BeginUpdate/EndUpdate methods to add files "
    u"several times",
    u"Deflate64 compression method is not supported",
    u"MakeSFX error",
    u"Hashed list of file names is invalid",
    u"Cannot delete folder \"%s\"",
    u"File name is too long: \r\n\"%s\"",
    u"Multiple transactions are not supported for multi-volume archives",
    u"Invalid InitVector index = %d. Index should be >= 0 and < %d",
};

// Several codes may share one message: 11 and 12 both lead to index 6, the "not found" pattern.
struct CodePair {
  int code;
  int message;
};

// Engine code -> message index, codes 0..64 in rising order.
constexpr std::array<CodePair, ZACodeTableSize> kCodes = {{
    {0, 0},   {1, 1},   {2, 1},   {3, 1},   {4, 1},   {5, 2},   {6, 3},   {7, 1},   {8, 4},   {9, 5},
    {10, 5},  {11, 6},  {12, 6},  {13, 7},  {14, 7},  {15, 6},  {16, 1},  {17, 8},  {18, 6},  {19, 9},
    {20, 10}, {21, 1},  {22, 11}, {23, 9},  {24, 1},  {25, 11}, {26, 13}, {27, 14}, {28, 15}, {29, 5},
    {30, 6},  {31, 6},  {32, 16}, {33, 12}, {34, 17}, {35, 18}, {36, 19}, {37, 20}, {38, 6},  {39, 21},
    {40, 22}, {41, 23}, {42, 6},  {43, 23}, {44, 24}, {45, 24}, {46, 25}, {47, 26}, {48, 27}, {49, 28},
    {50, 29}, {51, 30}, {52, 31}, {53, 6},  {54, 6},  {55, 32}, {56, 33}, {57, 27}, {58, 34}, {59, 34},
    {60, 35}, {61, 36}, {62, 37}, {63, 38}, {64, 38},
}};

std::u16string Decimal(int64_t v) {
  const std::string s = std::to_string(v);
  // to_string yields only ASCII digits and a minus sign, so widening char by char gives correct
  // UTF-16.
  return std::u16string(s.begin(), s.end());
}

}  // namespace

const char16_t* ZAMessage(int index) {
  if (index < 0 || index >= ZAMessageCount) index = 0;
  return kMessages[index];
}

int ZAMessageIndexOfCode(int nativeError) {
  // The scan takes the first match, so a duplicate code further down would have no effect.
  for (const CodePair& p : kCodes)
    if (p.code == nativeError) return p.message;
  return 0;
}

std::u16string ZAFormatArg::AsText() const { return isText_ ? text_ : Decimal(number_); }

// Both %s and %d take the next argument whatever its kind. Surplus arguments are ignored, and a
// placeholder with no argument left stays in the text. Widths are not understood: "%5d" is copied
// unchanged.
std::u16string ZAFormatMessage(std::u16string_view pattern, std::initializer_list<ZAFormatArg> args) {
  std::u16string out;
  auto next = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char16_t c = pattern[i];
    // The bounds test lets a lone % at the end of the pattern fall through and be copied as it is.
    if (c == u'%' && i + 1 < pattern.size()) {
      const char16_t k = pattern[i + 1];
      if (k == u'%') {
        out += u'%';
        ++i;
        continue;
      }
      if ((k == u's' || k == u'd') && next != args.end()) {
        out += next->AsText();
        ++next;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// With component "Zip", code 9 and Win32 error 5 the result is "Zip: File name is blank. Specify
// appropriate file name - Native: 00009 - WinErr: 5".
std::u16string EZAException::ComposeText(int nativeErr, uint32_t win32Error, std::u16string_view componentName,
                                         const std::u16string& message) {
  std::u16string text;
  if (!componentName.empty()) {
    text.assign(componentName);
    text += u": ";
  }
  text += message;
  // "%5d" with the blanks turned into zeros.
  std::u16string code = Decimal(nativeErr);
  // Pads to five characters; longer codes are kept whole. A negative code gets its zeros before
  // the sign, so -5 becomes "000-5".
  if (code.size() < 5) code.insert(0, 5 - code.size(), u' ');
  for (char16_t& ch : code)
    if (ch == u' ') ch = u'0';
  text += u" - Native: ";
  text += code;
  if (win32Error != 0) {
    text += u" - WinErr: ";
    text += Decimal(win32Error);
  }
  return text;
}

// Without arguments the pattern is used raw, so any %s or %d in it stays visible. ErrorCode holds
// the message index, not the engine code: native error 11 gives ErrorCode 6.
EZAException::EZAException(int nativeErr, uint32_t win32Error, std::u16string_view componentName)
    : Exception(ComposeText(nativeErr, win32Error, componentName, ZAMessage(ZAMessageIndexOfCode(nativeErr)))),
      NativeError(nativeErr),
      ErrorCode(ZAMessageIndexOfCode(nativeErr)),
      Win32Error(win32Error) {}

// The base class is built before the members, so the text is composed from the parameters alone.
EZAException::EZAException(int nativeErr, uint32_t win32Error, std::u16string_view componentName,
                           std::initializer_list<ZAFormatArg> args)
    : Exception(ComposeText(nativeErr, win32Error, componentName,
                            ZAFormatMessage(ZAMessage(ZAMessageIndexOfCode(nativeErr)), args))),
      NativeError(nativeErr),
      ErrorCode(ZAMessageIndexOfCode(nativeErr)),
      Win32Error(win32Error) {}

std::recursive_mutex& ZAEngineLock() {
  // Created on the first call, which C++ makes thread-safe. Being recursive, it can be taken again
  // by the thread that holds it, which must then release it as many times.
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace kw
