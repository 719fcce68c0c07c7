// Points in time: seconds, nanoseconds and a UTC offset, able to hold year 1 to 9999 and the zero time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

// A value type. The instant is Unix seconds + nanoseconds (always 0..999'999'999); the offset only changes how the
// time is written and read as a calendar date. Default-constructed it is the zero time, 0001-01-01T00:00:00Z,
// which is not the Unix epoch.
class Time {
 public:
  constexpr Time() = default;

  // The wall clock in UTC at full resolution.
  static Time Now();
  // A UTC time from Unix seconds and nanoseconds; nanoseconds outside 0..999'999'999 carry into the seconds.
  static Time Unix(int64_t sec, int64_t nsec = 0);
  // A calendar time in the given offset; fields out of range (month 13, 31 April, second 60, ...) are an error.
  static Result<Time> Date(int year, int month, int day, int hour, int min, int sec, int nsec, int offset_seconds = 0);
  // "YYYY-MM-DDTHH:MM:SS[.F]Z" or with "±hh:mm"; F has 1 to 9 digits. The offset is kept.
  static Result<Time> ParseRFC3339(std::string_view text);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int32_t OffsetSeconds() const { return offset_; }

  Time UTC() const { return In(0); }
  Time In(int32_t offset_seconds) const;

  // Saturating like the instants they come from: Sub clamps to the range of Duration.
  Time Add(Duration d) const;
  Duration Sub(Time other) const;

  // Instants only; the offsets may differ.
  bool Equal(Time o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool Before(Time o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(Time o) const { return o.Before(*this); }
  // Instant and offset.
  friend bool operator==(const Time&, const Time&) = default;

  // Calendar fields in the time's own offset.
  int Year() const;
  int Month() const;
  int Day() const;

  // RFC 3339 with the fraction trimmed (no point on a whole second), "Z" for offset 0, otherwise ±hh:mm.
  // Years outside 0..9999 are written with as many digits as they need (and a sign when negative).
  std::string RFC3339Nano() const;
  // The same text written into buf, which holds at least kRFC3339NanoMax characters; returns its length.
  static constexpr size_t kRFC3339NanoMax = 64;
  size_t FormatRFC3339Nano(char* buf) const;

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Unix milliseconds, rounded toward minus infinity: half a second before the epoch is -500.
int64_t Millis(Time t);
// A UTC time from Unix milliseconds.
Time TimeFromMillis(int64_t ms);
std::optional<int64_t> NullMillis(const std::optional<Time>& t);
std::optional<Time> TimePtrFromMillis(std::optional<int64_t> ms);

}  // namespace base
