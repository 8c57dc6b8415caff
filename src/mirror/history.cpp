/*
 * Saves what a fetch overwrites or deletes by creating refs to the old ids under a time-stamped
 * directory. Begin has to run before the fetch and Keep after it on the same object, because Keep
 * compares the before_ map that Begin filled with the refs as they then stand. The same map lies
 * in a note file in the repository, so the next Begin can take up a run that was cut short. Expire
 * needs neither call: it reads a kept ref's age from its name, which keptStamp helped to build.
 */
#include "mirror/history.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"

namespace mirror {
namespace {

constexpr std::string_view kHeadsPrefix = "refs/heads/";
const std::vector<std::string_view> kFetched = {"refs/heads/", "refs/tags/"};
const std::vector<std::string_view> kKept = {kKeptNamespace};

// The note Begin leaves in the repository (git ignores files it does not
// know in a repository's directory).
constexpr std::string_view kNoteName = "ferncot-fetch-refs";

// Replaces path in one step: the text goes to a temporary name beside it, which is then renamed
// over it, so a reader finds either the previous file or the whole new one.
core::Status writeFile(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return core::PathError("create", tmp, errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return core::PathError("write", tmp, e);
    }
    done += static_cast<size_t>(n);
  }
  // On disk before it replaces anything: the note is for runs that end
  // abruptly, the machine's end included.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return core::PathError("write", tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return core::PathError("rename", tmp, e);
  }
  return core::OkStatus();
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether some ref of refs lies below the directory prefix (ending in "/").
bool anyBelow(const RefMap& refs, const std::string& prefix) {
  // Names sharing a prefix sort next to each other, so if the first name not ordered before the
  // prefix lacks it, no other has it.
  auto it = refs.lower_bound(prefix);
  return it != refs.end() && startsWith(it->first, prefix);
}

std::string shortID(std::string_view id) { return std::string(id.substr(0, 7)); }

}  // namespace

History::History(const GitOptions& git, std::string gitDir)
    : git_(git), gitDir_(std::move(gitDir)) {}

std::string History::notePath() const { return gitDir_ + "/" + std::string(kNoteName); }

// An absent note is no error. Other failures are only logged; the next Begin may then start from
// the older refs still listed there.
void History::dropNote() const {
  if (::unlink(notePath().c_str()) != 0 && errno != ENOENT) {
    core::Logf("ferncot: remove {}: {}", notePath(), std::strerror(errno));
  }
}

core::Result<RefMap> History::read(const core::Context& ctx,
                                   const std::vector<std::string_view>& prefixes) const {
  auto files = readRefFiles(gitDir_, prefixes);
  if (files.ok()) return files;
  // A layout this reader does not know: git itself knows it.
  core::Logf("ferncot: {}: reading refs from git instead: {}", gitDir_, files.status().message());
  std::vector<std::string> args = {"-C", gitDir_, "for-each-ref",
                                   "--format=%(objectname) %(refname)"};
  // Cuts the final slash, so each prefix must end in one: "refs/heads/" becomes "refs/heads",
  // which for-each-ref matches as a whole directory.
  for (auto p : prefixes) args.emplace_back(p.substr(0, p.size() - 1));
  auto out = runGitOutput(ctx, git_, args);
  if (!out.ok()) return out.status();
  return parseRefList(*out);
}

core::Status History::Begin(const core::Context& ctx) {
  // A note that parses wins over the current refs: the unfinished run may already have changed
  // those, and reading them afresh would lose the ids it overwrote.
  auto note = core::ReadFile(notePath());
  if (note.ok() && note->has_value()) {
    auto left = parseRefList(**note);
    if (left.ok()) {
      // A run ended between its fetch and keeping what that fetch overwrote.
      before_ = std::move(*left);
      return core::OkStatus();
    }
    core::Logf("ferncot: {}: ignoring {}: {}", gitDir_, notePath(), left.status().message());
  } else if (!note.ok()) {
    core::Logf("ferncot: {}: ignoring {}: {}", gitDir_, notePath(), note.status().message());
  }
  auto refs = read(ctx, kFetched);
  if (!refs.ok()) return refs.status();
  before_ = std::move(*refs);
  if (before_.empty()) {
    dropNote();
    return core::OkStatus();  // nothing a fetch could overwrite
  }
  return writeFile(notePath(), formatRefList(before_));
}

bool History::fastForward(const core::Context& ctx, const FetchReport& report,
                          const std::string& ref, const std::string& old,
                          const std::string& now) const {
  // When before_ came from a left-over note, old may predate this fetch. The report's ids then do
  // not match, and the answer is kUnknown, which leaves the decision to merge-base.
  switch (report.BranchMove(ref, old, now)) {
    case FetchReport::Move::kFastForward:
      return true;
    case FetchReport::Move::kForced:
      return false;
    case FetchReport::Move::kUnknown:
      break;
  }
  // Any failure counts as "not an ancestor": keeping a ref too many costs
  // a ref, keeping one too few costs the history.
  return runGit(ctx, git_, {"-C", gitDir_, "merge-base", "--is-ancestor", old, now}).ok();
}

core::Result<std::vector<store::HistoryEntry>> History::Keep(const core::Context& ctx,
                                                             std::string_view reportText,
                                                             core::Time now) {
  std::vector<store::HistoryEntry> kept;
  if (before_.empty()) return kept;
  auto after = read(ctx, kFetched);
  if (!after.ok()) return after.status();
  const FetchReport report = FetchReport::Parse(reportText);
  for (const auto& [ref, old] : before_) {
    auto it = after->find(ref);
    const std::string next = it == after->end() ? std::string() : it->second;
    if (next == old) continue;
    // A tag that names another object and a deletion are kept whatever the
    // report says; a branch only when it did not fast-forward.
    if (!next.empty() && startsWith(ref, kHeadsPrefix) &&
        fastForward(ctx, report, ref, old, next)) {
      continue;
    }
    store::HistoryEntry h;
    h.Ref = ref;
    h.Old = old;
    h.New = next;
    kept.push_back(std::move(h));
  }
  if (kept.empty()) {
    dropNote();
    return kept;
  }

  auto existing = read(ctx, kKept);
  if (!existing.ok()) return existing.status();
  const std::string stamp = keptStamp(now);
  // A directory already in use gets a counter: after "20250301T080509Z/" comes
  // "20250301T080509Z-2/", then "-3/". The slash at the end keeps "...Z-2/" from counting as being
  // below "...Z/".
  std::string dir = std::string(kKeptNamespace) + stamp + "/";
  for (int n = 2; anyBelow(*existing, dir); n++) {
    dir = std::string(kKeptNamespace) + stamp + "-" + std::to_string(n) + "/";
  }
  std::string input;
  for (auto& h : kept) {
    h.KeptRef = dir + h.Ref;
    h.At = core::Time{now.sec, 0, 0};
    if (!validRefName(h.KeptRef)) return core::Errorf("invalid kept ref name " + h.KeptRef);
    // "create" fails if the name is taken: nothing is ever overwritten here.
    input += "create " + h.KeptRef + " " + h.Old + "\n";
  }
  // update-ref applies its input as one transaction, so either all the old ids get their kept refs
  // or none does. Standard input also spares the command line a list of any length.
  if (auto s = runGit(ctx, git_, {"-C", gitDir_, "update-ref", "--stdin"}, {}, std::move(input));
      !s) {
    return s;
  }
  // Only now may the note go. The error returns above leave it in place, so the next Begin still
  // knows the old ids.
  dropNote();
  return kept;
}

core::Result<std::vector<std::string>> History::Expire(const core::Context& ctx,
                                                       core::Time cutoff) {
  auto existing = read(ctx, kKept);
  if (!existing.ok()) return existing.status();
  std::vector<std::string> gone;
  std::string input;
  for (const auto& [name, id] : *existing) {
    auto at = keptAt(name);
    // Names without a readable stamp are left alone, and a ref stamped exactly at the cutoff
    // stays.
    if (!at || !(*at < cutoff)) continue;
    // With the id given, git deletes the ref only if it still has that value; a mismatch fails the
    // whole batch.
    input += "delete " + name + " " + id + "\n";
    gone.push_back(name);
  }
  if (gone.empty()) return gone;
  if (auto s = runGit(ctx, git_, {"-C", gitDir_, "update-ref", "--stdin"}, {}, std::move(input));
      !s) {
    return s;
  }
  return gone;
}

// Git forbids colons in ref names. Dropping the dashes as well leaves "-" free to set off the
// counter that Keep may append.
std::string keptStamp(core::Time t) {
  std::string s = core::FormatStored(t);  // 2025-03-01T08:05:09Z
  std::string out;
  for (char c : s) {
    if (c != '-' && c != ':') out += c;
  }
  return out;
}

std::optional<core::Time> keptAt(std::string_view keptRef) {
  if (!startsWith(keptRef, kKeptNamespace)) return std::nullopt;
  std::string_view rest = keptRef.substr(kKeptNamespace.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view dir = rest.substr(0, slash);
  // 20250301T080509Z, or 20250301T080509Z-<n>
  if (dir.size() > 16 && (dir[16] != '-' || !allDigits(dir.substr(17)))) return std::nullopt;
  // Eight date digits, "T", six time digits and "Z" make 16 characters; a shorter directory name
  // fails the size test before s[8] or s[15] is read.
  std::string_view s = dir.substr(0, 16);
  if (s.size() != 16 || !allDigits(s.substr(0, 8)) || s[8] != 'T' || !allDigits(s.substr(9, 6)) ||
      s[15] != 'Z') {
    return std::nullopt;
  }
  std::string text = std::string(s.substr(0, 4)) + "-" + std::string(s.substr(4, 2)) + "-" +
                     std::string(s.substr(6, 2)) + "T" + std::string(s.substr(9, 2)) + ":" +
                     std::string(s.substr(11, 2)) + ":" + std::string(s.substr(13, 2)) + "Z";
  return core::ParseRFC3339(text);
}

std::string keptMessage(const std::vector<store::HistoryEntry>& kept) {
  std::string out = "kept overwritten refs";
  if (!kept.empty()) {
    const auto& first = kept.front();
    // KeptRef ends in Ref, so cutting that length off leaves the directory. The first entry speaks
    // for all, since Keep puts one call's refs under the same directory.
    out += " under " + first.KeptRef.substr(0, first.KeptRef.size() - first.Ref.size());
  }
  out += ":";
  for (size_t i = 0; i < kept.size(); i++) {
    const auto& h = kept[i];
    out += (i == 0 ? " " : ", ") + h.Ref + " " + shortID(h.Old) + " -> " +
           (h.New.empty() ? std::string("deleted") : shortID(h.New));
  }
  return out;
}

}  // namespace mirror
