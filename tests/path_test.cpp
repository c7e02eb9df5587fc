#include "system/path.hpp"

#include <gtest/gtest.h>

namespace connector {
namespace {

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
