/*
 * Turns the text a fetch printed into ref lines and answers from them how one branch moved. Parse
 * cuts the text at newlines, keeps what parseLine accepts and then indexes those lines by target
 * name. BranchMove looks the branch up in that index and checks the line's flag and both
 * abbreviated ids against the caller's ids. Doubt at either stage ends in a dropped line or
 * kUnknown, not in a guess.
 */
#include "mirror/fetch_report.h"

#include <optional>

namespace mirror {
namespace {

constexpr std::string_view kFlags = " +-t*=!";
constexpr std::string_view kHeadsPrefix = "refs/heads/";

bool isSpace(char c) { return c == ' '; }

// A run of characters other than blanks at the front of s, taken off it.
std::string_view takeWord(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && !isSpace(s[n])) n++;
  std::string_view w = s.substr(0, n);
  s.remove_prefix(n);
  return w;
}

// At least one blank, taken off s.
bool takeBlanks(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isSpace(s[n])) n++;
  s.remove_prefix(n);
  return n > 0;
}

std::optional<FetchReport::Line> parseLine(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  // Four characters are the least: once the three that hold the flag are cut off, s.front() below
  // still needs one to read.
  if (s.size() < 4 || s[0] != ' ' || kFlags.find(s[1]) == std::string_view::npos || s[2] != ' ') {
    return std::nullopt;
  }
  FetchReport::Line line;
  line.flag = s[1];
  s.remove_prefix(3);
  // A bracketed summary such as "[new branch]" contains blanks, so it runs to the closing bracket
  // and not to the first blank.
  if (s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    line.summary = std::string(s.substr(0, close + 1));
    s.remove_prefix(close + 1);
  } else {
    line.summary = std::string(takeWord(s));
  }
  if (line.summary.empty() || !takeBlanks(s)) return std::nullopt;
  line.from = std::string(takeWord(s));
  if (line.from.empty() || !takeBlanks(s)) return std::nullopt;
  if (s.substr(0, 3) != "-> ") return std::nullopt;
  s.remove_prefix(3);
  line.to = std::string(takeWord(s));
  if (line.to.empty()) return std::nullopt;
  if (!s.empty()) {
    // Only a reason in parentheses may follow.
    if (!takeBlanks(s) || s.size() < 2 || s.front() != '(' || s.back() != ')') return std::nullopt;
  }
  return line;
}

bool isHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "a<sep>b" with a and b abbreviations (at least 4 hex digits) of old and now.
bool namesMove(std::string_view summary, std::string_view sep, std::string_view old,
               std::string_view now) {
  size_t at = summary.find(sep);
  if (at == std::string_view::npos) return false;
  // "1a2b3c4..5d6e7f8" splits into "1a2b3c4" and "5d6e7f8", which must begin old and now in that
  // order. The split is at the first separator; a further one stays in b and fails isHex.
  std::string_view a = summary.substr(0, at), b = summary.substr(at + sep.size());
  auto abbreviates = [](std::string_view abbrev, std::string_view full) {
    return abbrev.size() >= 4 && abbrev.size() <= full.size() && isHex(abbrev) &&
           full.substr(0, abbrev.size()) == abbrev;
  };
  return abbreviates(a, old) && abbreviates(b, now);
}

}  // namespace

FetchReport FetchReport::Parse(std::string_view text) {
  FetchReport r;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a newline nl is npos and substr takes the whole rest, so a last line that lacks its
    // newline is parsed too.
    if (auto line = parseLine(text.substr(0, nl))) r.lines_.push_back(std::move(*line));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  for (size_t i = 0; i < r.lines_.size(); i++) {
    // A second line for a name finds the entry taken and turns it into -1, and a third leaves it
    // so. The map holds indices, not pointers, so it stays right when a report is copied.
    auto [it, fresh] = r.lineOf_.try_emplace(r.lines_[i].to, static_cast<int>(i));
    if (!fresh) it->second = -1;
  }
  return r;
}

FetchReport::Move FetchReport::BranchMove(std::string_view branch, std::string_view old,
                                          std::string_view now) const {
  if (branch.substr(0, kHeadsPrefix.size()) != kHeadsPrefix) return Move::kUnknown;
  const std::string_view name = branch.substr(kHeadsPrefix.size());
  auto it = lineOf_.find(std::string(name));
  // None, or two lines: a tag of the same short name, or worse.
  if (it == lineOf_.end() || it->second < 0) return Move::kUnknown;
  const Line* found = &lines_[static_cast<size_t>(it->second)];
  // "..." contains "..": the forced form is told apart by its flag first.
  if (found->flag == '+' && namesMove(found->summary, "...", old, now)) return Move::kForced;
  if (found->flag == ' ' && found->summary.find("...") == std::string::npos &&
      namesMove(found->summary, "..", old, now)) {
    return Move::kFastForward;
  }
  return Move::kUnknown;
}

}  // namespace mirror
