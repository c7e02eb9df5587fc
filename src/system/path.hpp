#pragma once

#include <string>

namespace connector {

// `dir` and `name` joined with "/" and cleaned lexically: repeated "/"
// collapse, "." elements drop, ".." removes the element before it (and is
// dropped right after the root), a trailing "/" goes. Nothing is resolved on
// disk, so symbolic links are not followed. An empty result is ".".
std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace connector
