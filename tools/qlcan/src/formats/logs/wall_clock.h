// Wall-clock times as the vendor log formats store them: a civil date and time of the recording
// machine, without a zone. They are read and written as this machine's local time (as can-utils
// and python-can 4.1 do); run with TZ=UTC for results that do not depend on the machine.
#pragma once

#include <cstdint>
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
// (years 1601 to 9999) or fields out of range.
std::optional<int64_t> LocalToUnixNs(const CivilTime& time);

// Nanoseconds since the Unix epoch to local civil time (the weekday filled in).
CivilTime UnixNsToLocal(int64_t ns);

// The same without a zone: civil time read as UTC, and back.
CivilTime UnixNsToUtc(int64_t ns);
int64_t UtcToUnixNs(const CivilTime& time);

// Rounds down to a multiple of `unit` (also below zero).
inline int64_t FloorTo(int64_t value, int64_t unit) {
  int64_t q = value / unit;
  if (value % unit < 0) --q;
  return q * unit;
}

}  // namespace qlcli::logs
