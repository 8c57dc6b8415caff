// FetchReport: what `git fetch` says on standard error about each ref it
// updated, in git's documented output form
//
//    <flag> <summary> <from> -> <to> [(<reason>)]
//
// with the flags ' ' fast-forward, '+' forced update, '-' pruned, 't' tag
// update, '*' new ref, '!' rejected, '=' up to date, and short ref names
// (refs/heads/ and refs/tags/ left off). A sync run asks it whether a branch
// that moved did so by fast-forward, so that only runs which overwrote
// something pay for more git processes.
//
// The parser is strict: a line that is not exactly of that form is no
// report line, and an answer is given only when one line names the branch
// and its summary's abbreviated ids are prefixes of the ids the caller
// read itself ("a..b" for a fast-forward, "a...b" for a forced update).
// Anything else is kUnknown, for the caller to settle another way. The
// fetch must run with fetch.output=full and --show-forced-updates: without
// the latter git reports every forced update as a fast-forward.
//
// A plain value; safe to read from any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mirror {

class FetchReport {
 public:
  enum class Move { kUnknown, kFastForward, kForced };

  struct Line {
    char flag = 0;
    std::string summary;  // "1a2b3c4..5d6e7f8", "[new branch]", ...
    std::string from, to;
  };

  FetchReport() = default;
  // The report lines of a fetch's standard error; other lines are dropped.
  static FetchReport Parse(std::string_view stderrText);

  const std::vector<Line>& lines() const { return lines_; }

  // How branch (a full name under refs/heads/) moved from old to now (full
  // object ids), as far as this report says so beyond doubt.
  Move BranchMove(std::string_view branch, std::string_view old, std::string_view now) const;

 private:
  std::vector<Line> lines_;
  // The line of each short name, -1 for a name that two lines give (so that
  // a fetch moving thousands of branches is asked in constant time each).
  std::unordered_map<std::string, int> lineOf_;
};

}  // namespace mirror
