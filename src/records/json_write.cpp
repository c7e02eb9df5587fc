// Writing the one JSON form of the records: compact, members in field order,
// the escaping that record file names depend on.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "records/json.hpp"
#include "records/json_form.hpp"
#include "system/time.hpp"
#include "system/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace connector {
namespace {

using namespace json_form;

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
// The room asked for follows the chunk's own length: the buffer's growth is
// zero-filled, and a short text must not make a small record's buffer grow
// to the room of a whole chunk.
constexpr std::size_t kChunk = 4096;
constexpr std::size_t chunkRoom(std::size_t chunk) { return (chunk + 32) * 6; }

// The length of the run of bytes from `p`, at most `n`, that are written as they are.
std::size_t plainRun(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (const int mask = _mm_movemask_epi8(writeStops(v)); mask != 0) {
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
#endif
  while (i < n && !kWriteStop[p[i]]) ++i;
  return i;
}

void appendString(Buffer& out, std::string_view text) {
  out.put('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    // A run of plain ASCII, most of a usual text, goes in as it is and takes
    // only its own room: the room for escapes asked for below is growth that
    // is zero-filled and copied, and such a run would never use it.
    const std::size_t plain = plainRun(p, static_cast<std::size_t>(end - p));
    out.append(std::string_view(reinterpret_cast<const char*>(p), plain));
    p += plain;
    if (p == end) break;
    const std::size_t chunk = std::min<std::size_t>(kChunk, end - p);
    char* w = out.room(chunkRoom(chunk));
    const unsigned char* const stop = p + chunk;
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

}  // namespace

Result<std::string> ToJSON(const Config& config) { return writeValue(config); }
Result<std::string> ToJSON(const Assignment& assignment) { return writeValue(assignment); }
Result<std::string> ToJSON(const AgentInput& input) { return writeValue(input); }
Result<std::string> ToJSON(const Output& output) { return writeValue(output); }
Result<std::string> ToJSON(const Event& event) { return writeValue(event); }
Result<std::string> ToJSON(const Record& record) { return writeValue(record); }

RecordFrame ToJSONFrame(std::string_view assignment, const std::string& phase,
                        std::int64_t deliveredCount) {
  // The members' prefixes are those of the whole record's form, so that the
  // two cannot drift apart.
  static_assert(kNames<Record>.size() == 4 && kNames<Record>[2] == "events",
                "a record's events come between its frame's head and tail");
  const auto prefix = [](auto index) -> std::string_view {
    constexpr auto& bytes = kPrefix<Record, decltype(index)::value>;
    return {bytes.data(), bytes.size()};
  };
  RecordFrame frame;
  frame.head.reserve(assignment.size() + phase.size() + 40);
  frame.head += prefix(std::integral_constant<std::size_t, 0>{});
  frame.head += assignment;
  frame.head += prefix(std::integral_constant<std::size_t, 1>{});
  // Only a time can fail to be written, and neither of these is one.
  frame.head += *writeValue(phase);
  frame.head += prefix(std::integral_constant<std::size_t, 2>{});
  frame.head += '[';
  frame.tail = ']';
  frame.tail += prefix(std::integral_constant<std::size_t, 3>{});
  frame.tail += *writeValue(deliveredCount);
  frame.tail += '}';
  return frame;
}

std::string ToJSONStrings(std::span<const std::string> strings) {
  // Only a time can fail to be written, and a list of strings holds none.
  return *writeValue(strings);
}

std::optional<MemberDifference> FirstDifference(const Assignment& a, const Assignment& b) {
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

}  // namespace connector
