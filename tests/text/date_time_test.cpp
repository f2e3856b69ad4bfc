/*
 * Tests the conversion between calendar parts and a day count from 1899-12-30 that carries the
 * time of day as a fraction. It also covers the inverse conversion to the millisecond, conversion
 * to and from Unix seconds, and the local time of a moment under a time zone set for the test's
 * scope.
 */
#include "text/date_time.h"
#include "common/test_common.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>

using namespace zuzudid::text;

TEST(DateTime, DaysSince18991230WithTheTimeAsFraction) {
  EXPECT_EQ(encodeDateTime({1899, 12, 30}), 0.0);
  // 2000-01-01 is day 36526, and 18 hours add 18 / 24 = 0.75.
  EXPECT_EQ(encodeDateTime({2000, 1, 1}), 36526.0);
  EXPECT_EQ(encodeDateTime({2000, 1, 1, 18}), 36526.75);
  // Before the epoch the fraction still counts forward from midnight.
  EXPECT_EQ(encodeDateTime({1899, 12, 29, 6}), -1.25);
  // Each of these gives an empty result: a day not in the calendar, a year outside 1 to 9999,
  // month 13, hour 24, second 60 or millisecond 1000.
  for (const DateTimeParts& bad :
       {DateTimeParts{2000, 2, 30}, DateTimeParts{1900, 2, 29}, DateTimeParts{0, 1, 1}, DateTimeParts{10000, 1, 1},
        DateTimeParts{2000, 13, 1}, DateTimeParts{2000, 1, 1, 24}, DateTimeParts{2000, 1, 1, 0, 0, 60},
        DateTimeParts{2000, 1, 1, 0, 0, 0, 1000}})
    EXPECT_FALSE(encodeDateTime(bad)) << bad.year << "-" << bad.month << "-" << bad.day;
}

TEST(DateTime, DecodeGivesThePartsBackToTheMillisecond) {
  for (const DateTimeParts& p : {DateTimeParts{2024, 2, 29, 23, 59, 59, 999}, DateTimeParts{1899, 12, 29, 6},
                                 DateTimeParts{1, 1, 1}, DateTimeParts{9999, 12, 31, 12, 30, 15, 250}}) {
    const DateTimeParts q = decodeDateTime(*encodeDateTime(p));
    EXPECT_EQ(std::tie(q.year, q.month, q.day, q.hour, q.minute, q.second, q.millisecond),
              std::tie(p.year, p.month, p.day, p.hour, p.minute, p.second, p.millisecond))
        << p.year << "-" << p.month << "-" << p.day;
  }
  // Half a millisecond before midnight rounds into the next day.
  const DateTimeParts next = decodeDateTime(36526.0 - 0.4 / 86400000.0);
  EXPECT_EQ(std::tie(next.year, next.month, next.day, next.hour), std::make_tuple(2000, 1, 1, 0));
}

TEST(DateTime, UnixTimeBothWays) {
  // Day 25569 is 1970-01-01, where Unix time counts from.
  EXPECT_EQ(fromUnixTime(0), 25569.0);
  EXPECT_EQ(toUnixTime(*encodeDateTime({2021, 1, 1})), 1609459200);
  EXPECT_EQ(toUnixTime(fromUnixTime(1700000000)), 1700000000);
}

TEST(DateTime, LocalTimeOfAMoment) {
  // 2021-01-01 00:00:00 UTC seen from Sao Paulo (UTC-3, no daylight saving then).
  const zuzudid::testcommon::ScopedTimeZone zone("America/Sao_Paulo");
  // 1609459200 seconds is 2021-01-01 00:00 UTC, which is three hours earlier on the local clock
  // there.
  EXPECT_DOUBLE_EQ(localDateTime(1609459200), *encodeDateTime({2020, 12, 31, 21}));
  EXPECT_DOUBLE_EQ(localDateTime(1609459200, 500), *encodeDateTime({2020, 12, 31, 21, 0, 0, 500}));
}
