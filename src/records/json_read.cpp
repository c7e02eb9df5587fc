// Reading the one JSON form: strict and plain reading, and the validity test.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "records/json.hpp"
#include "records/json_form.hpp"
#include "system/time.hpp"
#include "system/utf8.hpp"

namespace connector {
namespace {

using namespace json_form;
using namespace std::string_view_literals;

constexpr std::string_view kNoControlBytes =
    "no control character inside a string (a line feed is written \\n)";

const unsigned char* findStop(const unsigned char* p, const unsigned char* end) noexcept {
  return findReadStop<Scan::Blocks>(p, end);
}

// ---------------------------------------------------------------------------
// Reading

enum class Members { Reject, Skip };

// Whether the member name `name` (escapes decoded) names `key`, whose bytes
// are ASCII letters, under Unicode simple case folding. Besides the ASCII
// letters only two characters fold onto a Latin letter: U+017F (long s) onto
// s and U+212A (Kelvin sign) onto k.
bool foldEquals(std::string_view name, std::string_view key) noexcept {
  std::size_t i = 0;
  for (const char k : key) {
    const char lower = static_cast<char>(k | 0x20);
    if (i >= name.size()) return false;
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      // `lower` is a letter, so equality after setting bit 5 means that c is its upper or lower
      // case.
      if ((c | 0x20) != static_cast<unsigned char>(lower)) return false;
      ++i;
    } else if (lower == 's' && name.substr(i, 2) == "\xC5\xBF"sv) {
      i += 2;
    } else if (lower == 'k' && name.substr(i, 3) == "\xE2\x84\xAA"sv) {
      i += 3;
    } else {
      return false;
    }
  }
  return i == name.size();
}

template <std::size_t N>
int fieldIndex(std::string_view name, const std::array<std::string_view, N>& keys) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (name == keys[i]) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (foldEquals(name, keys[i])) return static_cast<int>(i);
  }
  return -1;
}

int hexValue(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Writes code point `cp` in UTF-8 at `w` and returns the end of what it wrote.
char* writeUtf8(char* w, std::uint32_t cp) noexcept {
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xC0 | (cp >> 6));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (cp >> 12));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (cp >> 18));
    *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return w;
}

// What each one-letter escape (\n, \" ...) stands for, by its letter; 0 for
// a byte that makes none.
constexpr std::array<char, 256> kOneLetterEscapes = [] {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}();

char* writeReplacement(char* w) noexcept {
  std::memcpy(w, kReplacement.data(), kReplacement.size());
  return w + kReplacement.size();
}

// Where the reader decodes strings. Its string is kept sized to all the room
// it has, grown (and zero-filled) only when a longer text needs it and reused
// by every string decoded into it, so that the decoding loop stores through a
// plain pointer instead of appending piece by piece; the decoded text is its
// first `used` bytes.
struct Decoded {
  std::string bytes;
  std::size_t used = 0;

  std::string_view text() const noexcept { return {bytes.data(), used}; }
};

// The room a step of the decoding needs: a sixteen-byte block, then the
// longest decoding of the byte that stopped it (a surrogate pair's four bytes).
constexpr std::size_t kStepRoom = 32;

// A reader over one JSON text. Every operation returns false on any failure,
// and the first failure says why in `why` (its member path is completed as the
// failure passes up through the objects and lists around it); the position is
// then meaningless. Nothing of that is built before a failure, so a text that
// reads costs no more for it. Values are read straight into the typed
// target; the records nest only three deep, so reading them recurses at most
// that far, and everything of unbounded depth (values of skipped members, the
// plain validity test) goes through skipValue, which keeps its own stack.
class Reader {
 public:
  Reader(std::string_view data, Members unknown)
      : p(reinterpret_cast<const unsigned char*>(data.data())),
        begin(p),
        end(p + data.size()),
        members(unknown) {}

  // Why the reading failed; Rule::None while it has not.
  Violation why;

  // Inlined by hand, as the compiler does not always: it runs around every
  // value and member, and mostly finds nothing to skip.
  [[gnu::always_inline]] void skipSpace() noexcept {
    // Every whitespace byte is at most a space.
    while (p < end && *p <= ' ' && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  }
  bool atEnd() const noexcept { return p == end; }
  bool at(unsigned char c) const noexcept { return p < end && *p == c; }

  bool literal(std::string_view word) noexcept {
    if (static_cast<std::size_t>(end - p) < word.size() ||
        std::memcmp(p, word.data(), word.size()) != 0) {
      return false;
    }
    p += word.size();
    return true;
  }

  // A top-level value into `target`: null leaves it as it is.
  template <class T>
  bool top(T& target) {
    if (at('n')) return literal("null") || syntaxError("a JSON object");
    if (!at('{')) return wrongValue(Rule::NotAnObject, "a JSON object");
    return object(target);
  }

  // Records that something other than whitespace follows the value.
  void trailingText() {
    setWhy({.rule = Rule::TrailingText,
            .found = position(),
            .wanted = "nothing after the JSON value"});
  }

  // One value of any kind, checked and passed over.
  bool skipValue() {
    std::string stack;  // '{' or '[' for each open container
    for (;;) {
      // A value is expected here.
      skipSpace();
      if (p == end) return false;
      bool opened = false;
      switch (*p) {
        case '{':
          ++p;
          skipSpace();
          if (at('}')) {
            ++p;
          } else {
            stack += '{';
            if (!memberName()) return false;
            opened = true;
          }
          break;
        case '[':
          ++p;
          skipSpace();
          if (at(']')) {
            ++p;
          } else {
            stack += '[';
            opened = true;
          }
          break;
        case '"':
          if (!skipString()) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default:
          if (!number(nullptr)) return false;
      }
      if (opened) continue;
      // A value has ended: close containers until one goes on with a comma.
      for (;;) {
        if (stack.empty()) return true;
        skipSpace();
        if (p == end) return false;
        if (*p == ',') {
          ++p;
          if (stack.back() == '{') {
            skipSpace();
            if (!memberName()) return false;
          }
          break;
        }
        if (*p != (stack.back() == '{' ? '}' : ']')) return false;
        ++p;
        stack.pop_back();
      }
    }
  }

 private:
  // The string at `p`, decoded into `out`. Kept out of line: most strings
  // hold nothing to decode and never come here, and the callers that find
  // that out stay small enough to be inlined.
  [[gnu::noinline]] bool string(Decoded& out) {
    // The loop keeps its position in locals: stores through a char pointer
    // may alias anything, the reader's own members included, which would
    // otherwise be written back and read again around every store.
    const unsigned char* in = p + 1;  // after the opening quotation mark
    const unsigned char* const last = end;
    char* w = out.bytes.data();
    char* limit = w + out.bytes.size();
    for (;;) {
      if (static_cast<std::size_t>(limit - w) < kStepRoom) {
        const auto used = static_cast<std::size_t>(w - out.bytes.data());
        // 64 bytes past a power of two: grown in powers of two, the buffer
        // made the copies out of it into the records' own strings several
        // times slower on the development machine (AMD EPYC), by where
        // their source and destination then lay.
        out.bytes.resize(std::max(out.bytes.size() * 2, used + 8 * kStepRoom) + 64);
        w = out.bytes.data() + used;
        limit = out.bytes.data() + out.bytes.size();
      }
#if defined(__SSE2__)
      if (last - in >= 16) {
        // Copy the whole block, then keep only the part before the first byte
        // that needs attention; the rest is copied again after it. Valid UTF-8
        // counts as copied too: runs of non-ASCII text would otherwise stop
        // the scan at every character.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
        const auto stops = static_cast<unsigned>(readStops(v));
        if (stops == 0) {
          in += 16;
          w += 16;
          continue;
        }
        const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
        int n = __builtin_ctz((stops & ~high) | 0x10000u);
        if (high != 0) n = std::min(n, validUtf8Prefix(v, high));
        in += n;
        w += n;
        if (n == 16) continue;
      } else
#endif
          if (in < last && !kReadStop[*in]) {
        *w++ = static_cast<char>(*in++);
        continue;
      }
      p = in;
      if (in == last) return syntaxError("a closing quotation mark");
      const unsigned char c = *in;
      if (c == '"') {
        p = in + 1;
        out.used = static_cast<std::size_t>(w - out.bytes.data());
        return true;
      }
      if (c == '\\') {
        // The one-letter escapes and \u00XX, which the writer uses for < > &
        // and controls, are the common ones: decoded here without a call.
        if (last - in >= 2) {
          if (const char plain = kOneLetterEscapes[in[1]]; plain != 0) {
            *w++ = plain;
            in += 2;
            continue;
          }
          if (last - in >= 6 && in[1] == 'u' && in[2] == '0' && in[3] == '0') {
            const int high = hexValue(in[4]), low = hexValue(in[5]);
            if (high >= 0 && low >= 0) {
              w = writeUtf8(w, static_cast<std::uint32_t>(high * 16 + low));
              in += 6;
              continue;
            }
          }
        }
        p = in;
        w = escape(w);
        if (w == nullptr) {
          p = in;
          return syntaxError("an escape sequence of JSON");
        }
        in = p;
      } else if (c < 0x20) {
        return syntaxError(kNoControlBytes);
      } else {
        const std::size_t len = utf8::sequenceLength(in, static_cast<std::size_t>(last - in));
        if (len == 0) {
          // Not part of a valid sequence: each such byte reads as U+FFFD.
          w = writeReplacement(w);
          ++in;
        } else {
          for (std::size_t i = 0; i < len; ++i) *w++ = static_cast<char>(*in++);
        }
      }
    }
  }

  // Four hexadecimal digits at `q`, or -1.
  long hex4(const unsigned char* q) const noexcept {
    if (end - q < 4) return -1;
    long value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexValue(q[i]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  // The escape sequence at `p`, decoded at `w`: the end of what it wrote, or
  // nullptr when it is no escape sequence of JSON.
  char* escape(char* w) noexcept {
    if (end - p < 2) return nullptr;
    const unsigned char c = p[1];
    p += 2;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        *w = static_cast<char>(c);
        return w + 1;
      case 'b':
        *w = '\b';
        return w + 1;
      case 'f':
        *w = '\f';
        return w + 1;
      case 'n':
        *w = '\n';
        return w + 1;
      case 'r':
        *w = '\r';
        return w + 1;
      case 't':
        *w = '\t';
        return w + 1;
      case 'u':
        break;
      default:
        return nullptr;
    }
    const long unit = hex4(p);
    if (unit < 0) return nullptr;
    p += 4;
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      // Only a high surrogate followed at once by an escaped low surrogate
      // makes a character; any other surrogate reads as U+FFFD on its own,
      // and what follows it is read afresh.
      if (unit <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
        const long low = hex4(p + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          p += 6;
          return writeUtf8(w, 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                                  (static_cast<std::uint32_t>(low) - 0xDC00));
        }
      }
      return writeReplacement(w);
    }
    return writeUtf8(w, static_cast<std::uint32_t>(unit));
  }

  bool skipString() {
    ++p;
    for (;;) {
      p = findStop(p, end);
      if (p == end) return syntaxError("a closing quotation mark");
      const unsigned char c = *p;
      if (c == '"') {
        ++p;
        return true;
      }
      if (c == '\\') {
        if (end - p < 2) return false;
        const unsigned char e = p[1];
        if (e == 'u') {
          if (hex4(p + 2) < 0) return syntaxError("an escape sequence of JSON");
          p += 6;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                   e == 'r' || e == 't') {
          p += 2;
        } else {
          return syntaxError("an escape sequence of JSON");
        }
      } else if (c < 0x20) {
        return syntaxError(kNoControlBytes);
      } else {
        ++p;  // non-ASCII, valid or not, is allowed inside a string
      }
    }
  }

  // A member name and its colon, with `p` left at the value.
  bool memberName() {
    if (!at('"') || !skipString()) return false;
    skipSpace();
    if (!at(':')) return false;
    ++p;
    return true;
  }

  // A JSON number. When `integer` is given, the number must be written as an
  // integer within the signed 64-bit range and is stored there.
  bool number(std::int64_t* integer) {
    const unsigned char* start = p;
    if (at('-')) ++p;
    if (at('0')) {
      ++p;
    } else if (p < end && *p >= '1' && *p <= '9') {
      while (p < end && *p >= '0' && *p <= '9') ++p;
    } else {
      return false;
    }
    const bool hasFraction = at('.');
    if (hasFraction) {
      ++p;
      if (!(p < end && *p >= '0' && *p <= '9')) return false;
      while (p < end && *p >= '0' && *p <= '9') ++p;
    }
    const bool hasExponent = at('e') || at('E');
    if (hasExponent) {
      ++p;
      if (at('+') || at('-')) ++p;
      if (!(p < end && *p >= '0' && *p <= '9')) return false;
      while (p < end && *p >= '0' && *p <= '9') ++p;
    }
    if (integer == nullptr) return true;
    if (hasFraction || hasExponent) return false;
    const auto* first = reinterpret_cast<const char*>(start);
    const auto* last = reinterpret_cast<const char*>(p);
    const auto result = std::from_chars(first, last, *integer);
    return result.ec == std::errc() && result.ptr == last;
  }

  // The members of a record, read from the object at `p` by the record's list.
  template <Described T>
  bool object(T& target) {
    ++p;
    skipSpace();
    if (at('}')) {
      ++p;
      return true;
    }
    for (;;) {
      if (!at('"')) return syntaxError("a member name in quotation marks");
      std::string_view member;
      if (!string(nameBuffer, member)) return false;
      const int index = fieldIndex(member, kNames<T>);
      if (index < 0 && members == Members::Reject) return unknownMember(member, kNames<T>);
      skipSpace();
      if (!at(':')) return syntaxError("a colon after the member name");
      ++p;
      skipSpace();
      if (index >= 0) {
        if (!field(target, index)) return within(kNames<T>[static_cast<std::size_t>(index)]);
      } else if (!skipValue()) {
        return syntaxError("a JSON value");
      }
      skipSpace();
      if (at(',')) {
        ++p;
        skipSpace();
        continue;
      }
      if (!at('}')) return syntaxError("a comma or the closing brace of the object");
      ++p;
      return true;
    }
  }

  // The value at `p` read into the field that entry `index` of T's list binds.
  template <Described T>
  bool field(T& target, int index) {
    bool read = false;
    forEachField<T>([&](auto i) {
      constexpr std::size_t entry = decltype(i)::value;
      if (index == static_cast<int>(entry)) read = value(fieldAt<entry>(target));
    });
    return read;
  }

  // The string at `p`, decoded into `out`: a view of the input when it holds
  // nothing to decode, else of `buffer`, which the next string decoded there
  // overwrites. Inlined by hand, as skipSpace is.
  [[gnu::always_inline]] bool string(Decoded& buffer, std::string_view& out) {
    const unsigned char* start = p + 1;
    const unsigned char* stop = findStop(start, end);
    if (stop < end && *stop == '"') {
      p = stop + 1;
      out = {reinterpret_cast<const char*>(start), static_cast<std::size_t>(stop - start)};
      return true;
    }
    if (!string(buffer)) return false;
    out = buffer.text();
    return true;
  }

  // The value at `p` read into a field of each type. Null leaves a field as it
  // is, except that it makes a deadline absent and a list empty.

  bool value(std::string& target) {
    if (at('"')) {
      // A text with nothing to decode is copied straight from the input. Any
      // other is decoded into a buffer that every text of the input reuses,
      // and copied once into a string of its own size: decoded into its own
      // string, a long text would be moved into ever larger blocks as it grew.
      std::string_view text;
      if (!string(textBuffer, text)) return false;
      target.assign(text);
      return true;
    }
    return literal("null") || wrongValue(Rule::WrongType, "a string");
  }

  bool value(std::int64_t& target) {
    if (at('n')) return literal("null") || wrongValue(Rule::WrongType, "a whole number");
    const unsigned char* start = p;
    if (number(&target)) return true;
    // A number that reads but is no 64-bit integer, or no number at all.
    p = start;
    if ((at('-') || (p < end && *p >= '0' && *p <= '9')) && number(nullptr)) {
      setWhy({.rule = Rule::NotAnInteger,
              .found = std::string(start, p),
              .wanted = "a whole number of at most 64 bits"});
      return false;
    }
    return wrongValue(Rule::WrongType, "a whole number");
  }

  bool value(Time& target) {
    if (at('n')) return literal("null") || wrongValue(Rule::WrongType, "a time");
    if (!at('"')) return wrongValue(Rule::WrongType, "an RFC 3339 time in quotation marks");
    std::string_view text;
    if (!string(textBuffer, text)) return false;
    const auto parsed = parseRfc3339(text);
    if (!parsed) {
      setWhy({.rule = Rule::NotATime,
              .found = std::string(text),
              .wanted = "an RFC 3339 time such as 2030-01-01T12:00:00Z"});
      return false;
    }
    target = *parsed;
    return true;
  }

  bool value(std::optional<Time>& target) {
    if (at('n')) {
      target.reset();
      return literal("null") || wrongValue(Rule::WrongType, "a time");
    }
    Time time;
    if (!value(time)) return false;
    target = time;
    return true;
  }

  // A list replaces the earlier one as a whole; a null element is a default one.
  template <class T>
  bool value(std::vector<T>& target) {
    target.clear();
    if (at('n')) return literal("null") || wrongValue(Rule::WrongType, "a list");
    if (!at('[')) return wrongValue(Rule::WrongType, "a list in square brackets");
    ++p;
    skipSpace();
    if (at(']')) {
      ++p;
      return true;
    }
    for (;;) {
      T& element = target.emplace_back();
      if (at('n')) {
        if (!literal("null")) return wrongValue(Rule::WrongType, "a list element");
      } else if (!value(element)) {
        return within("[" + std::to_string(target.size() - 1) + "]");
      }
      skipSpace();
      if (at(',')) {
        ++p;
        skipSpace();
        continue;
      }
      if (!at(']')) return syntaxError("a comma or the closing bracket of the list");
      ++p;
      return true;
    }
  }

  // A record nested in another: a later member of the same name is read over
  // the earlier one, member by member.
  template <Described T>
  bool value(T& target) {
    if (at('n')) return literal("null") || wrongValue(Rule::WrongType, "an object");
    if (!at('{')) return wrongValue(Rule::WrongType, "an object in braces");
    return object(target);
  }

  // Failures. Each records why, unless an earlier failure already did, and
  // returns false so that the caller can pass it up at once.

  // `broken`'s rule, found and wanted, unless a failure is recorded already;
  // the member's path is added on the way out (within).
  void setWhy(Violation broken) {
    if (why.rule != Rule::None) return;
    why.rule = broken.rule;
    why.found = std::move(broken.found);
    why.wanted = std::move(broken.wanted);
  }

  bool syntaxError(std::string_view expected) {
    setWhy({.rule = Rule::Syntax, .found = position(), .wanted = std::string(expected)});
    return false;
  }

  // A value of another kind than `expected` stands at `p`, or no value at all.
  bool wrongValue(Rule rule, std::string_view expected) {
    if (why.rule != Rule::None) return false;
    const char* kind = kindAt();
    const unsigned char* start = p;
    if (kind == nullptr || !skipValue()) {
      if (kind == nullptr) p = start;
      return syntaxError(expected);
    }
    setWhy({.rule = rule, .found = kind, .wanted = std::string(expected)});
    return false;
  }

  template <std::size_t N>
  bool unknownMember(std::string_view member, const std::array<std::string_view, N>& keys) {
    std::string known;
    for (const std::string_view key : keys) {
      if (!known.empty()) known += ", ";
      known += key;
    }
    setWhy({.rule = Rule::UnknownMember, .found = std::string(member), .wanted = std::move(known)});
    why.member = member;
    return false;
  }

  // Puts the member or list position that held the failure in front of its path.
  bool within(std::string_view step) {
    if (why.member.empty()) {
      why.member = step;
    } else {
      why.member = std::string(step) + (why.member.front() == '[' ? "" : ".") + why.member;
    }
    return false;
  }

  // What kind of JSON value starts at `p`, judged by its first byte.
  const char* kindAt() const noexcept {
    if (p == end) return nullptr;
    switch (*p) {
      case '"':
        return "a string";
      case '{':
        return "an object";
      case '[':
        return "a list";
      case 't':
      case 'f':
        return "true or false";
      case 'n':
        return "null";
      default:
        return *p == '-' || (*p >= '0' && *p <= '9') ? "a number" : nullptr;
    }
  }

  // Where `p` stands, as a person finds it in an editor: line and column,
  // both from 1, the column counted in characters.
  std::string position() const {
    std::size_t line = 1;
    std::size_t column = 1;
    for (const unsigned char* q = begin; q < p && q < end; ++q) {
      if (*q == '\n') {
        ++line;
        column = 1;
      } else if ((*q & 0xC0) != 0x80) {
        ++column;
      }
    }
    // A text of one line, such as an agent's output line, needs no line number.
    const bool oneLine = std::memchr(begin, '\n', static_cast<std::size_t>(end - begin)) == nullptr;
    if (p >= end)
      return oneLine ? "the end of the text"
                     : "the end of the text (line " + std::to_string(line) + ")";
    const std::string at = "column " + std::to_string(column);
    return oneLine ? at : "line " + std::to_string(line) + ", " + at;
  }

  const unsigned char* p;
  const unsigned char* begin;
  const unsigned char* end;
  Members members;
  Decoded nameBuffer;
  Decoded textBuffer;
};

// One JSON value with only whitespace around it, read into `target`. Reading
// the value in one pass and then checking what follows fails on exactly the
// inputs that a validity pass followed by a decode would refuse, since every
// failure is the same ErrInvalid.
template <class T>
Violation decode(std::string_view data, T& target, Members unknown) {
  Reader reader(data, unknown);
  reader.skipSpace();
  bool read = reader.top(target);
  if (read) {
    reader.skipSpace();
    read = reader.atEnd();
    if (!read) reader.trailingText();
  }
  if (read) return Violation::none();
  Violation why = std::move(reader.why);
  why.failure = ErrInvalid;
  // Every failing path records a rule; this only guards against one that does not.
  if (why.rule == Rule::None) why.rule = Rule::Syntax;
  return why;
}

}  // namespace

Violation ReadStrict(std::string_view data, Config& target) {
  return decode(data, target, Members::Reject);
}
Violation ReadStrict(std::string_view data, Assignment& target) {
  return decode(data, target, Members::Reject);
}
Violation ReadStrict(std::string_view data, Output& target) {
  return decode(data, target, Members::Reject);
}
Violation ReadStrict(std::string_view data, Event& target) {
  return decode(data, target, Members::Reject);
}
Violation ReadStrict(std::string_view data, Record& target) {
  return decode(data, target, Members::Reject);
}

std::error_code DecodeStrict(std::string_view data, Config& target) {
  return ReadStrict(data, target).failure;
}
std::error_code DecodeStrict(std::string_view data, Assignment& target) {
  return ReadStrict(data, target).failure;
}
std::error_code DecodeStrict(std::string_view data, AgentInput& target) {
  return decode(data, target, Members::Reject).failure;
}
std::error_code DecodeStrict(std::string_view data, Output& target) {
  return ReadStrict(data, target).failure;
}
std::error_code DecodeStrict(std::string_view data, Event& target) {
  return ReadStrict(data, target).failure;
}
std::error_code DecodeStrict(std::string_view data, Record& target) {
  return ReadStrict(data, target).failure;
}

std::error_code DecodePlain(std::string_view data, Assignment& target) {
  return decode(data, target, Members::Skip).failure;
}

Result<Assignment> AsStored(const Assignment& assignment) {
  // A failed write leaves an empty text, whose reading fails.
  const std::string text = ToJSON(assignment).value_or(std::string());
  Assignment stored = assignment;
  if (auto ec = DecodePlain(text, stored)) return fail(ec);
  return stored;
}

bool IsValidJSON(std::string_view data) noexcept {
  try {
    Reader reader(data, Members::Skip);
    reader.skipSpace();
    if (!reader.skipValue()) return false;
    reader.skipSpace();
    return reader.atEnd();
  } catch (...) {
    // Only allocation of the nesting stack can throw; treat exhaustion as refusal.
    return false;
  }
}

}  // namespace connector
