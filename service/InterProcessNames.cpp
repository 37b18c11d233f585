/*
 * Builds the settings store's two ini names from one product constant, so that both change
 * together.
 */
#include "service/InterProcessNames.h"

#include "foundation/QvUtils.h"
#include "service/ProductConstants.h"

namespace kw {

std::u16string ProgramIniBaseName() { return std::u16string(kProductName2); }

// %HOME% is passed on as text; nothing here expands it.
std::u16string ProgramHomeIniPath() { return JoinPath(u"%HOME%/.Tamberlinq", kProductName2, u'\\'); }

}  // namespace kw
