// The control panel's writer of the service settings, beside the reader it shares with the
// service (service/RemoteServiceConfig.h): the process-wide RemoteServiceOptions become the
// values under HKEY_LOCAL_MACHINE\Software\Kestrowan of this or another computer.
#pragma once

#include <string_view>

#include "service/RemoteServiceConfig.h"

namespace kw {

// Writes RemoteServiceOptions. Every value is checked before any is written: a polling
// interval whose flag value overflows raises "Integer overflow" and leaves the settings as
// they were. A computer that cannot be reached raises "Unable to connect to computer NAME";
// a key that may not be opened shows "Could not save config - must run as Administrator"
// (ESCWarning) and writes nothing; one that cannot be opened for another reason (a damaged
// hive, a lock that never came free) raises "Could not save config - TEXT (error N)". A value
// that cannot be written raises the registry's own exception.
void SaveRemoteServiceOptions(std::u16string_view computerName);

// The text as a decimal integer, def when it is not one.
int32_t IntegerTextOr(std::u16string_view text, int32_t def);

}  // namespace kw
