/*
 * Turns instants into calendar dates and RFC 3339 text and back, and does arithmetic on them. A
 * time is held as UTC seconds since 1970, nanoseconds from 0 to 999999999 that count forward even
 * before 1970, and an offset that matters just when fields or text are worked out. Parsing reads
 * the digits and leaves range checks to Date, which subtracts the offset to reach UTC; formatting
 * adds it again and splits the local seconds into day and time of day. The calendar functions at
 * the top deal in whole day numbers.
 */
#include "base/time.h"

#include <charconv>
#include <cstring>

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace base {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Rounds down where C++ division rounds towards zero, so moments before 1970 land in the right
// day: for -1 second, FloorDiv by 86400 gives day -1 and FloorMod gives 86399, which is 23:59:59
// on 1969-12-31.
constexpr int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
constexpr int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// Proleptic Gregorian calendar; day 0 is 1970-01-01.
constexpr int64_t DaysFromCivil(int64_t y, int m, int d) {
  // The year is counted from March, which puts the leap day last; January and February belong to
  // the year before.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // The fraction gives the days before a month counted from March: April is 1, (153 + 2) / 5 = 31,
  // and May is 2, 308 / 5 = 61.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year cycle has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

constexpr Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections take out leap days before dividing by 365. The last one matters on the final
  // day of a cycle: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

// The same for the days of years 0 to 9999 (all that RFC 3339 text carries), in 32-bit arithmetic with no
// division by a variable and a shorter chain of products: the calendar of Neri and Schneider, over day numbers
// moved forward by whole 400-year cycles so that they stay positive. Checked against CivilFromDays for every
// day of the range.
constexpr int64_t kFirstFastDay = DaysFromCivil(0, 1, 1);
constexpr int64_t kLastFastDay = DaysFromCivil(9999, 12, 31);

// Right only for kFirstFastDay to kLastFastDay; callers check first. Day -719528 (0000-01-01)
// would still be -60 after adding 719468 alone, hence the added cycles, whose years come off again
// below.
constexpr Civil FastCivilFromDays(int64_t z) {
  constexpr uint32_t kCycles = 82;
  constexpr uint32_t kMoved = 719468 + 146097 * kCycles;
  const uint32_t n1 = 4 * (static_cast<uint32_t>(z + kMoved)) + 3;
  const uint32_t century = n1 / 146097;
  const uint32_t day_of_century = n1 % 146097 / 4;
  // 2939745 is 2^32 / 1461 rounded up, and 1461 days make four years, so the high half is the year
  // and the low half holds the day within it. Day 365 gives 1463 * 2939745: high half 1, low half
  // 5879639, which becomes day 0 of year 1.
  const uint64_t p2 = uint64_t{2939745} * (4 * day_of_century + 3);
  const uint32_t year_of_century = static_cast<uint32_t>(p2 >> 32);
  const uint32_t day_of_year = static_cast<uint32_t>(p2) / 2939745 / 4;  // from March 1st
  // The month lands in the upper 16 bits and the day in the lower ones. Day 306 gives 853059,
  // which is month 13 and remainder 1091, so January 1st of the next year.
  const uint32_t n3 = 2141 * day_of_year + 197913;
  const bool next_year = day_of_year >= 306;  // January and February
  const int64_t year = static_cast<int64_t>(100 * century + year_of_century) - 400 * kCycles + next_year;
  const uint32_t month = n3 >> 16;
  return {year, static_cast<int>(next_year ? month - 12 : month), static_cast<int>((n3 & 0xFFFF) / 2141 + 1)};
}

// Checked while compiling, so a mistyped constant that moves an end of the range or the leap day
// stops the build.
static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(FastCivilFromDays(kFirstFastDay).year == 0 && FastCivilFromDays(kFirstFastDay).day == 1);
static_assert(FastCivilFromDays(kLastFastDay).year == 9999 && FastCivilFromDays(kLastFastDay).month == 12 &&
              FastCivilFromDays(kLastFastDay).day == 31);
static_assert(FastCivilFromDays(DaysFromCivil(2000, 2, 29)).month == 2 &&
              FastCivilFromDays(DaysFromCivil(2000, 2, 29)).day == 29);
static_assert(DaysFromCivil(1, 1, 1) * kSecondsPerDay == -62135596800);
static_assert(CivilFromDays(DaysFromCivil(9999, 12, 31)).day == 31);

constexpr bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, as it indexes the table; Date tests it before calling.
constexpr int DaysIn(int64_t year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

Civil CivilOf(int64_t sec, int32_t offset) { return CivilFromDays(FloorDiv(sec + offset, kSecondsPerDay)); }

// Reads exactly n decimal digits at text[pos...].
bool Digits(std::string_view text, size_t pos, size_t n, int& out) {
  if (pos + n > text.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  // Written only on success, so a failed read leaves the caller's value alone.
  out = v;
  return true;
}

}  // namespace

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Unix(ts.tv_sec, ts.tv_nsec);
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  Time t;
  // nsec may be negative or exceed a second; the whole seconds carry over. Unix(0, -1) becomes
  // second -1 and nanosecond 999999999.
  t.sec_ = sec + FloorDiv(nsec, kNanosPerSecond);
  t.nsec_ = static_cast<int32_t>(FloorMod(nsec, kNanosPerSecond));
  t.offset_ = 0;
  return t;
}

Result<Time> Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec, int offset_seconds) {
  // Names the first field found out of range. The month is tested before the day because DaysIn
  // needs a valid one.
  const char* bad = nullptr;
  if (month < 1 || month > 12) {
    bad = "month";
  } else if (day < 1 || day > DaysIn(year, month)) {
    bad = "day";
  } else if (hour < 0 || hour > 23) {
    bad = "hour";
  } else if (min < 0 || min > 59) {
    bad = "minute";
  } else if (sec < 0 || sec > 59) {
    bad = "second";
  } else if (nsec < 0 || nsec >= kNanosPerSecond) {
    bad = "nanosecond";
  } else if (offset_seconds <= -kSecondsPerDay || offset_seconds >= kSecondsPerDay) {
    bad = "time zone offset";
  }
  if (bad != nullptr) return Fail(Error::New(fmt::format("time: {} out of range", bad)));
  Time t;
  // The fields are local time: 01:00 on 1970-01-01 at offset 7200 is 3600 - 7200 = -3600.
  t.sec_ = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + min * 60 + sec - offset_seconds;
  t.nsec_ = nsec;
  t.offset_ = offset_seconds;
  return t;
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Fail(Error::New(fmt::format("parsing time {}: {}", Quote(text), why)));
  };
  int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0;
  // The length test comes before the separators are indexed directly.
  if (!Digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !Digits(text, 5, 2, month) ||
      text[7] != '-' || !Digits(text, 8, 2, day) || text[10] != 'T' || !Digits(text, 11, 2, hour) ||
      text[13] != ':' || !Digits(text, 14, 2, min) || text[16] != ':' || !Digits(text, 17, 2, sec)) {
    return fail("not in the form YYYY-MM-DDTHH:MM:SS");
  }
  size_t pos = 19;
  int nsec = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (++digits > 9) return fail("more than nine fraction digits");
      nsec = nsec * 10 + (text[pos] - '0');
      ++pos;
    }
    if (digits == 0) return fail("no digits after the decimal point");
    // Scales the fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight times,
    // giving 500000000.
    for (size_t i = digits; i < 9; ++i) nsec *= 10;
  }
  int offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, om)) {
      return fail("bad time zone offset");
    }
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail("missing time zone");
  }
  if (pos != text.size()) return fail("extra text after the time zone");
  // Refuses what has the right shape but is no date or time, such as February 30th or second 60.
  Result<Time> t = Date(year, month, day, hour, min, sec, nsec, offset);
  if (!t) return fail(t.error().Text());
  return t;
}

Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  // The instant stays the same; only the local fields and text change.
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Add(Duration d) const {
  const int64_t ns = d.count();
  Time t = *this;
  t.sec_ += ns / kNanosPerSecond;
  // The remainder has the sign of d, so n may be negative or above a second; the floor functions
  // bring it back into range.
  int64_t n = t.nsec_ + ns % kNanosPerSecond;
  t.sec_ += FloorDiv(n, kNanosPerSecond);
  t.nsec_ = static_cast<int32_t>(FloorMod(n, kNanosPerSecond));
  return t;
}

Duration Time::Sub(Time other) const {
  // Worked out in 128 bits, because int64 nanoseconds span only about 292 years either way; beyond
  // that the result is clamped.
  const __int128 d = static_cast<__int128>(sec_ - other.sec_) * kNanosPerSecond + (nsec_ - other.nsec_);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (d > kMax) return Duration(kMax);
  if (d < kMin) return Duration(kMin);
  return Duration(static_cast<int64_t>(d));
}

int Time::Year() const { return static_cast<int>(CivilOf(sec_, offset_).year); }
int Time::Month() const { return CivilOf(sec_, offset_).month; }
int Time::Day() const { return CivilOf(sec_, offset_).day; }

namespace {

// Two digits, or as many as v needs when it has more.
char* Digits2(char* p, int64_t v) {
  if (v >= 100) return std::to_chars(p, p + 24, v).ptr;
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// The two digits of v, 0 to 99.
void Pair(char* p, uint32_t v) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  std::memcpy(p, kPairs + 2 * v, 2);
}

}  // namespace

// Returns the length and writes no terminating zero; buf must have room for the longest text.
size_t Time::FormatRFC3339Nano(char* buf) const {
  const int64_t local = sec_ + offset_;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const Civil c = days >= kFirstFastDay && days <= kLastFastDay ? FastCivilFromDays(days) : CivilFromDays(days);
  const int64_t s = FloorMod(local, kSecondsPerDay);
  char* p = buf;
  int64_t year = c.year;
  if (year < 0) {
    *p++ = '-';
    year = -year;
  }
  if (year < 10000) {
    p[0] = static_cast<char>('0' + year / 1000);
    p[1] = static_cast<char>('0' + year / 100 % 10);
    p[2] = static_cast<char>('0' + year / 10 % 10);
    p[3] = static_cast<char>('0' + year % 10);
    p += 4;
  } else {
    p = std::to_chars(p, p + 24, year).ptr;
  }
  *p++ = '-';
  p = Digits2(p, c.month);
  *p++ = '-';
  p = Digits2(p, c.day);
  *p++ = 'T';
  p = Digits2(p, s / 3600);
  *p++ = ':';
  p = Digits2(p, s / 60 % 60);
  *p++ = ':';
  p = Digits2(p, s % 60);
  // A zero fraction is left out altogether, which also guarantees that the loop trimming zeros
  // below meets another digit. 120000000 is written as ".12".
  if (nsec_ != 0) {
    // Nine digits from two halves worked out side by side rather than one digit after another.
    char frac[9];
    const uint32_t v = static_cast<uint32_t>(nsec_);
    const uint32_t first = v / 100000;  // digits 1 to 4
    const uint32_t rest = v % 100000;   // digits 5 to 9
    Pair(frac, first / 100);
    Pair(frac + 2, first % 100);
    frac[4] = static_cast<char>('0' + rest / 10000);
    Pair(frac + 5, rest % 10000 / 100);
    Pair(frac + 7, rest % 100);
    int n = 9;
    while (frac[n - 1] == '0') --n;
    *p++ = '.';
    std::memcpy(p, frac, static_cast<size_t>(n));
    p += n;
  }
  if (offset_ == 0) {
    *p++ = 'Z';
  } else {
    // The sign is written apart, since dividing a negative offset would spoil the digits: -19800
    // becomes "-05:30".
    const int32_t abs = offset_ < 0 ? -offset_ : offset_;
    *p++ = offset_ < 0 ? '-' : '+';
    p = Digits2(p, abs / 3600);
    *p++ = ':';
    p = Digits2(p, abs / 60 % 60);
  }
  return static_cast<size_t>(p - buf);
}

std::string Time::RFC3339Nano() const {
  char buf[kRFC3339NanoMax];
  return std::string(buf, FormatRFC3339Nano(buf));
}

// Rounds down to the earlier millisecond, before 1970 too, as the nanoseconds count forward.
int64_t Millis(Time t) { return t.Unix() * 1000 + t.Nanosecond() / 1'000'000; }

Time TimeFromMillis(int64_t ms) { return Time::Unix(FloorDiv(ms, 1000), FloorMod(ms, 1000) * 1'000'000); }

// An absent time stays absent rather than becoming 0, which is a real instant in 1970.
std::optional<int64_t> NullMillis(const std::optional<Time>& t) {
  if (!t) return std::nullopt;
  return Millis(*t);
}

std::optional<Time> TimePtrFromMillis(std::optional<int64_t> ms) {
  if (!ms) return std::nullopt;
  return TimeFromMillis(*ms);
}

}  // namespace base
