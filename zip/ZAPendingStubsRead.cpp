// Stand-ins for two routines of the updating side that the entry loop calls. The coordinator
// deletes this file when the updating side is merged; nothing else may rely on it.
#include "zip/ZABaseArchiver.h"
#include "zip/ZADirManager.h"
#include "zip/ZAErrors.h"

namespace kw {

void TZABaseArchiver::CancelUpdate() {
  if (FUpdateCount > 0) FUpdateCount = 0;
}

void TZABaseArchiver::PrepareEntryUpdate(int32_t index, const std::u16string&) {
  CheckOpen();
  if (index < 0 || index >= DMHandle->CDir->Count()) throw EZAException(24, 0, Name());
  if (FUpdateCount <= 0) throw EZAException(25, 0, Name());
  DMHandle->CDir->GetItem(index).Operation = poUpdate;
}

}  // namespace kw
