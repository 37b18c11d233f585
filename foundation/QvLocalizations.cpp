/*
 * Looks up translated texts in two process-wide lists that share one mutex: the texts themselves,
 * and pairs of folded key and text index. AddTranslationKey inserts each key where the binary
 * search of LocalizedText expects it, so the list stays sorted without a sort. A caller adds the
 * text first and then passes the returned index along with the key.
 */
#include "foundation/QvLocalizations.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/QvAnsiStringUtils.h"
#include "foundation/QvAnsiStrings.h"
#include "foundation/QvCheckpoints.h"

namespace kw {

namespace {

struct Tables {
  std::mutex lock;
  std::vector<std::pair<std::u16string, int32_t>> keys;  // sorted by upper-cased key
  std::vector<std::u16string> texts;
};

Tables& TheTables() {
  // The object is never destroyed, so lookups still work while other static objects are torn down
  // at exit.
  static Tables& t = *new Tables;
  return t;
}

std::u16string Folded(std::u16string_view key) { return UpperCaseW(TrimBlanks(key)); }

bool Less(const std::pair<std::u16string, int32_t>& a, const std::u16string& b) { return a.first < b; }

struct LocalizationsLife {
  LocalizationsLife() {
    Checkpoint(u"QvLocalizations ini");
    TheTables();
    Checkpoint(u"QvLocalizations ini done");
  }
} gLocalizationsLife;

}  // namespace

std::u16string LocalizedText(std::u16string_view key, std::u16string_view def) {
  Tables& t = TheTables();
  const std::u16string folded = Folded(key);
  std::lock_guard<std::mutex> guard(t.lock);
  const auto it = std::lower_bound(t.keys.begin(), t.keys.end(), folded, Less);
  // AddTranslationKey stores any index unchecked, so the range test here turns a negative or too
  // large one into the default.
  if (it != t.keys.end() && it->first == folded && it->second >= 0 &&
      it->second < static_cast<int32_t>(t.texts.size()))
    return t.texts[static_cast<size_t>(it->second)];
  return std::u16string(def);
}

int32_t AddTranslationText(std::u16string_view text) {
  Tables& t = TheTables();
  std::lock_guard<std::mutex> guard(t.lock);
  t.texts.emplace_back(text);
  return static_cast<int32_t>(t.texts.size() - 1);
}

bool AddTranslationKey(std::u16string_view key, int32_t textIndex) {
  Tables& t = TheTables();
  const std::u16string folded = Folded(key);
  std::lock_guard<std::mutex> guard(t.lock);
  const auto it = std::lower_bound(t.keys.begin(), t.keys.end(), folded, Less);
  if (it != t.keys.end() && it->first == folded) return false;
  t.keys.insert(it, {folded, textIndex});
  return true;
}

void ClearTranslations() {
  Tables& t = TheTables();
  std::lock_guard<std::mutex> guard(t.lock);
  t.keys.clear();
  t.texts.clear();
}

}  // namespace kw
