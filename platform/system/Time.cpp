/*
 * Converts between Unix time, FILETIME ticks, packed DOS date and time, and serial date-times
 * counted in days. Unix seconds are the common middle: each conversion goes through them, and
 * local time is applied there by the C library's zone rules. FILETIME results are clamped at their
 * ends, while the DOS conversions return false for what they cannot hold.
 */
#include "platform/system/Time.h"

#include <cerrno>
#include <cmath>
#include <ctime>

namespace kw::plat {

namespace {

// One FILETIME tick is 100 ns.
constexpr int64_t kTicksPerSecond = 10'000'000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDifference = 11'644'473'600;
// Days from 1899-12-30 to 1970-01-01.
constexpr int64_t kDateTimeUnixDay = 25'569;
constexpr int64_t kSecondsPerDay = 86'400;

// Division rounded down, for a positive b. C++ rounds toward zero, which would put second -1 on
// day 0; here it falls on day -1, at second 86,399.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Local broken-down time of a Unix second.
bool LocalTm(int64_t seconds, std::tm& tm) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  return ::localtime_r(&t, &tm) != nullptr;
}

// Unix second of a local broken-down time (daylight saving decided by the zone rules).
bool LocalToUnix(std::tm tm, int64_t& seconds) {
  // A negative value lets mktime find out whether daylight saving applies.
  tm.tm_isdst = -1;
  // -1 is also the valid second before 1970, so only errno tells a failure from that time.
  errno = 0;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) return false;
  seconds = t;
  return true;
}

// Serial day and time of day in local seconds -> TDateTime (negative days keep a positive
// time-of-day fraction: -1.25 is 1899-12-29 06:00).
double ToDateTime(int64_t localSeconds, int64_t subTicks) {
  const int64_t day = FloorDiv(localSeconds, kSecondsPerDay);
  const int64_t secOfDay = localSeconds - day * kSecondsPerDay;
  const double fraction = (static_cast<double>(secOfDay) + static_cast<double>(subTicks) / kTicksPerSecond) /
                          static_cast<double>(kSecondsPerDay);
  const double serial = static_cast<double>(day + kDateTimeUnixDay);
  // Before day 0 the fraction is subtracted. For 1899-12-29 06:00 the serial day is -1 and the
  // fraction 0.25, giving -1.25.
  return serial >= 0 ? serial + fraction : serial - fraction;
}

// TDateTime -> local seconds since 1970 and 100 ns ticks (rounded to the millisecond, the
// precision of the type).
void FromDateTime(double dateTime, int64_t& localSeconds, int64_t& subTicks) {
  double whole = std::trunc(dateTime);
  double fraction = std::fabs(dateTime - whole);
  int64_t ms = static_cast<int64_t>(std::llround(fraction * kSecondsPerDay * 1000.0));
  // A fraction that rounds up to a full day is held at 23:59:59.999 instead of moving to the next
  // day.
  if (ms >= kSecondsPerDay * 1000) ms = kSecondsPerDay * 1000 - 1;
  const int64_t day = static_cast<int64_t>(whole) - kDateTimeUnixDay;
  localSeconds = day * kSecondsPerDay + ms / 1000;
  subTicks = (ms % 1000) * 10'000;
}

}  // namespace

FileTime UnixToFileTime(int64_t seconds, int64_t nanoseconds) {
  // Carries whole seconds out of nanoseconds, also for negative values: 5 s and -1 ns become 4 s
  // and 999,999,999 ns.
  seconds += FloorDiv(nanoseconds, 1'000'000'000);
  nanoseconds -= FloorDiv(nanoseconds, 1'000'000'000) * 1'000'000'000;
  const int64_t s = seconds + kEpochDifference;
  if (s < 0) return 0;
  if (s > static_cast<int64_t>(UINT64_MAX / kTicksPerSecond) - 1) return UINT64_MAX;
  return static_cast<FileTime>(s) * kTicksPerSecond + static_cast<FileTime>(nanoseconds / 100);
}

void FileTimeToUnix(FileTime ft, int64_t& seconds, int64_t& nanoseconds) {
  seconds = static_cast<int64_t>(ft / kTicksPerSecond) - kEpochDifference;
  nanoseconds = static_cast<int64_t>(ft % kTicksPerSecond) * 100;
}

FileTime NowFileTime() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return UnixToFileTime(ts.tv_sec, ts.tv_nsec);
}

bool FileTimeToLocalDosDateTime(FileTime ft, uint32_t& dos) {
  int64_t s = 0, ns = 0;
  FileTimeToUnix(ft, s, ns);
  std::tm tm {};
  if (!LocalTm(s, tm)) return false;
  const int year = tm.tm_year + 1900;
  // The year has seven bits counted from 1980, so 2107 is the last one that fits.
  if (year < 1980 || year > 2107) return false;
  // Year, month and day take 7, 4 and 5 bits. 2024-03-15 gives 44 * 512 + 3 * 32 + 15 = 22,639.
  const uint32_t date = static_cast<uint32_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  // A leap second (60) is kept inside the two-second field's range.
  const int sec = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  // Seconds are stored halved, so an odd second is lost: 45 is stored as 22 and reads back as 44.
  const uint32_t time = static_cast<uint32_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (sec / 2));
  dos = (date << 16) | time;
  return true;
}

bool LocalDosDateTimeToFileTime(uint32_t dos, FileTime& ft) {
  const uint32_t date = dos >> 16, time = dos & 0xFFFF;
  const int day = date & 0x1F, month = (date >> 5) & 0x0F, year = 1980 + static_cast<int>(date >> 9);
  const int sec = (time & 0x1F) * 2, minute = (time >> 5) & 0x3F, hour = time >> 11;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The bit fields can hold impossible values, such as month 15 or second 62. The month is tested
  // first because it indexes kDays, where February has 29 days until the leap-year test below.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 || sec > 59)
    return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  std::tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = sec;
  int64_t s = 0;
  if (!LocalToUnix(tm, s)) return false;
  ft = UnixToFileTime(s, 0);
  return true;
}

double FileTimeToLocalDateTime(FileTime ft) {
  int64_t s = 0, ns = 0;
  FileTimeToUnix(ft, s, ns);
  std::tm tm {};
  // The offset is the one in force at that moment, daylight saving included. If the time cannot be
  // broken down, the result stays in UTC.
  const int64_t offset = LocalTm(s, tm) ? tm.tm_gmtoff : 0;
  return ToDateTime(s + offset, ns / 100);
}

FileTime LocalDateTimeToFileTime(double dateTime) {
  if (!std::isfinite(dateTime)) return 0;
  // Beyond year 30827 (the FILETIME range) or before 1601 the value is clamped.
  if (dateTime > 10'650'000.0) return UINT64_MAX;
  if (dateTime < -110'000.0) return 0;
  int64_t local = 0, ticks = 0;
  FromDateTime(dateTime, local, ticks);
  std::tm tm {};
  const std::time_t t = static_cast<std::time_t>(local);
  // gmtime_r only splits the local seconds into date and time fields without applying a zone;
  // LocalToUnix then reads those fields as local time.
  if (!::gmtime_r(&t, &tm)) return 0;
  int64_t s = 0;
  if (!LocalToUnix(tm, s)) s = local;
  const FileTime whole = UnixToFileTime(s, 0);
  // 0 is the lower clamp, so no ticks are added to it.
  return whole == 0 ? 0 : whole + static_cast<FileTime>(ticks);
}

double NowLocalDateTime() { return FileTimeToLocalDateTime(NowFileTime()); }

double NowUtcDateTime() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // The same serial form as the local version, without a zone offset.
  return ToDateTime(ts.tv_sec, ts.tv_nsec / 100);
}

}  // namespace kw::plat
