// Wildcard masks for UTF-16 file and folder names: "*", "?", and (when asked for) sets in
// brackets. Only a..z / A..Z match either case.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/RtlBase.h"

namespace kw {

class EWideMaskException : public Exception {
 public:
  using Exception::Exception;
};

enum class MaskKind : uint8_t { Literal, AnyChar, Set };

// One compiled element of a mask. The end of the mask is a literal whose forms are both 0.
struct MaskState {
  char16_t Upper = 0;  // literal: upper- and lower-case form
  char16_t Lower = 0;
  MaskKind Kind = MaskKind::Literal;
  bool SkipTo = false;  // a "*" stood before this element
  bool Negate = false;  // set: "[!...]"
  uint32_t SetIndex = 0;  // set: which set of the mask
};

// A compiled mask; immutable once made.
class TWideMask {
 public:
  // Raises EWideMaskException for an invalid mask.
  TWideMask(std::u16string_view WideMaskValue, bool ProcessBrackets);
  bool Matches(std::u16string_view Filename) const;

  int Size() const { return static_cast<int>(FSize); }

  // At most this many elements may follow a "*".
  static constexpr int kMaxSkipTo = 30;

 private:
  // A set of UTF-16 code units: a bit per ASCII unit, sorted disjoint ranges for the rest
  // (the same answers as 65,536 bits, in space that grows with the mask text only).
  struct CharSet {
    uint64_t Ascii[2] = {0, 0};
    uint32_t FirstRange = 0, EndRange = 0;  // into FRanges
  };
  struct Range {
    char16_t First, Last;
  };
  bool Fits(const MaskState& state, char16_t c) const;
  bool InSet(const CharSet& set, char16_t c) const;
  void Compile(std::u16string_view mask, bool processBrackets);

  std::vector<MaskState> FWideMask;  // the states, the end element included
  size_t FSize = 0;
  std::vector<CharSet> FSets;
  std::vector<Range> FRanges;
};

// A mask text with its compiled forms: brackets literal first, then as sets.
class TMaskObject {
 public:
  // Raises EWideMaskException for an invalid mask.
  explicit TMaskObject(std::u16string_view mask);
  bool Matches(std::u16string_view Filename) const;

  TWideMask CMask1;                   // brackets as literals
  std::unique_ptr<TWideMask> CMask2;  // bracket sets; only when HasBrackets
  bool HasPathDelim = false;          // "\" or "/"
  bool HasWildCards = false;          // "*" or "?"
  bool HasBrackets = false;           // both "[" and "]"
  std::u16string WideMask;
  bool UserBool = false;  // for the owner
};

// One name against one mask text; never raises (an invalid mask does not match). The third
// argument has no effect.
bool MatchesMaskW(std::u16string_view Filename, std::u16string_view Mask, bool unused = false);

// Frees the object (of type T) kept beside every item of a string list, then the list, and
// sets the variable to none; nothing happens for a missing list.
template <typename T, typename List>
void FreeObjectList(List*& list) {
  if (!list) return;
  for (int32_t i = 0; i < list->Count(); ++i) {
    delete static_cast<T*>(list->GetObject(i));
    list->PutObject(i, nullptr);
  }
  delete list;
  list = nullptr;
}
template <typename T, typename List>
void FreeObjectList(std::unique_ptr<List>& list) {
  List* raw = list.release();
  FreeObjectList<T>(raw);
}

}  // namespace kw
