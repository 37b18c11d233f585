// Stand-ins for the selection and entry-loop routines of the reading side, so that the
// writing operations build and run before both sides meet. The coordinator deletes this file
// when the branches are merged; the real routines replace it.
#include <mutex>

#include "zip/ZABaseArchiver.h"
#include "zip/ZADirManager.h"
#include "zip/ZAErrors.h"
#include "zip/ZAUtils.h"
#include "zip/ZAWildcard.h"

namespace kw {

namespace {

bool Matches(std::u16string name, const std::u16string& mask) {
  for (char16_t& c : name)
    if (c == u'/') c = u'\\';
  std::u16string m = ZAStringReplace(mask, u"/", u"\\", rfReplaceAll);
  // Only a mask that is exactly *.* is cut to *, so that it does not demand a dot in the name.
  if (m == u"*.*") m.resize(1);
  // A folder entry such as docs/ loses its separator, so its last component is docs and not empty.
  if (!name.empty() && name.back() == u'\\') name.pop_back();
  // The mask may hit the whole path or the last component alone: a.txt finds dir/a.txt.
  return ZAMatchesMask(name, m, true) || ZAMatchesMask(ZAExtractFileName(name), m, true);
}

}  // namespace

// Exclusions run after the file masks for each entry, so a name hit by both ends untagged. With no
// file masks nothing is tagged.
void TZABaseArchiver::TagEntries() {
  TZADirArray& list = *DMHandle->CDir;
  list.ClearTags();
  for (int i = 0; i < list.Count(); ++i) {
    TDirItem& item = list.GetItem(i);
    for (const std::u16string& m : FFileMasks)
      if (Matches(item.Name, m)) item.Tagged = true;
    for (const std::u16string& x : FExclusionMasks)
      if (Matches(item.Name, x)) item.Tagged = false;
  }
}

void TZABaseArchiver::TagEntriesByMask(const std::u16string& fileMask, int32_t, const std::u16string& exclusionMask) {
  TZADirArray& list = *DMHandle->CDir;
  list.ClearTags();
  for (int i = 0; i < list.Count(); ++i) {
    TDirItem& item = list.GetItem(i);
    item.Tagged = Matches(item.Name, fileMask) && (exclusionMask.empty() || !Matches(item.Name, exclusionMask));
  }
}

void TZABaseArchiver::ProcessItems(TZAProcessOperation operation, int32_t itemIndex) {
  std::lock_guard<std::recursive_mutex> lock(ZAEngineLock());
  TZADirArray& list = *DMHandle->CDir;
  // The body advances i: deleting an entry moves the next one into its place, and a step here
  // would skip it.
  for (int i = itemIndex < 0 ? 0 : itemIndex; i < list.Count();) {
    TDirItem& item = list.GetItem(i);
    if (!item.Tagged) {
      ++i;
      continue;
    }
    // Tested only when a tagged entry is reached, so a run with nothing tagged passes without an
    // open update.
    if (FUpdateCount <= 0) throw EZAException(operation == poDelete ? 22 : 25, 0, Name());
    if (operation == poDelete) {
      list.DeleteItem(i);
    } else {
      std::u16string name = item.Name;
      for (char16_t& c : name)
        if (c == u'/') c = u'\\';
      const std::u16string base = ComposePath(FBaseDir, u"", FCurrentDir);
      const std::u16string full = ComposePath(base, name, FCurrentDir);
      // Folder entries and entries with no file on disk are passed over without an error.
      if (!name.empty() && name.back() != u'\\' && ZAFileExists(full)) {
        const std::u16string saved = FCurrentDir;
        FCurrentDir = base;
        PrepareEntryUpdate(i, full);
        FCurrentDir = saved;
      }
      ++i;
    }
    if (itemIndex >= 0) break;
  }
}

}  // namespace kw
