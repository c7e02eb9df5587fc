/*
 * Works on path text alone and keeps no state between calls: joinPath rebuilds a path from the
 * elements it keeps, while splitPath only cuts.
 */
#include "system/path.hpp"

#include <string_view>
#include <vector>

#include "system/text.hpp"

namespace connector {

bool isAbsolutePath(std::string_view path) noexcept { return !path.empty() && path.front() == '/'; }

std::string joinPath(const std::string& dir, const std::string& name) {
  // An empty side adds no "/": an empty `dir` would otherwise turn a relative `name` into an
  // absolute path.
  const std::string joined = dir.empty() ? name : name.empty() ? dir : dir + "/" + name;
  const bool rooted = !joined.empty() && joined.front() == '/';
  // These views point into `joined`, which must stay unchanged until `out` is built.
  std::vector<std::string_view> parts;
  std::string_view rest(joined);
  while (!rest.empty()) {
    const std::string_view part = takePiece(rest, "/");
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." is never popped: "a/../../../b" drops "a", then keeps both others, giving
      // "../../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      // Above the root there is nothing to step back to; a relative path keeps
      // its leading "..".
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

SplitPath splitPath(const std::string& path) {
  if (path.empty()) return {".", ""};
  const auto last = path.find_last_not_of('/');
  if (last == std::string::npos) return {"/", "/"};
  const std::string name = path.substr(0, last + 1);
  const auto slash = name.rfind('/');
  if (slash == std::string::npos) return {".", name};
  // For "/a" the text before the slash is empty, so the root is named outright.
  return {slash == 0 ? "/" : name.substr(0, slash), name.substr(slash + 1)};
}

}  // namespace connector
