/*
 * Checks the conversions between Unix time, FileTime, DOS date-time and floating-point day values
 * in both directions, against fixed numbers and against Python's calendar. Tests that depend on
 * local time first build a ZoneGuard, because the zone is process-wide state that the conversions
 * read. Most expected values are written as Unix seconds and passed through UnixToFileTime, so the
 * first two tests carry the others: if that function is wrong, later failures say little.
 */
#include "platform/system/Time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>

#include "tests/tools/TestSupport.h"

using namespace kw::plat;

namespace {

// Sets the time zone for one test and restores the previous one.
class ZoneGuard {
 public:
  // The old value is copied into a string because the pointer from getenv may not outlive the
  // setenv below. tzset makes the C library read the new zone.
  explicit ZoneGuard(const char* zone) {
    const char* old = std::getenv("TZ");
    hadOld_ = old != nullptr;
    if (old) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // An unset TZ and an empty one mean different zones, so hadOld_ decides between restoring and
  // removing.
  ~ZoneGuard() {
    if (hadOld_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

// POSIX counts offsets westward, so -1 is one hour ahead of UTC. Summer time runs from the last
// Sunday of March to the last Sunday of October; with the rule spelled out, no zone database is
// needed.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(Time, UnixAndFileTime) {
  const struct {
    int64_t s, ns;
    FileTime ft;
  } cases[] = {
      {0, 0, 116444736000000000ULL},
      {1, 100, 116444736010000001ULL},
      {1600000000, 123456789, 132444736001234567ULL},  // below 100 ns is cut
      {-1, 0, 116444735990000000ULL},
      {-11644473600, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnixToFileTime(c.s, c.ns), c.ft) << c.s;
    int64_t s = 0, ns = 0;
    FileTimeToUnix(c.ft, s, ns);
    EXPECT_EQ(s, c.s);
    // FileTime counts steps of 100 ns, so 123456789 ns comes back as 123456700.
    EXPECT_EQ(ns, c.ns / 100 * 100);
  }
  // Kept out of the table because the clamped 0 converts back to -11644473600, not to the input.
  EXPECT_EQ(UnixToFileTime(-11644473601, 0), 0u);  // before 1601: clamped
  EXPECT_EQ(UnixToFileTime(0, -1), 116444735999999999ULL);  // negative nanoseconds borrow
}

// Python's datetime is the judge of the calendar arithmetic.
TEST(Time, FileTimesAgreeWithPython) {
  // Dividing by a timedelta of one microsecond keeps the tick count in whole numbers; a float
  // would lose digits at this size.
  const std::string script =
      "from datetime import datetime, timezone\n"
      "e=datetime(1601,1,1,tzinfo=timezone.utc)\n"
      "for y,mo,d,h,mi,s,us in [(1601,1,1,0,0,0,0),(1899,12,30,0,0,0,0),(1980,1,1,0,0,0,0),(2000,2,29,23,59,59,999999),"
      "(2038,1,19,3,14,8,0),(2107,12,31,23,59,58,0),(9999,12,31,23,59,59,0)]:\n"
      "  t=datetime(y,mo,d,h,mi,s,us,tzinfo=timezone.utc)\n"
      "  ft=(t-e)//__import__('datetime').timedelta(microseconds=1)*10\n"
      "  print(ft, int(t.timestamp()//1), us*1000)\n";
  const auto r = kwtest::RunPython(script);
  ASSERT_EQ(r.exitCode, 0);
  std::istringstream in(r.output);
  unsigned long long ft;
  long long s, ns;
  int n = 0;
  while (in >> ft >> s >> ns) {
    ++n;
    EXPECT_EQ(UnixToFileTime(s, ns), ft) << s;
  }
  // The reading loop also ends on output it can't parse, so the count proves that all seven dates
  // were compared.
  EXPECT_EQ(n, 7);
}

TEST(Time, DosDateTimeInLocalTime) {
  ZoneGuard zone(kCentralEurope);
  const struct {
    const char* what;
    int64_t unix;
    bool ok;
    uint32_t dos;
  } cases[] = {
      // 2020-07-01 10:00:03 UTC is 12:00:03 summer time; seconds are kept in steps of two.
      {"summer", 1593597603, true, ((40u << 9 | 7u << 5 | 1u) << 16) | (12u << 11 | 0u << 5 | 1u)},
      // 2020-01-15 23:30:00 UTC is already the 16th at 00:30 in winter.
      {"winter, next day", 1579131000, true, ((40u << 9 | 1u << 5 | 16u) << 16) | (0u << 11 | 30u << 5 | 0u)},
      // 1980-01-01 00:00:00 local is the first DOS time; one second before is outside.
      {"first DOS second", 315529200, true, (0u << 9 | 1u << 5 | 1u) << 16},
      {"before 1980", 315529199, false, 0},
      // 2107-12-31 23:59:58 local is the last.
      {"last DOS second", 4354815598, true, ((127u << 9 | 12u << 5 | 31u) << 16) | (23u << 11 | 59u << 5 | 29u)},
      {"after 2107", 4354815600, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A value no case expects, so a conversion that reports success without writing its result is
    // noticed.
    uint32_t dos = 0xDEADBEEF;
    EXPECT_EQ(FileTimeToLocalDosDateTime(UnixToFileTime(c.unix, 0), dos), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(dos, c.dos);
    FileTime back = 0;
    ASSERT_TRUE(LocalDosDateTimeToFileTime(dos, back));
    // An odd second comes back as the even one before it: 1593597603 gives 1593597602.
    EXPECT_EQ(back, UnixToFileTime(c.unix / 2 * 2, 0));
  }
}

TEST(Time, InvalidDosFieldsAreRefused) {
  ZoneGuard zone("UTC0");
  auto dos = [](unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s2) {
    return ((y - 1980) << 9 | mo << 5 | d) << 16 | (h << 11 | mi << 5 | s2);
  };
  // One field is wrong in each value, yet still fits its bits and spills into no neighbour. The
  // last holds 30 two-second steps, which would be second 60.
  const uint32_t bad[] = {dos(2020, 0, 1, 0, 0, 0),  dos(2020, 13, 1, 0, 0, 0), dos(2020, 1, 0, 0, 0, 0),
                          dos(2021, 2, 29, 0, 0, 0), dos(2020, 4, 31, 0, 0, 0), dos(2020, 1, 1, 24, 0, 0),
                          dos(2020, 1, 1, 0, 60, 0), dos(2020, 1, 1, 0, 0, 30)};
  for (uint32_t d : bad) {
    FileTime ft = 7;
    EXPECT_FALSE(LocalDosDateTimeToFileTime(d, ft)) << std::hex << d;
  }
  FileTime ft = 0;
  ASSERT_TRUE(LocalDosDateTimeToFileTime(dos(2020, 2, 29, 12, 0, 0), ft));
  EXPECT_EQ(ft, UnixToFileTime(1582977600, 0));
}

TEST(Time, DateTimeValues) {
  ZoneGuard zone("UTC0");
  const struct {
    const char* what;
    int64_t unix, ns;
    double dateTime;
  } cases[] = {
      {"the base day", -2209161600, 0, 0.0},
      {"1970", 0, 0, 25569.0},
      {"noon", 43200, 0, 25569.5},
      {"six in the morning of the day before the base", -2209161600 - 86400 + 21600, 0, -1.25},
      {"milliseconds", 1, 500000000, 25569.0 + 1.5 / 86400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // 1e-9 of a day is about 86 microseconds. The way back is compared exactly. Before the base
    // day the fraction still counts forward from midnight: six o'clock on day -1 is -1.25, not
    // -0.75.
    EXPECT_NEAR(FileTimeToLocalDateTime(UnixToFileTime(c.unix, c.ns)), c.dateTime, 1e-9);
    EXPECT_EQ(LocalDateTimeToFileTime(c.dateTime), UnixToFileTime(c.unix, c.ns));
  }
}

TEST(Time, DateTimeFollowsTheLocalZone) {
  ZoneGuard zone(kCentralEurope);
  // 2020-07-01 10:00:00 UTC is noon in summer time.
  EXPECT_NEAR(FileTimeToLocalDateTime(UnixToFileTime(1593597600, 0)), 44013.5, 1e-9);
  // The offset must be the one in force on the converted date, two hours here and one in the
  // January case, whatever the season is when the test runs.
  EXPECT_EQ(LocalDateTimeToFileTime(44013.5), UnixToFileTime(1593597600, 0));
  // 2020-01-01 11:00 UTC is noon in winter.
  EXPECT_EQ(LocalDateTimeToFileTime(43831.5), UnixToFileTime(1577876400, 0));
}

TEST(Time, NowAgreesWithTheClock) {
  ZoneGuard zone(kCentralEurope);
  const std::time_t before = std::time(nullptr);
  const double utc = NowUtcDateTime();
  const double local = NowLocalDateTime();
  const FileTime ft = NowFileTime();
  const std::time_t after = std::time(nullptr);
  EXPECT_GE(utc, 25569.0 + static_cast<double>(before) / 86400 - 1e-6);
  // time() cuts to whole seconds, so the upper bound needs one more.
  EXPECT_LE(utc, 25569.0 + static_cast<double>(after + 1) / 86400);
  // Central Europe is one or two hours ahead.
  const double ahead = (local - utc) * 24;
  // The two clocks are read one after the other; 0.01 hours leaves 36 seconds for that.
  EXPECT_TRUE(std::fabs(ahead - 1) < 0.01 || std::fabs(ahead - 2) < 0.01) << ahead;
  EXPECT_GE(ft, UnixToFileTime(before, 0));
  EXPECT_LE(ft, UnixToFileTime(after + 1, 0));
}

}  // namespace
