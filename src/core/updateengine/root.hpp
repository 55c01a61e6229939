#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace updateengine {

// The install root of a product: "/quillbar/<product>" when that is a
// directory, else "/<product>" when that is one, else "/quillbar/<product>".
std::string RootFor(std::string_view product);

// The same choice over explicit candidates: the first that is a directory,
// else the first candidate. Any failure to examine a path counts as "not a
// directory".
std::string FirstDirectory(const std::vector<std::string>& candidates);

}  // namespace updateengine
