#include "records/json.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "system/fd.hpp"
#include "system/time.hpp"
#include "system/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace connector {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr std::string_view kNoControlBytes =
    "no control character inside a string (a line feed is written \\n)";

// ---------------------------------------------------------------------------
// Scanning. Both the writer and the reader spend nearly all their time on
// long runs of ordinary text, so the runs are found sixteen bytes at a time
// and copied in one append. A signed comparison with 0x20 catches the control
// bytes and, since bytes from 0x80 up are negative, every non-ASCII byte too.

enum class Stops { Reading, Writing };

constexpr std::array<bool, 256> makeStopTable(Stops stops) {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
    if (stops == Stops::Writing) table[c] = table[c] || c == '<' || c == '>' || c == '&';
  }
  return table;
}

constexpr std::array<bool, 256> kReadStop = makeStopTable(Stops::Reading);
constexpr std::array<bool, 256> kWriteStop = makeStopTable(Stops::Writing);

#if defined(__SSE2__)
// Marks the bytes of a block that the writer cannot copy as they are: control
// bytes and (being negative as signed bytes) non-ASCII bytes, both caught by
// one signed comparison, and " \\ < > &.
inline __m128i writeStops(__m128i v) noexcept {
  // Setting bit 1 maps exactly < and > onto >; setting bit 2 maps exactly " and & onto &.
  const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(2)), _mm_set1_epi8('>'));
  const __m128i amp = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(4)), _mm_set1_epi8('&'));
  return _mm_or_si128(
      _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
      _mm_or_si128(_mm_or_si128(angle, amp), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
}
#endif

// The first byte from `p` that the reader must look at (a control byte, a
// non-ASCII byte, a quotation mark or a backslash), or `end`.
const unsigned char* findStop(const unsigned char* p, const unsigned char* end) noexcept {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit =
        _mm_or_si128(_mm_cmplt_epi8(v, space),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && !kReadStop[*p]) ++p;
  return p;
}

// ---------------------------------------------------------------------------
// The members of each record: the JSON name of each field, in the order that
// the JSON form writes them, which is also the order of the fields in
// records.hpp. The writer and the reader both walk these lists, so that a
// record's shape is said in one place only.

// One member of a record's JSON form: its name and the field that holds it.
template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
};
template <class T, class M>
Field(std::string_view, M T::*) -> Field<T, M>;

// Specialised for each record, and only for records.
template <class T>
struct Fields;

template <class T>
concept Described = requires {
  Fields<T>::list;
};

template <>
struct Fields<Config> {
  static constexpr std::tuple list{
      Field{"accountId", &Config::AccountID},
      Field{"deviceId", &Config::DeviceID},
      Field{"agentId", &Config::AgentID},
      Field{"executable", &Config::Executable},
      Field{"arguments", &Config::Arguments},
      Field{"workspace", &Config::Workspace},
      Field{"timeoutSeconds", &Config::TimeoutSeconds},
  };
};

template <>
struct Fields<Assignment> {
  static constexpr std::tuple list{
      Field{"jobId", &Assignment::JobID},
      Field{"generation", &Assignment::Generation},
      Field{"accountId", &Assignment::AccountID},
      Field{"deviceId", &Assignment::DeviceID},
      Field{"agentId", &Assignment::AgentID},
      Field{"leaseId", &Assignment::LeaseID},
      Field{"leaseExpiresAt", &Assignment::LeaseExpiresAt},
      Field{"taskTitle", &Assignment::TaskTitle},
      Field{"taskNotes", &Assignment::TaskNotes},
      Field{"instructions", &Assignment::Instructions},
      Field{"definitionOfDone", &Assignment::DefinitionOfDone},
      // Left out of the JSON form when absent.
      Field{"deadlineAt", &Assignment::DeadlineAt},
  };
};

template <>
struct Fields<AgentInput> {
  static constexpr std::tuple list{
      Field{"jobId", &AgentInput::JobID},
      Field{"generation", &AgentInput::Generation},
      Field{"taskTitle", &AgentInput::TaskTitle},
      Field{"taskNotes", &AgentInput::TaskNotes},
      Field{"instructions", &AgentInput::Instructions},
      Field{"definitionOfDone", &AgentInput::DefinitionOfDone},
  };
};

template <>
struct Fields<Output> {
  static constexpr std::tuple list{
      Field{"kind", &Output::Kind},
      Field{"text", &Output::Text},
  };
};

template <>
struct Fields<Event> {
  static constexpr std::tuple list{
      Field{"eventId", &Event::EventID},
      Field{"jobId", &Event::JobID},
      Field{"generation", &Event::Generation},
      Field{"sequence", &Event::Sequence},
      Field{"kind", &Event::Kind},
      Field{"text", &Event::Text},
      Field{"createdAt", &Event::CreatedAt},
  };
};

template <>
struct Fields<Record> {
  static constexpr std::tuple list{
      Field{"assignment", &Record::Assignment},
      Field{"phase", &Record::Phase},
      Field{"events", &Record::Events},
      Field{"deliveredCount", &Record::DeliveredCount},
  };
};

// Converts to any type, so that `T{AnyValue{}, ...}` with n of them compiles
// exactly when the aggregate T has at least n fields: each one initialises a
// field as it is, never a part of one. It only stands in unevaluated
// requirements and never runs; it has a body because clang instantiates
// std::optional's constructors from it, which names the conversion.
struct AnyValue {
  template <class M>
  operator M() const {
    std::abort();
  }
};

template <class T, std::size_t... I>
constexpr bool initializableWith(std::index_sequence<I...>) {
  return requires { T{(static_cast<void>(I), AnyValue{})...}; };
}

// Whether `a` and `b` name the same JSON member or bind the same field.
template <class A, class B>
constexpr bool overlap(const A& a, const B& b) {
  if constexpr (std::is_same_v<decltype(a.member), decltype(b.member)>) {
    if (a.member == b.member) return true;
  }
  return a.name == b.name;
}

// Whether every entry of T's list overlaps itself only.
template <class T>
constexpr bool eachOnce() {
  const auto overlaps = [](const auto& entry) {
    return std::apply([&](const auto&... other) { return (int{overlap(entry, other)} + ...); },
                      Fields<T>::list);
  };
  return std::apply([&](const auto&... entry) { return ((overlaps(entry) == 1) && ...); },
                    Fields<T>::list);
}

// A record's list, checked when it is first used: as many entries as the
// record has fields, and each field and each name in one entry only. A field
// added to a record without its entry, or bound twice while another is left
// out, stops the build instead of silently missing from the JSON form.
template <class T>
consteval const auto& checkedFields() {
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(Fields<T>::list)>>;
  static_assert(initializableWith<T>(std::make_index_sequence<n>()) &&
                    !initializableWith<T>(std::make_index_sequence<n + 1>()),
                "every field of the record needs its entry in its Fields list");
  static_assert(eachOnce<T>(), "each field and each name appears once in a Fields list");
  return Fields<T>::list;
}

template <Described T>
constexpr const auto& kFields = checkedFields<T>();

template <Described T>
constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(kFields<T>)>>;

// The JSON names of a record's members, in order.
template <Described T>
constexpr auto kNames = std::apply(
    [](const auto&... entry) {
      return std::array<std::string_view, sizeof...(entry)>{entry.name...};
    },
    kFields<T>);

template <class Visit, std::size_t... I>
constexpr void visitEach(Visit& visit, std::index_sequence<I...>) {
  (visit(std::integral_constant<std::size_t, I>()), ...);
}

// Calls `visit` with std::integral_constant<std::size_t, I> for each entry I
// of T's list, in order.
template <Described T, class Visit>
constexpr void forEachField(Visit visit) {
  visitEach(visit, std::make_index_sequence<kFieldCount<T>>());
}

// The field of `record` that entry I of its list binds.
template <std::size_t I, class T>
constexpr auto& fieldAt(T& record) {
  return record.*std::get<I>(kFields<std::remove_const_t<T>>).member;
}

// ---------------------------------------------------------------------------
// Writing

// The text being written. Its string is kept sized to all the room it has,
// so that the hot loops store through a plain pointer instead of appending
// byte by byte; `used` counts the bytes written so far.
class Buffer {
 public:
  explicit Buffer(std::size_t expected) { bytes.resize(expected); }

  // A pointer to at least `n` writable bytes after those used; commit() then
  // says how far they were written.
  char* room(std::size_t n) {
    if (bytes.size() - used < n) bytes.resize(std::max(bytes.size() * 2, used + n));
    return bytes.data() + used;
  }
  void commit(const char* w) noexcept { used = static_cast<std::size_t>(w - bytes.data()); }
  void append(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    used += s.size();
  }
  void put(char c) {
    *room(1) = c;
    ++used;
  }
  std::string take() {
    bytes.resize(used);
    return std::move(bytes);
  }

 private:
  std::string bytes;
  std::size_t used = 0;
};

char* writeEscaped(char* w, unsigned char c) {
  char second = 0;
  switch (c) {
    case '"':
    case '\\':
      second = static_cast<char>(c);
      break;
    case '\b':
      second = 'b';
      break;
    case '\t':
      second = 't';
      break;
    case '\n':
      second = 'n';
      break;
    case '\f':
      second = 'f';
      break;
    case '\r':
      second = 'r';
      break;
    default: {
      // The other control bytes and < > &, the last three so that the text
      // can sit inside HTML or a script without changing its meaning.
      constexpr char kHex[] = "0123456789abcdef";
      const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      std::memcpy(w, escape, 6);
      return w + 6;
    }
  }
  w[0] = '\\';
  w[1] = second;
  return w + 2;
}

// Input bytes written per check for room. Each input byte makes at most six
// output bytes (\u00XX), and a sixteen-byte block may run past the chunk.
constexpr std::size_t kChunk = 4096;
constexpr std::size_t kChunkRoom = (kChunk + 32) * 6;

void appendString(Buffer& out, std::string_view text) {
  out.put('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    char* w = out.room(kChunkRoom);
    const unsigned char* const stop = p + std::min<std::size_t>(kChunk, end - p);
    while (p < stop) {
#if defined(__SSE2__)
      if (end - p >= 16) {
        // Copy the whole block, then keep only the part before the first byte
        // that needs attention; the rest is written again after it.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
        const int mask = _mm_movemask_epi8(writeStops(v));
        if (mask == 0) {
          p += 16;
          w += 16;
          continue;
        }
        const int n = __builtin_ctz(static_cast<unsigned>(mask));
        p += n;
        w += n;
      } else
#endif
          if (!kWriteStop[*p]) {
        *w++ = static_cast<char>(*p++);
        continue;
      }
      if (*p < 0x80) {
        w = writeEscaped(w, *p);
        ++p;
        continue;
      }
      const std::size_t len = utf8::sequenceLength(p, static_cast<std::size_t>(end - p));
      if (len == 0) {
        // One replacement character per byte that is not part of a valid sequence.
        std::memcpy(w, kReplacement.data(), kReplacement.size());
        w += kReplacement.size();
        ++p;
      } else if (len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8) {
        // U+2028 and U+2029 end a line in JavaScript source: they are escaped.
        std::memcpy(w, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        w += 6;
        p += 3;
      } else {
        std::memcpy(w, p, len);
        w += len;
        p += len;
      }
    }
    out.commit(w);
  }
  out.put('"');
}

void appendInt(Buffer& out, std::int64_t value) {
  char* w = out.room(24);
  out.commit(std::to_chars(w, w + 24, value).ptr);
}

// The punctuation and quoted name written before the value of entry I of T's
// list: {"jobId": for the first, ,"kind": for the others. Made once, at compile time.
template <Described T, std::size_t I>
constexpr auto kPrefix = [] {
  constexpr std::string_view name = kNames<T>[I];
  std::array<char, name.size() + 4> bytes{};
  bytes[0] = I == 0 ? '{' : ',';
  bytes[1] = '"';
  std::copy(name.begin(), name.end(), bytes.begin() + 2);
  bytes[name.size() + 2] = '"';
  bytes[name.size() + 3] = ':';
  return bytes;
}();

template <class T>
constexpr bool kIsOptional = false;
template <class T>
constexpr bool kIsOptional<std::optional<T>> = true;

// Writes values into one text. `ok` turns false when a time cannot be
// written; the text is then thrown away.
class Writer {
 public:
  explicit Writer(std::size_t expected) : out(expected) {}

  void value(const std::string& text) { appendString(out, text); }
  void value(std::int64_t number) { appendInt(out, number); }
  void value(const Time& time) {
    std::string text = "\"";
    if (!appendRfc3339(text, time)) ok = false;
    text += '"';
    out.append(text);
  }
  template <class T>
  void value(const std::optional<T>& present) {
    value(*present);
  }
  template <class E>
  void value(const std::vector<E>& elements) {
    value(std::span<const E>(elements));
  }
  template <class E>
  void value(std::span<const E> elements) {
    out.put('[');
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i != 0) out.put(',');
      value(elements[i]);
    }
    out.put(']');
  }
  // A record, member by member in the order of its list.
  template <Described T>
  void value(const T& record) {
    static_assert(!kIsOptional<std::remove_cvref_t<decltype(fieldAt<0>(record))>>,
                  "the first member opens the object, so it is always written");
    forEachField<T>([&](auto i) {
      constexpr std::size_t index = decltype(i)::value;
      constexpr auto& prefix = kPrefix<T, index>;
      const auto& field = fieldAt<index>(record);
      if constexpr (kIsOptional<std::remove_cvref_t<decltype(field)>>) {
        if (!field) return;  // left out when absent
      }
      out.append({prefix.data(), prefix.size()});
      value(field);
    });
    out.put('}');
  }

  [[nodiscard]] Result<std::string> finish() {
    if (!ok) return fail(ErrInvalid);
    return out.take();
  }

  // Room for a value's JSON form before escapes, so that the text is rarely
  // copied while it grows; writeValue adds an eighth for the escapes.
  static std::size_t expectedSize(const std::string& text) { return text.size() + 2; }
  static std::size_t expectedSize(std::int64_t) { return 20; }
  // As long as "2030-01-01T12:00:00.123456789+01:00", quotation marks included.
  static std::size_t expectedSize(const Time&) { return 37; }
  template <class T>
  static std::size_t expectedSize(const std::optional<T>& field) {
    return field ? expectedSize(*field) : 0;
  }
  template <class E>
  static std::size_t expectedSize(const std::vector<E>& elements) {
    return expectedSize(std::span<const E>(elements));
  }
  template <class E>
  static std::size_t expectedSize(std::span<const E> elements) {
    std::size_t size = 2;
    for (const E& element : elements) size += expectedSize(element) + 1;
    return size;
  }
  template <Described T>
  static std::size_t expectedSize(const T& record) {
    std::size_t size = 1;
    forEachField<T>([&](auto i) {
      constexpr std::size_t index = decltype(i)::value;
      size += kPrefix<T, index>.size() + expectedSize(fieldAt<index>(record));
    });
    return size;
  }

 private:
  Buffer out;
  bool ok = true;
};

template <class T>
[[nodiscard]] Result<std::string> writeValue(const T& value) {
  const std::size_t expected = Writer::expectedSize(value);
  Writer writer(expected + expected / 8);
  writer.value(value);
  return writer.finish();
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

void appendUtf8(std::string& out, std::uint32_t cp) {
  char buf[4];
  std::size_t n = 0;
  if (cp < 0x80) {
    buf[n++] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    buf[n++] = static_cast<char>(0xC0 | (cp >> 6));
    buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    buf[n++] = static_cast<char>(0xE0 | (cp >> 12));
    buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    buf[n++] = static_cast<char>(0xF0 | (cp >> 18));
    buf[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  }
  out.append(buf, n);
}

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

  void skipSpace() noexcept {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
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
  // A string at `p`, decoded and appended to `out`.
  bool string(std::string& out) {
    ++p;  // the opening quotation mark
    for (;;) {
      const unsigned char* run = p;
      for (;;) {
        run = findStop(run, end);
        if (run == end || *run < 0x80) break;
        const std::size_t len = utf8::sequenceLength(run, static_cast<std::size_t>(end - run));
        if (len == 0) break;
        run += len;
      }
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(run - p));
      p = run;
      if (p == end) return syntaxError("a closing quotation mark");
      const unsigned char c = *p;
      if (c == '"') {
        ++p;
        return true;
      }
      if (c == '\\') {
        const unsigned char* at = p;
        if (!escape(out)) {
          p = at;
          return syntaxError("an escape sequence of JSON");
        }
      } else if (c < 0x20) {
        return syntaxError(kNoControlBytes);
      } else {
        // Not part of a valid sequence: each such byte reads as U+FFFD.
        out += kReplacement;
        ++p;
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

  bool escape(std::string& out) {
    if (end - p < 2) return false;
    const unsigned char c = p[1];
    p += 2;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += static_cast<char>(c);
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    const long unit = hex4(p);
    if (unit < 0) return false;
    p += 4;
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      // Only a high surrogate followed at once by an escaped low surrogate
      // makes a character; any other surrogate reads as U+FFFD on its own,
      // and what follows it is read afresh.
      if (unit <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
        const long low = hex4(p + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          p += 6;
          appendUtf8(out, 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                              (static_cast<std::uint32_t>(low) - 0xDC00));
          return true;
        }
      }
      out += kReplacement;
      return true;
    }
    appendUtf8(out, static_cast<std::uint32_t>(unit));
    return true;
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
      const std::string_view member = name();
      if (failed) return false;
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

  // The member name at `p`, decoded. It points into the input when it holds
  // nothing to decode, else into a buffer that the next name reuses.
  std::string_view name() {
    const unsigned char* start = p + 1;
    const unsigned char* stop = findStop(start, end);
    if (stop < end && *stop == '"') {
      p = stop + 1;
      return {reinterpret_cast<const char*>(start), static_cast<std::size_t>(stop - start)};
    }
    nameBuffer.clear();
    failed = !string(nameBuffer);
    return nameBuffer;
  }

  // The value at `p` read into a field of each type. Null leaves a field as it
  // is, except that it makes a deadline absent and a list empty.

  bool value(std::string& target) {
    if (at('"')) {
      target.clear();
      return string(target);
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
    timeBuffer.clear();
    if (!string(timeBuffer)) return false;
    const auto parsed = parseRfc3339(timeBuffer);
    if (!parsed) {
      setWhy({.rule = Rule::NotATime,
              .found = timeBuffer,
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
  bool failed = false;
  std::string nameBuffer;
  std::string timeBuffer;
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
  if (read) return {};
  Violation why = std::move(reader.why);
  why.failure = ErrInvalid;
  // Every failing path records a rule; this only guards against one that does not.
  if (why.rule == Rule::None) why.rule = Rule::Syntax;
  return why;
}

}  // namespace

Result<std::string> ToJSON(const Config& config) { return writeValue(config); }
Result<std::string> ToJSON(const Assignment& assignment) { return writeValue(assignment); }
Result<std::string> ToJSON(const AgentInput& input) { return writeValue(input); }
Result<std::string> ToJSON(const Output& output) { return writeValue(output); }
Result<std::string> ToJSON(const Event& event) { return writeValue(event); }
Result<std::string> ToJSON(const Record& record) { return writeValue(record); }

std::string ToJSONStrings(std::span<const std::string> strings) {
  // Only a time can fail to be written, and a list of strings holds none.
  return *writeValue(strings);
}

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

Result<Assignment> asStored(const Assignment& assignment) {
  // A failed write leaves an empty text, whose reading fails.
  const std::string text = ToJSON(assignment).value_or(std::string());
  Assignment stored = assignment;
  if (auto ec = DecodePlain(text, stored)) return fail(ec);
  return stored;
}

std::optional<MemberDifference> firstDifference(const Assignment& a, const Assignment& b) {
  std::optional<MemberDifference> found;
  const auto text = [](const auto& value) -> std::string {
    if constexpr (kIsOptional<std::remove_cvref_t<decltype(value)>>) {
      if (!value) return "absent";
    }
    return writeValue(value).value_or(std::string());
  };
  forEachField<Assignment>([&](auto i) {
    constexpr std::size_t index = decltype(i)::value;
    const auto& first = fieldAt<index>(a);
    const auto& second = fieldAt<index>(b);
    if (found || first == second) return;
    found = MemberDifference{std::string(kNames<Assignment>[index]), text(first), text(second)};
  });
  return found;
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

std::error_code LineWriter::Write(const Output& output) const {
  auto json = ToJSON(output);
  if (!json) return json.error();
  *json += '\n';
  return writeAll(fd, *json);
}

}  // namespace connector
