// Wall-clock times as the vendor log formats store them: a civil date and time of the recording
// machine, without a zone. They are read and written as this machine's local time (as can-utils
// and python-can 4.1 do); run with TZ=UTC for results that do not depend on the machine.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace qlcli::logs {

inline constexpr int64_t kNsPerSecond = 1000000000;
inline constexpr int64_t kNsPerMs = 1000000;

struct CivilTime {
  int year = 1970;
  int month = 1;    // 1..12
  int day = 1;      // 1..31
  int weekday = 4;  // 0 = Sunday
  int hour = 0;
  int minute = 0;
  int second = 0;
  int64_t nanos = 0;  // 0..999999999
};

// Local civil time to nanoseconds since the Unix epoch; nothing for a date out of range
// (years 1678 to 2261, what nanoseconds in 64 bits hold) or fields out of range.
std::optional<int64_t> LocalToUnixNs(const CivilTime& time);

// Nanoseconds since the Unix epoch to local civil time (the weekday filled in).
CivilTime UnixNsToLocal(int64_t ns);

// The same without a zone: civil time read as UTC, and back.
CivilTime UnixNsToUtc(int64_t ns);
int64_t UtcToUnixNs(const CivilTime& time);

// a + b, held at the ends of the range instead of overflowing.
inline int64_t AddTime(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

// a - b, held at the ends of the range likewise.
inline int64_t SubTime(int64_t a, int64_t b) {
  int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return difference;
}

// Rounds down to a multiple of `unit` (also below zero).
inline int64_t FloorTo(int64_t value, int64_t unit) {
  int64_t q = value / unit;
  if (value % unit < 0 && q > std::numeric_limits<int64_t>::min() / unit) --q;
  return q * unit;
}

}  // namespace qlcli::logs
