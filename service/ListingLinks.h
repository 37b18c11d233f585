// What the listing processor needs of the running service: the status line and LastSuccess of
// its status record, the stop flag and the throttle level of the options.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace kw {

class TStatusNotifier;

// A notifier that takes the listing's status lines in place of the service object's (tests;
// nullptr: the service object's again).
void SetListingStatusNotifier(TStatusNotifier* notifier);
void ListingNotify(int32_t row, std::u16string_view msg);
void ListingSetLastSuccess(std::u16string_view text);

// The service's stop flag (StopRequested); read after every entry of a listing.
bool ListingStopRequested();
// The throttle level of the options (CPUUsage).
int32_t ListingCPUUsage();

// Tests: a stop query in place of the service's flag (empty: the flag again).
void SetListingStopQueryForTest(std::function<bool()> query);

}  // namespace kw
