// Time values of the system: FILETIME (100 ns since 1601-01-01 UTC), DOS date-time (local),
// TDateTime (days since 1899-12-30, local time).
#pragma once

#include <cstdint>
#include <ctime>

namespace kw::plat {

using FileTime = uint64_t;

FileTime UnixToFileTime(int64_t seconds, int64_t nanoseconds);
void FileTimeToUnix(FileTime ft, int64_t& seconds, int64_t& nanoseconds);
FileTime NowFileTime();

// Local DOS date-time (date high 16 bits, time low 16 bits). False outside 1980..2107.
bool FileTimeToLocalDosDateTime(FileTime ft, uint32_t& dos);
bool LocalDosDateTimeToFileTime(uint32_t dos, FileTime& ft);

double FileTimeToLocalDateTime(FileTime ft);
FileTime LocalDateTimeToFileTime(double dateTime);
double NowLocalDateTime();
// UTC, for age rules that must not jump with daylight saving.
double NowUtcDateTime();

}  // namespace kw::plat
