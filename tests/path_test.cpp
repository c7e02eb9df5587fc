/*
 * Checks the text and path helpers against tables of inputs and expected results, where a failing
 * row prints its input and the loop goes on to the next.
 */
#include "system/path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/text.hpp"

namespace connector {
namespace {

TEST(TakePiece, SeesEveryPieceButNoneAfterATrailingSeparator) {
  const struct {
    const char* text;
    const char* separator;
    std::vector<std::string> want;
  } cases[] = {
      {"a:b:c", ":", {"a", "b", "c"}},
      {"::a", ":", {"", "", "a"}},
      {"a:", ":", {"a"}},
      {"", ":", {}},
      {"abc", ":", {"abc"}},
      {"a, b,c", ", ", {"a", "b,c"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // The loop ends only because takePiece shortens `rest`: for "a:" it is empty after "a", so no
    // empty last piece follows, while "::a" still yields its two leading empty ones.
    for (std::string_view rest = c.text; !rest.empty();)
      got.emplace_back(takePiece(rest, c.separator));
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(LowerHex, WritesTwoDigitsForEachByte) {
  // 0x00 and 0x0f would expose a lost leading zero.
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(lowerHex(bytes), "000fa0ff");
  EXPECT_EQ(lowerHex({}), "");
}

// No directory here needs to exist, as ".." is resolved in the text alone: "a/../.." with "x"
// becomes "../x", while at the root ".." is dropped.
TEST(JoinPath, CleansTheJoinedPathLexically) {
  const struct {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {"/srv/state", "private-state", "/srv/state/private-state"},
      {"/srv//state/", "fixture-relay", "/srv/state/fixture-relay"},
      {"/srv/./state/.", "x", "/srv/state/x"},
      {"/srv/gone/../state", "x", "/srv/state/x"},
      {"/srv/a/b/../../state", "x", "/srv/state/x"},
      {"/..", "x", "/x"},
      {"/", "x", "/x"},
      {"a/../..", "x", "../x"},
      {"", "x", "x"},
      {"/a", "..", "/"},
      {"a", "..", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
}

// A trailing slash does not count as the last one, and the parent is not cleaned: "a/b//c/" gives
// "a/b/" and "c".
TEST(SplitPath, TakesThePathApartAtItsLastSlash) {
  const struct {
    const char* path;
    const char* parent;
    const char* name;
  } cases[] = {
      {"/srv/state/private-state", "/srv/state", "private-state"},
      {"a/b//c/", "a/b/", "c"},
      {"/state", "/", "state"},
      {"state", ".", "state"},
      {"/", "/", "/"},
      {"", ".", ""},
  };
  for (const auto& c : cases) {
    const SplitPath got = splitPath(c.path);
    EXPECT_EQ(got.parent, c.parent) << c.path;
    EXPECT_EQ(got.name, c.name) << c.path;
  }
}

}  // namespace
}  // namespace connector
