#pragma once

// What the writer and the reader of the JSON form share: the member list of
// each record, said once for both, and the bytes that stop their scans of
// ordinary text. Included only by json_write.cpp and json_read.cpp.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "records/records.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace connector::json_form {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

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

inline constexpr std::array<bool, 256> kReadStop = makeStopTable(Stops::Reading);
inline constexpr std::array<bool, 256> kWriteStop = makeStopTable(Stops::Writing);

// How a scan goes: sixteen bytes at a time where the processor can, or one
// byte at a time, which every processor can and which the tests hold the
// other against.
enum class Scan { Blocks, Bytes };

#if defined(__SSE2__)
// A bit for each byte of the block `v` that the reader must look at, lowest
// bit first: control and non-ASCII bytes, quotation marks and backslashes.
inline int readStops(__m128i v) noexcept {
  const __m128i hit = _mm_or_si128(
      _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  return _mm_movemask_epi8(hit);
}

// How many bytes from the start of the block `v`, whose non-ASCII bytes are
// the bits of `high`, are ASCII or whole valid UTF-8 sequences by
// utf8::sequenceLength's rules (no overlong form, no surrogate, nothing above
// U+10FFFF). The count ends at the first byte of a sequence that is invalid or
// that the block cuts off, and at a byte that belongs to no sequence; what
// ends it is left to the byte-at-a-time rules, so that a miscount could only
// ever send valid text there too, never let invalid text through.
inline int validUtf8Prefix(__m128i v, unsigned high) noexcept {
  // The non-ASCII bytes below `limit` (0x80 to 0xFF): as signed bytes they
  // are negative, and below limit - 256, which no ASCII byte is.
  const auto below = [v](int limit) {
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(limit - 256)))));
  };
  const auto equal = [v](int byte) {
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(byte)))));
  };
  const unsigned cont = below(0xC0);
  const unsigned belowC2 = below(0xC2), belowE0 = below(0xE0), belowF0 = below(0xF0);
  const unsigned belowF5 = below(0xF5);
  const unsigned lead2 = belowE0 & ~belowC2;
  const unsigned lead3 = belowF0 & ~belowE0;
  const unsigned lead4 = belowF5 & ~belowF0;
  // C0, C1 and F5 to FF start no sequence.
  const unsigned stray = (belowC2 & ~cont) | (high & ~belowF5);
  // Bit i of nextN: byte i + N is a continuation byte; past the block it is not.
  const unsigned next1 = cont >> 1, next2 = cont >> 2, next3 = cont >> 3;
  // The second byte's narrower ranges after E0 (A0..BF), ED (80..9F), F0 (90..BF), F4 (80..8F).
  const unsigned nextBelowA0 = below(0xA0) >> 1, nextBelow90 = below(0x90) >> 1;
  const unsigned range = (equal(0xE0) & nextBelowA0) | (equal(0xED) & ~nextBelowA0) |
                         (equal(0xF0) & nextBelow90) | (equal(0xF4) & ~nextBelow90);
  const unsigned badLead =
      (lead2 & ~next1) | (lead3 & ~(next1 & next2)) | (lead4 & ~(next1 & next2 & next3)) | range;
  // A continuation byte that no lead before it calls for.
  const unsigned expected = ((lead2 | lead3 | lead4) << 1) | ((lead3 | lead4) << 2) | (lead4 << 3);
  const unsigned orphan = cont & ~expected;
  return __builtin_ctz(stray | badLead | orphan | 0x10000u);
}
#endif

// The first byte from `p` that the reader must look at (a control byte, a
// non-ASCII byte, a quotation mark or a backslash), or `end`.
template <Scan scan>
const unsigned char* findReadStop(const unsigned char* p, const unsigned char* end) noexcept {
#if defined(__SSE2__)
  if constexpr (scan == Scan::Blocks) {
    while (end - p >= 16) {
      const int mask = readStops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
      p += 16;
    }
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

}  // namespace connector::json_form
