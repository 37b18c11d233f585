/*
 * Orders two UTF-16 strings by the collation rules of the user's language instead of by code unit.
 * Both public functions go through Compare, which cuts the strings at their first NUL and asks a
 * collator that belongs to the calling thread. That collator is cloned on first use from one of
 * two process-wide prototypes, so a change to the environment after these are built has no effect.
 */
#include "platform/text/Locale.h"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace kw::plat {

namespace {

// The user's locale from the environment, as setlocale would choose it ("de_DE.UTF-8" -> "de_DE").
std::string UserLocaleName() {
  for (const char* var : {"LC_ALL", "LC_COLLATE", "LANG"}) {
    const char* v = std::getenv(var);
    // An empty variable counts as unset, so the next one in the list decides.
    if (v && *v) {
      std::string name(v);
      // The cut comes before the test: "C.UTF-8" becomes "C" and ends up as en_US too.
      name = name.substr(0, name.find_first_of(".@"));
      if (name == "C" || name == "POSIX") return "en_US";
      return name;
    }
  }
  return "en_US";
}

std::unique_ptr<icu::Collator> MakeCollator(icu::Collator::ECollationStrength strength) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale(UserLocaleName().c_str()), status));
  if (U_FAILURE(status) || !c) {
    status = U_ZERO_ERROR;
    c.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
  }
  c->setStrength(strength);
  return c;
}

// One prototype per process, cloned per thread (collators are not shared between threads).
const icu::Collator& Prototype(bool ignoreCase) {
  static std::once_flag once;
  static std::unique_ptr<icu::Collator> secondary, tertiary;
  std::call_once(once, [] {
    secondary = MakeCollator(icu::Collator::SECONDARY);
    tertiary = MakeCollator(icu::Collator::TERTIARY);
  });
  return ignoreCase ? *secondary : *tertiary;
}

icu::Collator& ThreadCollator(bool ignoreCase) {
  thread_local std::unique_ptr<icu::Collator> mine[2];
  auto& c = mine[ignoreCase ? 1 : 0];
  // Only the clone is made from the shared prototype; comparisons then need no lock.
  if (!c) c.reset(Prototype(ignoreCase).clone());
  return *c;
}

std::u16string_view UpToNul(std::u16string_view s) {
  const auto z = s.find(u'\0');
  return z == std::u16string_view::npos ? s : s.substr(0, z);
}

int Compare(std::u16string_view a, std::u16string_view b, bool ignoreCase) {
  a = UpToNul(a);
  b = UpToNul(b);
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult r = ThreadCollator(ignoreCase).compare(
      a.data(), static_cast<int32_t>(a.size()), b.data(), static_cast<int32_t>(b.size()), status);
  // If ICU fails, code-unit order still gives a consistent answer.
  if (U_FAILURE(status)) return a < b ? -1 : (a == b ? 0 : 1);
  return r == UCOL_LESS ? -1 : (r == UCOL_EQUAL ? 0 : 1);
}

}  // namespace

int LocaleCompareIgnoreCase(std::u16string_view a, std::u16string_view b) { return Compare(a, b, true); }
int LocaleCompare(std::u16string_view a, std::u16string_view b) { return Compare(a, b, false); }

}  // namespace kw::plat
