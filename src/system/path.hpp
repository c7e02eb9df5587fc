#pragma once

#include <string>
#include <string_view>

namespace connector {

// Whether `path` is absolute, judged by its first byte alone ("/"): nothing is
// cleaned or resolved, so that a path is taken exactly as it was given.
bool isAbsolutePath(std::string_view path) noexcept;

// `dir` and `name` joined with "/" and cleaned lexically: repeated "/"
// collapse, "." elements drop, ".." removes the element before it (and is
// dropped right after the root), a trailing "/" goes. Nothing is resolved on
// disk, so symbolic links are not followed. An empty result is ".".
std::string joinPath(const std::string& dir, const std::string& name);

// `path` taken apart at its last "/": the directory that holds it ("." for a
// bare name, "/" for a name at the root) and the last component, trailing
// slashes dropped. Nothing is cleaned: "a/b//c/" gives "a/b/" and "c".
struct SplitPath {
  std::string parent;
  std::string name;
};
SplitPath splitPath(const std::string& path);

}  // namespace connector
