/*
 * Builds a map from ref name to object id out of a repository's files, and turns such a map into
 * text and back. readRefFiles runs readPacked once and then readLoose for each prefix into the
 * same RefMap, so the order of the calls decides which value stays. Both readers and parseRefList
 * test what they store with isObjectID and validRefName. An error ends the read, and the partly
 * filled map is dropped.
 */
#include "mirror/refs.h"

#include <cstring>
#include <filesystem>

#include "core/files.h"

namespace mirror {
namespace {

namespace fs = std::filesystem;

bool hasPrefix(std::string_view s, const std::vector<std::string_view>& prefixes) {
  for (auto p : prefixes) {
    if (s.substr(0, p.size()) == p) return true;
  }
  return false;
}

// Checks the form of every line, also of refs outside the prefixes; the filter comes last and
// decides only what enters out.
core::Status readPacked(const std::string& gitDir, const std::vector<std::string_view>& prefixes,
                        RefMap& out) {
  const std::string path = gitDir + "/packed-refs";
  auto text = core::ReadFile(path);
  if (!text.ok()) return text.status();
  if (!text->has_value()) return core::OkStatus();
  std::string_view rest = **text;
  bool first = true, afterRef = false;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // A cut file must fail here: a name cut to "refs/heads/mai" would still pass validRefName.
    if (nl == std::string_view::npos) return core::Errorf(path + ": unterminated last line");
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    const bool wasFirst = std::exchange(first, false);
    if (wasFirst && line.substr(0, 17) == "# pack-refs with:") continue;
    if (!line.empty() && line[0] == '^') {
      // The peeled value of the annotated tag on the line before.
      if (!afterRef || !isObjectID(line.substr(1))) {
        return core::Errorf(path + ": unexpected line " + std::string(line));
      }
      // The tag keeps its own id in the map. Clearing the flag makes a second "^" line in a row an
      // error.
      afterRef = false;
      continue;
    }
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos || !isObjectID(line.substr(0, sp)) ||
        !validRefName(line.substr(sp + 1))) {
      return core::Errorf(path + ": unexpected line " + std::string(line));
    }
    afterRef = true;
    std::string_view name = line.substr(sp + 1);
    if (hasPrefix(name, prefixes)) out[std::string(name)] = std::string(line.substr(0, sp));
  }
  return core::OkStatus();
}

// prefix must end in "/", since its last character is dropped unseen: "refs/heads/" is read from
// gitDir/refs/heads.
core::Status readLoose(const std::string& gitDir, std::string_view prefix, RefMap& out) {
  std::string dir = gitDir + "/" + std::string(prefix);
  dir.pop_back();  // the trailing "/"
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    if (ec) return core::Errorf("stat " + dir + ": " + ec.message());
    return core::OkStatus();
  }
  const fs::path base(gitDir);
  fs::recursive_directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    const bool link = e.is_symlink(ec);
    // Evaluated only while ec is clear, so that this call cannot overwrite an error of the one
    // before.
    const bool directory = !ec && e.is_directory(ec);
    if (ec) return core::Errorf("stat " + e.path().string() + ": " + ec.message());
    if (link || directory) continue;  // a symbolic ref holds no value of its own
    // Relative to gitDir and with "/" on any platform, the name equals the one packed-refs uses,
    // so the assignment below replaces the packed id.
    std::string name = e.path().lexically_relative(base).generic_string();
    // Lock files and names git would refuse (a file put there by hand).
    if (!validRefName(name)) continue;
    if (!e.is_regular_file(ec)) {
      return core::Errorf("unexpected ref file " + e.path().string() + " (not a plain file)");
    }
    auto text = core::ReadFile(e.path().string());
    if (!text.ok()) return text.status();
    if (!text->has_value()) return core::Errorf("ref file " + e.path().string() + " vanished");
    std::string_view v = **text;
    // One newline at most is dropped; any other trailing character makes the id check below fail.
    if (!v.empty() && v.back() == '\n') v.remove_suffix(1);
    if (v.substr(0, 5) == "ref: ") continue;  // a symbolic ref names another, holds no value
    if (!isObjectID(v)) return core::Errorf("unreadable ref file " + e.path().string());
    out[std::move(name)] = std::string(v);
  }
  // A failed increment ends the loop like a normal end does, so ec must be looked at once more.
  if (ec) return core::Errorf("list " + dir + ": " + ec.message());
  return core::OkStatus();
}

}  // namespace

core::Result<RefMap> readRefFiles(const std::string& gitDir,
                                  const std::vector<std::string_view>& prefixes) {
  RefMap refs;
  if (auto s = readPacked(gitDir, prefixes, refs); !s) return s;
  for (auto p : prefixes) {
    if (auto s = readLoose(gitDir, p, refs); !s) return s;
  }
  return refs;
}

bool validRefName(std::string_view name) {
  if (name.empty() || name == "@" || name.find('/') == std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos) {
    return false;
  }
  if (name.back() == '.') return false;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    // On the last component slash is npos; the huge length is then clamped to the rest of the
    // name.
    std::string_view comp = name.substr(start, slash - start);
    // An empty component means a leading, trailing or doubled "/".
    if (comp.empty() || comp.front() == '.') return false;
    if (comp.size() >= 5 && comp.substr(comp.size() - 5) == ".lock") return false;
    for (char c : comp) {
      // Without the cast, bytes from 0x80 up (UTF-8 names) could be negative and be refused as
      // control characters.
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f) return false;
      // strchr would also find the terminating NUL, but the check above has already refused that
      // byte.
      if (std::strchr(" ~^:?*[\\", c) != nullptr) return false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

bool isObjectID(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The map's order sorts the lines by name, so equal maps give identical text.
std::string formatRefList(const RefMap& refs) {
  std::string out;
  for (const auto& [name, id] : refs) {
    out += id;
    out += ' ';
    out += name;
    out += '\n';
  }
  return out;
}

// Empty text gives an empty map, and of two lines with the same name the last wins. Unlike
// readPacked it takes neither a header nor peeled lines.
core::Result<RefMap> parseRefList(std::string_view text) {
  RefMap refs;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return core::Errorf("unterminated last line");
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos || !isObjectID(line.substr(0, sp)) ||
        !validRefName(line.substr(sp + 1))) {
      return core::Errorf("unexpected line " + std::string(line));
    }
    refs[std::string(line.substr(sp + 1))] = std::string(line.substr(0, sp));
  }
  return refs;
}

}  // namespace mirror
