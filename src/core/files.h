// Small file-system helpers with the project's error texts ("<op> <path>:
// <reason>"). Safe from any thread; they act on the file system, which other
// threads and processes may change at the same time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace core {

// "<op> <path>: <strerror(err)>"
Status PathError(std::string_view op, const std::string& path, int err);

// Creates dir and its missing ancestors with mode 0755 (less the umask).
// A directory that exists, or that another creator makes meanwhile, is
// fine. When made is given, the directories this call created are added to
// it, outermost first, so that a caller can take them back.
Status MakeDirs(const std::string& dir, std::vector<std::string>* made = nullptr);

// The whole file at path, or none when it does not exist.
Result<std::optional<std::string>> ReadFile(const std::string& path);

}  // namespace core
