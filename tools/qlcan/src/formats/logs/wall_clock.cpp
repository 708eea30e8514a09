/*
 * Converts between nanosecond counts and civil date and time, in UTC and in this machine's zone.
 * The UTC side is integer arithmetic on days, in DaysFromCivil and its inverse inside UnixNsToUtc;
 * the local side asks the C library for the zone and falls back to UTC where the library gives no
 * answer. Counts are rounded down, not towards zero, so times before 1970 get fields in their
 * normal ranges too.
 */
#include "wall_clock.h"

#include <ctime>

namespace qlcli::logs {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // The year is counted from March, so the leap day comes last and month lengths follow one
  // formula. 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and doe 135080; 584388 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<int64_t> LocalToUnixNs(const CivilTime& time) {
  if (time.year < 1678 || time.year > 2261 || time.month < 1 || time.month > 12 || time.day < 1 ||
      time.day > 31 || time.hour < 0 || time.hour > 23 || time.minute < 0 || time.minute > 59 ||
      time.second < 0 || time.second > 60 || time.nanos < 0 || time.nanos >= kNsPerSecond) {
    return std::nullopt;
  }
  // The zone's offset at that moment, from the C library; the date arithmetic is our own, so
  // that years the C library cannot represent still work (taken as UTC then).
  int64_t utcSeconds = DaysFromCivil(time.year, time.month, time.day) * 86400 + time.hour * 3600 +
                       time.minute * 60 + time.second;
  std::tm local{};
  local.tm_year = time.year - 1900;
  local.tm_mon = time.month - 1;
  local.tm_mday = time.day;
  local.tm_hour = time.hour;
  local.tm_min = time.minute;
  local.tm_sec = time.second;
  // Lets the C library decide whether summer time applies on that date.
  local.tm_isdst = -1;
  std::time_t made = std::mktime(&local);
  int64_t seconds = utcSeconds;
  if (made != static_cast<std::time_t>(-1)) seconds = static_cast<int64_t>(made);
  return seconds * kNsPerSecond + time.nanos;
}

CivilTime UnixNsToLocal(int64_t ns) {
  int64_t seconds = FloorTo(ns, kNsPerSecond) / kNsPerSecond;
  CivilTime civil;
  civil.nanos = ns - seconds * kNsPerSecond;
  std::time_t t = static_cast<std::time_t>(seconds);
  // localtime returns a shared buffer that a later call may overwrite, so its fields are copied
  // out at once.
  std::tm* local = std::localtime(&t);
  if (local != nullptr) {
    civil.year = local->tm_year + 1900;
    civil.month = local->tm_mon + 1;
    civil.day = local->tm_mday;
    civil.weekday = local->tm_wday;
    civil.hour = local->tm_hour;
    civil.minute = local->tm_min;
    civil.second = local->tm_sec;
    return civil;
  }
  return UnixNsToUtc(ns);
}

CivilTime UnixNsToUtc(int64_t ns) {
  int64_t seconds = FloorTo(ns, kNsPerSecond) / kNsPerSecond;
  CivilTime civil;
  civil.nanos = ns - seconds * kNsPerSecond;
  int64_t days = FloorTo(seconds, 86400) / 86400;
  int64_t rest = seconds - days * 86400;
  // Day 0 was a Thursday, 4; adding 11 instead of 4 keeps the sum positive before 1970: day -1
  // gives 10 % 7 = 3, Wednesday.
  civil.weekday = static_cast<int>(((days % 7) + 11) % 7);
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  civil.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  civil.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  civil.year = static_cast<int>(yoe + era * 400 + (civil.month <= 2));
  civil.hour = static_cast<int>(rest / 3600);
  civil.minute = static_cast<int>(rest / 60 % 60);
  civil.second = static_cast<int>(rest % 60);
  return civil;
}

// Does no range check: the caller keeps the date within what 64-bit nanoseconds hold.
int64_t UtcToUnixNs(const CivilTime& time) {
  return (DaysFromCivil(time.year, time.month, time.day) * 86400 + time.hour * 3600 +
          time.minute * 60 + time.second) *
             kNsPerSecond +
         time.nanos;
}

}  // namespace qlcli::logs
