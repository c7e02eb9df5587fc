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

}  // namespace
}  // namespace connector
