#include "base/json/writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include "base/json/compact_first.h"
#include "base/json/utf8.h"

namespace base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr size_t kMaxDepth = 10000;

void AppendU00(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0x0f];
}

// Appends the characters of a string body from s[i] on: one character, escaped canonically. Returns the index
// after it. Escape sequences are not interpreted here.
size_t AppendCanonicalChar(std::string& out, std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&': AppendU00(out, c); break;
      default:
        if (c < 0x20) {
          AppendU00(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    return i + 1;
  }
  const size_t n = detail::Utf8SequenceLength(s, i);
  if (n == 0) {
    out += "\\ufffd";
    return i + 1;
  }
  if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    const unsigned char last = static_cast<unsigned char>(s[i + 2]);
    if (last == 0xA8 || last == 0xA9) {
      out += last == 0xA8 ? "\\u2028" : "\\u2029";
      return i + 3;
    }
  }
  out.append(s.substr(i, n));
  return i + n;
}

// Printable ASCII that a JSON string carries as it is; everything else goes through AppendCanonicalChar.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

// The length of the valid UTF-8 sequence at p (its first byte is 0x80 or above) that is copied as it is, or 0 for
// bytes that are not one and for U+2028 and U+2029. The common two- and three-byte forms are decided here.
inline size_t VerbatimSequence(std::string_view s, const char* p) {
  const char* const end = s.data() + s.size();
  const unsigned char c = static_cast<unsigned char>(*p);
  auto cont = [&](int k) { return end - p > k && (static_cast<unsigned char>(p[k]) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE1 && c <= 0xEC && c != 0xE2) return cont(1) && cont(2) ? 3 : 0;
  const size_t n = detail::Utf8SequenceLength(s, static_cast<size_t>(p - s.data()));
  if (n == 3 && c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
      (static_cast<unsigned char>(p[2]) == 0xA8 || static_cast<unsigned char>(p[2]) == 0xA9)) {
    return 0;
  }
  return n;
}

// Up to sixteen bytes of a string, classified: bit k of a mask stands for the byte k places after the block's start.
struct Block {
  unsigned stop = 0;  // ASCII that ends a plain run: below 0x20, or one of " \ < > &
  unsigned high = 0;  // 0x80 and above
  unsigned size = 0;  // bytes of the string the block covers, 1 to 16
};

// The scan's helpers are forced inline: called out of line, their small results go through the stack and the
// reload stalls on the store (a fifth of the time of a 1 KiB record).
#if defined(__SSE2__)
// Both masks of the sixteen bytes at q (every x86-64 has the instructions).
[[gnu::always_inline]] inline void Classify(__m128i b, unsigned& stop, unsigned& high) {
  // Bytes 0x80 and above read as negative, so the signed compare below 0x20 catches them too; the sign mask tells
  // them apart from the control characters.
  __m128i special = _mm_cmplt_epi8(b, _mm_set1_epi8(0x20));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(b, _mm_set1_epi8('"')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(b, _mm_set1_epi8('\\')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(b, _mm_set1_epi8('<')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(b, _mm_set1_epi8('>')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(b, _mm_set1_epi8('&')));
  high = static_cast<unsigned>(_mm_movemask_epi8(b));
  stop = static_cast<unsigned>(_mm_movemask_epi8(special)) & ~high;
}

[[gnu::always_inline]] inline void Classify(const char* q, unsigned& stop, unsigned& high) {
  Classify(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), stop, high);
}

// Both masks of the bytes of two words, lo's eight first; built in a register, not read back from memory.
[[gnu::always_inline]] inline void ClassifyWords(uint64_t lo, uint64_t hi, unsigned& stop, unsigned& high) {
  Classify(_mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo)), stop, high);
}
#else
[[gnu::always_inline]] inline void Classify(const char* q, unsigned& stop, unsigned& high) {
  stop = high = 0;
  for (unsigned k = 0; k < 16; ++k) {
    const unsigned char c = static_cast<unsigned char>(q[k]);
    if (c >= 0x80) {
      high |= 1u << k;
    } else if (!kPlain[c]) {
      stop |= 1u << k;
    }
  }
}

inline void ClassifyWords(uint64_t lo, uint64_t hi, unsigned& stop, unsigned& high) {
  char q[16];
  std::memcpy(q, &lo, 8);
  std::memcpy(q + 8, &hi, 8);
  Classify(q, stop, high);
}
#endif

// The block at p, which lies inside s. Near the end of s the sixteen bytes read end where s ends (the bytes before
// p belong to s as well) and the masks are shifted to start at p. Nothing outside s is ever read.
[[gnu::always_inline]] inline Block LoadBlock(std::string_view s, const char* p) {
  const char* const end = s.data() + s.size();
  Block b;
  const size_t left = static_cast<size_t>(end - p);
  if (left >= 16) {
    Classify(p, b.stop, b.high);
    b.size = 16;
  } else if (s.size() >= 16) {
    const unsigned before = static_cast<unsigned>(16 - left);
    Classify(end - 16, b.stop, b.high);
    b.stop >>= before;
    b.high >>= before;
    b.size = static_cast<unsigned>(left);
  } else {
    // A string shorter than a block (most keys and names): copied out to the stack and loaded whole, its bytes
    // would be read back across several stores, which stalls. From 4 bytes on, its first and last 8 (or 4) bytes
    // are read as two words that overlap, classified together and their masks merged; below 4, byte by byte.
    b.size = static_cast<unsigned>(left);
    const unsigned half = left >= 8 ? 8 : 4;
    if (left < 4) {
      for (unsigned k = 0; k < left; ++k) {
        const unsigned char c = static_cast<unsigned char>(p[k]);
        b.high |= static_cast<unsigned>(c >> 7) << k;
        b.stop |= static_cast<unsigned>(c < 0x80 && !kPlain[c]) << k;
      }
      return b;
    }
    uint64_t first = 0, last = 0;
    std::memcpy(&first, p, half);
    std::memcpy(&last, end - half, half);
    unsigned stop = 0, high = 0;
    ClassifyWords(half == 8 ? first : first | last << 32, half == 8 ? last : 0, stop, high);
    const unsigned low_bits = (1u << half) - 1;
    const unsigned shift = static_cast<unsigned>(left) - half;
    b.stop = (stop & low_bits) | ((stop >> half) & low_bits) << shift;
    b.high = (high & low_bits) | ((high >> half) & low_bits) << shift;
  }
  return b;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the well-formed escape sequence at p (a backslash), or 0 when it is not one.
inline size_t EscapeSequence(std::string_view s, const char* p) {
  const size_t left = static_cast<size_t>(s.data() + s.size() - p);
  if (left < 2) return 0;
  switch (p[1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return 2;
    case 'u': return left >= 6 && IsHex(p[2]) && IsHex(p[3]) && IsHex(p[4]) && IsHex(p[5]) ? 6 : 0;
    default: return 0;
  }
}

// The length of the run starting at s[i] whose bytes are kept as they are: plain ASCII and valid UTF-8 sequences
// other than U+2028 and U+2029, and with kEscapes also well-formed escape sequences. Sixteen bytes are tested at a
// time, and the sequences inside a block are stepped over without testing the block again, so a text with an
// accent or an escape every few words is still scanned a block at a time.
template <bool kEscapes>
size_t KeptRun(std::string_view s, size_t i) {
  const char* const begin = s.data() + i;
  const char* const end = s.data() + s.size();
  const char* p = begin;
  while (p < end) {
    const Block b = LoadBlock(s, p);
    unsigned marks = b.stop | b.high;
    unsigned done = 0;  // bytes from p on known to be kept; a sequence may end past the block
    while ((marks &= ~((1u << done) - 1)) != 0) {
      const unsigned at = static_cast<unsigned>(std::countr_zero(marks));
      const char* const q = p + at;
      size_t n = 0;
      if ((b.high >> at & 1) != 0) {
        n = VerbatimSequence(s, q);
      } else if (kEscapes && *q == '\\') {
        n = EscapeSequence(s, q);
      }
      if (n == 0) return static_cast<size_t>(q - begin);
      done = at + static_cast<unsigned>(n);
    }
    p += std::max(done, b.size);
  }
  return static_cast<size_t>(p - begin);
}

// The run copied as it is into a quoted string.
size_t PlainRun(std::string_view s, size_t i) { return KeptRun<false>(s, i); }

std::string CharForError(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: return fmt::format("'\\x{:02x}'", c);
  }
}

// Validating compactor over the whole text; iterative, so deep nesting costs heap, not stack. Bytes that stay as
// they are (almost all of a text that is already compact) are not appended one by one: they are copied in runs,
// up to each place where the output differs from the input (white space left out, a character escaped).
class Compactor {
 public:
  // first_only: stops at the end of the first value, leaving whatever follows unread.
  Compactor(std::string_view in, std::string& out, bool first_only = false)
      : in_(in), out_(out), first_only_(first_only) {}

  // Where the input was left: its end, or the end of the first value.
  size_t Position() const { return i_; }

  Status Run() {
    enum class State { kValue, kKey, kAfterValue };
    State state = State::kValue;
    std::string stack;  // the open '{' and '[': a string, so that usual depths need no allocation
    for (;;) {
      if (first_only_ && state == State::kAfterValue && stack.empty()) {
        Flush();
        return Ok();
      }
      SkipSpace();
      if (i_ == in_.size()) {
        if (state == State::kAfterValue && stack.empty()) {
          Flush();
          return Ok();
        }
        return EndError();
      }
      const char c = in_[i_];
      switch (state) {
        case State::kValue:
          if (c == '{' || c == '[') {
            if (stack.size() >= kMaxDepth) return Fail(Error::New("json: exceeded max depth"));
            const char close = c == '{' ? '}' : ']';
            ++i_;
            SkipSpace();
            if (i_ < in_.size() && in_[i_] == close) {
              ++i_;
              state = State::kAfterValue;
            } else {
              stack.push_back(c);
              state = c == '{' ? State::kKey : State::kValue;
            }
            break;
          }
          if (Status s = ScalarValue(c); !s) return s;
          state = State::kAfterValue;
          break;
        case State::kKey:
          if (c != '"') return CharError(c, "looking for beginning of object key string");
          if (Status s = String(); !s) return s;
          SkipSpace();
          if (i_ == in_.size()) return EndError();
          if (in_[i_] != ':') return CharError(in_[i_], "after object key");
          ++i_;
          state = State::kValue;
          break;
        case State::kAfterValue:
          if (stack.empty()) return CharError(c, "after top-level value");
          if (c == ',') {
            ++i_;
            state = stack.back() == '{' ? State::kKey : State::kValue;
          } else if ((c == '}' && stack.back() == '{') || (c == ']' && stack.back() == '[')) {
            ++i_;
            stack.pop_back();
          } else {
            return CharError(c, stack.back() == '{' ? "after object key:value pair" : "after array element");
          }
          break;
      }
    }
  }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // Copies the input bytes kept since the last difference.
  void Flush() {
    out_.append(in_.data() + kept_from_, i_ - kept_from_);
    kept_from_ = i_;
  }

  void SkipSpace() {
    if (i_ == in_.size() || !IsSpace(in_[i_])) return;
    Flush();
    while (i_ < in_.size() && IsSpace(in_[i_])) ++i_;
    kept_from_ = i_;
  }

  static std::unexpected<Error> EndError() { return Fail(Error::New("unexpected end of JSON input")); }
  static std::unexpected<Error> CharError(char c, std::string_view where) {
    return Fail(Error::New(fmt::format("invalid character {} {}", CharForError(static_cast<unsigned char>(c)), where)));
  }

  Status ScalarValue(char c) {
    if (c == '"') return String();
    if (c == '-' || IsDigit(c)) return Number();
    if (c == 't') return Literal("true");
    if (c == 'f') return Literal("false");
    if (c == 'n') return Literal("null");
    return CharError(c, "looking for beginning of value");
  }

  Status Literal(std::string_view word) {
    if (in_.substr(i_, word.size()) == word) {
      i_ += word.size();
      return Ok();
    }
    for (size_t k = 0; k < word.size(); ++k, ++i_) {
      if (i_ == in_.size()) return EndError();
      if (in_[i_] != word[k]) {
        return CharError(in_[i_], fmt::format("in literal {} (expecting {})", word,
                                              CharForError(static_cast<unsigned char>(word[k]))));
      }
    }
    return Ok();
  }

  // Kept exactly as written.
  Status Number() {
    auto digits = [&]() -> Status {
      if (i_ == in_.size()) return EndError();
      if (!IsDigit(in_[i_])) return CharError(in_[i_], "in numeric literal");
      while (i_ < in_.size() && IsDigit(in_[i_])) ++i_;
      return Ok();
    };
    if (in_[i_] == '-') ++i_;
    if (i_ < in_.size() && in_[i_] == '0') {
      ++i_;
    } else if (Status s = digits(); !s) {
      return s;
    }
    if (i_ < in_.size() && in_[i_] == '.') {
      ++i_;
      if (Status s = digits(); !s) return s;
    }
    if (i_ < in_.size() && (in_[i_] == 'e' || in_[i_] == 'E')) {
      ++i_;
      if (i_ < in_.size() && (in_[i_] == '+' || in_[i_] == '-')) ++i_;
      if (Status s = digits(); !s) return s;
    }
    return Ok();
  }

  // Escape sequences stay as written; literal characters get the canonical escaping.
  Status String() {
    ++i_;
    for (;;) {
      i_ += KeptRun<true>(in_, i_);
      if (i_ == in_.size()) return EndError();
      const unsigned char c = static_cast<unsigned char>(in_[i_]);
      if (c == '"') {
        ++i_;
        return Ok();
      }
      if (c == '\\') {
        if (i_ + 1 == in_.size()) return EndError();
        const char e = in_[i_ + 1];
        if (e == 'u') {
          for (size_t k = i_ + 2; k < i_ + 6; ++k) {
            if (k >= in_.size()) return EndError();
            if (!IsHex(in_[k])) return CharError(in_[k], "in \\u hexadecimal character escape");
          }
          i_ += 6;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return CharError(e, "in string escape code");
        }
        i_ += 2;
        continue;
      }
      if (c < 0x20) return CharError(static_cast<char>(c), "in string literal");
      Flush();
      i_ = AppendCanonicalChar(out_, in_, i_);
      kept_from_ = i_;
    }
  }

  std::string_view in_;
  std::string& out_;
  const bool first_only_;
  size_t i_ = 0;
  size_t kept_from_ = 0;  // input from here up to i_ is still to be copied as it is
};

}  // namespace

namespace {

// Writes at most `most` characters in place at the end of out: write(char* at) returns where it stopped.
template <class F>
void Put(std::string& out, size_t most, F&& write) {
  const size_t at = out.size();
  out.resize_and_overwrite(at + most, [&](char* buf, size_t) { return static_cast<size_t>(write(buf + at) - buf); });
}

// Appends lead (when it is not 0) and s quoted, given that the first `run` bytes of s need no escaping.
void AppendQuotedFrom(std::string& out, char lead, std::string_view s, size_t run) {
  const size_t at = out.size();
  const size_t lead_size = lead != 0 ? 1 : 0;
  if (run == s.size()) {
    // The usual string: separator, quotes and text written in one step.
    out.resize_and_overwrite(at + lead_size + s.size() + 2, [&](char* buf, size_t) {
      char* p = buf + at;
      if (lead != 0) *p++ = lead;
      *p++ = '"';
      std::memcpy(p, s.data(), s.size());
      p[s.size()] = '"';
      return at + lead_size + s.size() + 2;
    });
    return;
  }
  out.reserve(at + lead_size + s.size() + 2);
  if (lead != 0) out += lead;
  out += '"';
  out.append(s.data(), run);
  for (size_t i = run; i < s.size();) {
    if (const size_t plain = PlainRun(s, i); plain > 0) {
      out.append(s.data() + i, plain);
      i += plain;
    } else {
      i = AppendCanonicalChar(out, s, i);
    }
  }
  out += '"';
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) { AppendQuotedFrom(out, 0, s, PlainRun(s, 0)); }

std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

Status AppendCompact(std::string& out, std::string_view fragment) {
  const size_t mark = out.size();
  Status s = Compactor(fragment, out).Run();
  if (!s) out.resize(mark);
  return s;
}

Result<size_t> AppendCompactFirst(std::string& out, std::string_view text) {
  const size_t mark = out.size();
  Compactor compactor(text, out, /*first_only=*/true);
  if (Status s = compactor.Run(); !s) {
    out.resize(mark);
    return Fail(s.error());
  }
  return compactor.Position();
}

Result<std::string> Compact(std::string_view fragment) {
  std::string out;
  out.reserve(fragment.size());
  if (Status s = AppendCompact(out, fragment); !s) return Fail(s.error());
  return out;
}

void Writer::Separate() {
  if (need_comma_) out_ += ',';
}

void Writer::BeginObject() {
  Separate();
  out_ += '{';
  need_comma_ = false;
}

void Writer::EndObject() {
  out_ += '}';
  need_comma_ = true;
}

void Writer::BeginArray() {
  Separate();
  out_ += '[';
  need_comma_ = false;
}

void Writer::EndArray() {
  out_ += ']';
  need_comma_ = true;
}

void Writer::Key(std::string_view key) {
  if (PlainRun(key, 0) == key.size()) {
    // The usual key: separator, quotes, key and colon written in place in one step.
    const bool comma = need_comma_;
    Put(out_, key.size() + 3 + (comma ? 1 : 0), [&](char* p) {
      if (comma) *p++ = ',';
      *p++ = '"';
      std::memcpy(p, key.data(), key.size());
      p += key.size();
      p[0] = '"';
      p[1] = ':';
      return p + 2;
    });
    need_comma_ = false;
    return;
  }
  Separate();
  AppendQuoted(out_, key);
  out_ += ':';
  need_comma_ = false;
}

void Writer::QuotedKey(std::string_view comma_quoted) {
  out_.append(need_comma_ ? comma_quoted : comma_quoted.substr(1));
  need_comma_ = false;
}

void Writer::String(std::string_view s) {
  AppendQuotedFrom(out_, need_comma_ ? ',' : 0, s, PlainRun(s, 0));
  need_comma_ = true;
}

void Writer::Bool(bool b) {
  Separate();
  out_ += b ? "true" : "false";
  need_comma_ = true;
}

void Writer::Null() {
  Separate();
  out_ += "null";
  need_comma_ = true;
}

void Writer::Token(const char* text, size_t n) {
  const bool comma = need_comma_;
  Put(out_, n + (comma ? 1 : 0), [&](char* p) {
    if (comma) *p++ = ',';
    std::memcpy(p, text, n);
    return p + n;
  });
  need_comma_ = true;
}

void Writer::Int(int64_t v) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  Token(buf, static_cast<size_t>(end - buf));
}

void Writer::Uint(uint64_t v) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  Token(buf, static_cast<size_t>(end - buf));
}

Status Writer::Double(double v) {
  if (!std::isfinite(v)) {
    return Fail(Error::New(fmt::format("json: unsupported value: {}", std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"))));
  }
  // Plain decimal notation for ordinary magnitudes, exponent form for very small and very large ones.
  const double a = std::fabs(v);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  const auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, v, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, ec == std::errc() ? end : buf);
  // "1e-07" -> "1e-7"
  const size_t n = text.size();
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  Separate();
  out_ += text;
  need_comma_ = true;
  return Ok();
}

Status Writer::Raw(std::string_view fragment) {
  const size_t mark = out_.size();
  Separate();
  if (Status s = AppendCompact(out_, fragment); !s) {
    out_.resize(mark);
    return s;
  }
  need_comma_ = true;
  return Ok();
}

Status Writer::TimeValue(const base::Time& t) {
  // Digits, '-', ':', 'T', '.', 'Z' and '+': nothing to escape, so the text is formatted straight into the output.
  const size_t mark = out_.size();
  const bool comma = need_comma_;
  bool in_range = true;
  Put(out_, base::Time::kRFC3339NanoMax + 3, [&](char* p) {
    if (comma) *p++ = ',';
    *p++ = '"';
    const size_t n = t.FormatRFC3339Nano(p);
    // Years 0 to 9999 are exactly the texts with four digits and no sign before the first '-'.
    in_range = p[0] != '-' && n >= 5 && p[4] == '-';
    p[n] = '"';
    return p + n + 1;
  });
  if (!in_range) {
    out_.resize(mark);
    return Fail(Error::New("json: time year outside of range [0,9999]"));
  }
  need_comma_ = true;
  return Ok();
}

void Writer::UuidValue(const base::Uuid& u) {
  const bool comma = need_comma_;
  Put(out_, base::Uuid::kTextSize + 3, [&](char* p) {  // hexadecimal digits and '-'
    if (comma) *p++ = ',';
    *p++ = '"';
    u.Format(p);
    p[base::Uuid::kTextSize] = '"';
    return p + base::Uuid::kTextSize + 1;
  });
  need_comma_ = true;
}

void Writer::Value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: Null(); break;
    case boost::json::kind::bool_: Bool(v.get_bool()); break;
    case boost::json::kind::int64: Int(v.get_int64()); break;
    case boost::json::kind::uint64: Uint(v.get_uint64()); break;
    case boost::json::kind::double_:
      // A parsed document holds no NaN or infinity; one built by hand is written as null.
      if (!Double(v.get_double())) Null();
      break;
    case boost::json::kind::string: String(v.get_string()); break;
    case boost::json::kind::array:
      BeginArray();
      for (const auto& e : v.get_array()) Value(e);
      EndArray();
      break;
    case boost::json::kind::object:
      BeginObject();
      for (const auto& m : v.get_object()) {
        Key(m.key());
        Value(m.value());
      }
      EndObject();
      break;
  }
}

}  // namespace base::json
