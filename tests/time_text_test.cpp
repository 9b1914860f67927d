/*
 * Tests time_text in both directions: RFC 3339 text read into epoch milliseconds, and system_clock
 * instants printed as UTC text. Reading must apply offsets, leap seconds, fractions floored to the
 * millisecond and years 0000 through 9999, and must refuse malformed or impossible dates. Printing
 * is checked only on instants this platform's clock can hold exactly. A round trip ties the two
 * directions together.
 */
#include "time_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// The instant ns after the epoch at the clock's resolution (libstdc++'s
// counts nanoseconds, libc++'s microseconds), the earlier tick for a finer ns.
system_clock::time_point at(std::int64_t ns) {
  // Uses floor rather than duration_cast, because truncation would move a negative ns finer than
  // the tick toward zero, onto the later tick.
  return system_clock::time_point(std::chrono::floor<system_clock::duration>(nanoseconds(ns)));
}

// The same, only when the clock holds ns exactly: a case finer than its
// resolution cannot be put to it.
std::optional<system_clock::time_point> exactly(std::int64_t ns) {
  const system_clock::time_point instant = at(ns);
  // Converting back shows whether digits were lost. With microsecond ticks, ns = 1 floors to 0,
  // which reads back as 0 ns, so that case yields nullopt.
  if (std::chrono::duration_cast<nanoseconds>(instant.time_since_epoch()) != nanoseconds(ns)) return std::nullopt;
  return instant;
}

TEST(TimeText, ReadsDateTimesWithTheirOffsets) {
  struct Case {
    std::string text;
    std::int64_t ms;
  };
  // Offsets are subtracted to reach UTC. +23:59 is 86,340,000 ms, so a time written with it lies
  // that many ms before the same time in UTC, and -23:59 lies that many ms after.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01t00:00:00z", 0},
      {"1970-01-01T00:00:00+00:00", 0},
      {"1970-01-01T00:00:00-00:00", 0},
      {"2024-03-01T10:00:00Z", 1709287200000},
      {"2024-03-01T12:00:00+02:00", 1709287200000},  // two hours east is two hours earlier
      {"2024-02-29T23:30:00-05:30", 1709269200000},  // west of UTC, across the month end
      {"2024-03-01T00:00:00+23:59", 1709251200000 - 86340000},
      {"2000-02-29T00:00:00Z", 951782400000},
      {"2024-06-15T08:45:30.250Z", 1718441130250},
      {"2016-12-31T23:59:60Z", 1483228800000},  // a leap second runs into the next one
      {"2016-12-31T23:59:60.5Z", 1483228800500},
      {"0000-01-01T00:00:00Z", -62167219200000},
      {"0001-01-01T00:00:00Z", -62135596800000},
      {"9999-12-31T23:59:59.999Z", 253402300799999},
      {"9999-12-31T23:59:59.999-23:59", 253402300799999 + 86340000},
      {"1969-07-20T20:17:40Z", -14182940000},
  };
  for (const auto& c : cases) EXPECT_EQ(time_text::milliseconds(c.text), c.ms) << c.text;
}

TEST(TimeText, FractionsAreTruncatedToTheEarlierMillisecond) {
  struct Case {
    std::string fraction;
    std::int64_t ms;
  };
  // Only the first three fraction digits count, and the rest are cut off, never rounded: .1239
  // keeps 123, .99999999999 keeps 999 and .0009999 stays 0.
  const Case cases[] = {
      {".5", 500},         {".12", 120},         {".123", 123},         {".1239", 123},
      {".99999", 999},     {".999999", 999},     {".0009999", 0},       {".12345678", 123},
      {".123456789", 123}, {".1239999999", 123}, {".99999999999", 999}, {".000999999999", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(time_text::milliseconds("1970-01-01T00:00:07" + c.fraction + "Z"), 7000 + c.ms) << c.fraction;
  }
}

TEST(TimeText, InstantsBeforeTheEpochFloor) {
  struct Case {
    std::string text;
    std::int64_t ms;
  };
  // Below zero the result floors. Half a millisecond before the epoch is -0.5 ms, which gives -1;
  // .0001 past the last second before the epoch gives -1000.
  const Case cases[] = {
      {"1969-12-31T23:59:59.9995Z", -1},  // toward zero would give 0
      {"1969-12-31T23:59:59.999Z", -1},  {"1969-12-31T23:59:59.001Z", -999},     {"1969-12-31T23:59:59.0001Z", -1000},
      {"1969-12-31T23:59:59Z", -1000},   {"1970-01-01T00:59:59.9999+01:00", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(time_text::milliseconds(c.text), c.ms) << c.text;
}

TEST(TimeText, RefusesWhatIsNotAnRfc3339DateTime) {
  // Covers text around the date-time, missing or short fields, other separators and offset forms,
  // and days or times out of range. The final entry is built with an explicit length so that its
  // trailing NUL byte stays in the string.
  const std::string invalid[] = {
      "",
      "garbage",
      "2024-01-01",
      "2024-01-01T00:00:00",   // no offset
      "2024-01-01T00:00Z",     // no seconds
      "2024-01-01 00:00:00Z",  // blank for "T"
      "2024-01-01X00:00:00Z",
      " 2024-01-01T00:00:00Z",
      "2024-01-01T00:00:00Z ",
      "2024-01-01T00:00:00Z\n",
      "2024-01-01T00:00:00ZZ",
      "2024-01-01T00:00:00.Z",  // fraction without digits
      "2024-01-01T00:00:00,5Z",
      "2024-1-01T00:00:00Z",
      "24-01-01T00:00:00Z",
      "+2024-01-01T00:00:00Z",
      "12024-01-01T00:00:00Z",
      "2024-01-01T0:00:00Z",
      "2023-02-29T00:00:00Z",  // not a leap year
      "1900-02-29T00:00:00Z",  // centuries are not leap years
      "2024-02-30T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-10T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-01-32T00:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T23:60:00Z",
      "2024-01-01T23:59:61Z",
      "2024-01-01T00:00:00+24:00",
      "2024-01-01T00:00:00+01:60",
      "2024-01-01T00:00:00+0100",
      "2024-01-01T00:00:00+01",
      "2024-01-01T00:00:00+1:00",
      "2024-01-01T00:00:00UTC",
      "2024-01-01T00:00:00-",
      "2024-0a-01T00:00:00Z",
      "\xef\xbc\x92\x30\x32\x34-01-01T00:00:00Z",  // full-width digit
      std::string("2024-01-01T00:00:00Z\0", 21),
  };
  for (const auto& text : invalid) EXPECT_EQ(time_text::milliseconds(text), std::nullopt) << text;
}

TEST(TimeText, PrintsUtcWithTheShortestExactFraction) {
  // day is 19782 days of 86,400 s in ns. clock adds (13·60+5)·60+9 = 47,109 s.
  constexpr std::int64_t day = 19782LL * 86400 * 1'000'000'000;  // 2024-02-29
  constexpr std::int64_t clock = ((13LL * 60 + 5) * 60 + 9) * 1'000'000'000;
  struct Case {
    std::int64_t ns;
    std::string text;
  };
  // The fraction takes 0, 3, 6 or 9 digits, the fewest that keep the value exact: 120 ms prints
  // .120, 100 µs prints .000100 and 1 ns prints .000000001.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {day + clock, "2024-02-29T13:05:09+00:00"},
      {day + clock + 1'000'000, "2024-02-29T13:05:09.001+00:00"},
      {day + clock + 120'000'000, "2024-02-29T13:05:09.120+00:00"},
      {day + clock + 123'456'000, "2024-02-29T13:05:09.123456+00:00"},
      {day + clock + 100'000, "2024-02-29T13:05:09.000100+00:00"},
      {day + clock + 123'456'789, "2024-02-29T13:05:09.123456789+00:00"},
      {day + clock + 1, "2024-02-29T13:05:09.000000001+00:00"},
      {-1, "1969-12-31T23:59:59.999999999+00:00"},
      {-1'000, "1969-12-31T23:59:59.999999+00:00"},
      {-1'000'000'000, "1969-12-31T23:59:59+00:00"},
  };
  for (const auto& c : cases) {
    // Cases finer than this clock's tick are skipped, because their expected text assumes the
    // exact ns.
    if (const auto instant = exactly(c.ns)) {
      EXPECT_EQ(time_text::utc(*instant), c.text) << c.ns;
    }
  }
}

TEST(TimeText, EpochMillisecondsDropTheRemainder) {
  struct Case {
    std::int64_t ns;
    std::int64_t ms;
  };
  // Milliseconds floor: -1 ns and -1,000,000 ns both give -1, and -1,000,001 gives -2.
  const Case cases[] = {
      {0, 0},   {999'999, 0}, {999'000, 0},     {1'500'999'999, 1500}, {1'500'999'000, 1500},
      {-1, -1}, {-1'000, -1}, {-1'000'000, -1}, {-1'000'001, -2},      {-1'001'000, -2},
  };
  for (const auto& c : cases) {
    if (const auto instant = exactly(c.ns)) {
      EXPECT_EQ(time_text::epoch_milliseconds(*instant), c.ms) << c.ns;
    }
  }
}

TEST(TimeText, PrintedInstantsReadBackToTheirMilliseconds) {
  // The list includes a negative instant with a stray ns, and one 1 ns before a whole day,
  // 951,782,400 s. On either of these, a reader that truncated toward zero or rounded would
  // disagree with epoch_milliseconds.
  const std::int64_t instants[] = {0, 1'709'287'200'123'456'789, -14'182'940'000'000'001, 951'782'399'999'999'999};
  for (std::int64_t ns : instants) {
    const auto instant = at(ns);
    EXPECT_EQ(time_text::milliseconds(time_text::utc(instant)), time_text::epoch_milliseconds(instant)) << ns;
  }
  const auto now = system_clock::now();
  EXPECT_EQ(time_text::milliseconds(time_text::utc(now)), time_text::epoch_milliseconds(now));
}

}  // namespace
