/*
 * Turns a policy into what a backup should save. Build returns the bare paths when nothing narrows
 * them; otherwise it works out one cutoff and hands each path in turn to a Walker, which adds to
 * Files and Skipped of the same Selection. Subfolders are opened from their parent Folder, while a
 * prefix string carries the path text for the list. Something unreadable adds one to Skipped and
 * the walk goes on with the next item.
 */
#include "selection/selection.h"

#include <algorithm>
#include <optional>

#include "base/strings.h"
#include "selection/walk.h"

namespace velmora::selection {
namespace {

using std::chrono::seconds;

// Keeps a reference to the Selection it fills, which must outlive it.
class Walker {
 public:
  Walker(const api::Policy& p, std::optional<Time> cutoff, Selection& out)
      : recursive_(p.Recursive),
        olderThan_(p.AgeFilter && p.AgeFilter->Mode == "older_than"),
        cutoff_(cutoff),
        exts_(normalizeExtensions(p.Extensions.value_or(std::vector<std::string>{}))),
        out_(out) {}

  void path(const std::string& p) {
    // A NUL would end the name early here and split it in restic's list.
    auto info = p.find('\0') == std::string::npos ? statPath(p) : std::nullopt;
    if (!info) {
      out_.Skipped++;
      return;
    }
    if (info->kind == Kind::folder) {
      // A folder named by the policy is listed even when the policy is not recursive; recursive_
      // only governs the folders inside it.
      auto dir = Folder::open(p);
      if (!dir) {
        out_.Skipped++;
        return;
      }
      folder(*dir, walkRoot(p));
      return;
    }
    if (passes(lastName(p), *info)) out_.Files.push_back(p);
  }

 private:
  bool timeOk(const Info& info) const {
    if (!cutoff_) return true;
    if (!info.mtime) return false;
    // A file exactly at the cutoff is not older, so it falls on the newer side and no file passes
    // both ways.
    return olderThan_ ? *info.mtime < *cutoff_ : *info.mtime >= *cutoff_;
  }

  bool passes(std::string_view name, const Info& info) const {
    if (info.kind != Kind::file && info.kind != Kind::link) return false;
    return matchesExtension(name, exts_) && timeOk(info);
  }

  // Walks the open folder, its entries in byte order.
  void folder(Folder& dir, const std::string& prefix) {
    auto entries = dir.list();
    if (!entries) {
      out_.Skipped++;
      return;
    }
    // Makes the result independent of the order the system lists in. A subfolder's files land
    // where the folder's own name sorts.
    std::sort(entries->begin(), entries->end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (const auto& e : *entries) entry(dir, prefix, e);
  }

  void entry(const Folder& dir, const std::string& prefix, const Entry& e) {
    if (e.unnamed) {
      out_.Skipped++;
      return;
    }
    const Kind kind = e.info.kind;
    // An unknown kind may turn out to be a folder, whose name need not match, so it goes on to the
    // stat below.
    const bool mayBeDir = kind == Kind::folder || kind == Kind::unknown;
    // Names that cannot match are settled without touching the disk.
    if (!mayBeDir && !matchesExtension(e.name, exts_)) return;
    if (!mayBeDir && kind != Kind::file && kind != Kind::link) return;
    Info info = e.info;
    // The extra stat is made only for an unknown kind or for a time the cutoff needs and the
    // listing did not give.
    if (kind == Kind::unknown || (cutoff_ && !info.mtime && kind != Kind::folder)) {
      auto st = dir.stat(e.name);
      if (!st) {
        out_.Skipped++;
        return;
      }
      info = *st;
    }
    std::string full = joinName(prefix, e.name);
    if (info.kind == Kind::folder) {
      // Left out by the policy, so not counted as skipped.
      if (!recursive_) return;
      auto sub = dir.child(e.name);
      if (!sub) {
        out_.Skipped++;
        return;
      }
      folder(*sub, full);
      return;
    }
    // Entries of unknown kind came past the early checks, so kind and name are tested again here.
    if (passes(e.name, info)) out_.Files.push_back(std::move(full));
  }

  bool recursive_;
  bool olderThan_;
  std::optional<Time> cutoff_;
  std::vector<std::string> exts_;
  Selection& out_;
};

}  // namespace

std::vector<std::string> normalizeExtensions(const std::vector<std::string>& extensions) {
  std::vector<std::string> out;
  for (const auto& e : extensions) {
    std::string_view s = trim(e);
    // Only one dot is taken off and one is put back, so "pdf" and ".pdf" agree and "..gz" stays
    // "..gz".
    if (!s.empty() && s.front() == '.') s.remove_prefix(1);
    if (s.empty()) continue;
    out.push_back("." + lower(s));
  }
  return out;
}

bool matchesExtension(std::string_view name, const std::vector<std::string>& normalized) {
  if (normalized.empty()) return true;
  std::string n = lower(lastName(name));
  return std::any_of(normalized.begin(), normalized.end(), [&](const std::string& ext) { return n.ends_with(ext); });
}

Time cutoffDays(Time now, int days) {
  if (days == 0) return now;
  // localDaysBack works in whole seconds, so the fraction is split off and added back at the end:
  // 12:00:00.25 keeps its 0.25 s.
  auto secs = std::chrono::floor<seconds>(now);
  auto back = localDaysBack(secs.time_since_epoch().count(), days);
  // Without a local calendar answer, each day counts as 24 hours.
  if (!back) return now - std::chrono::hours(24) * days;
  return Time(seconds(*back)) + (now - secs);
}

Selection Build(const api::Policy& policy, Time now) {
  Selection sel;
  sel.Paths = policy.Paths.value_or(std::vector<std::string>{});
  auto exts = normalizeExtensions(policy.Extensions.value_or(std::vector<std::string>{}));
  // Tested after normalizing, so a list of blanks and lone dots counts as no filter. A policy that
  // is not recursive still needs the walk, because bare paths cannot leave subfolders out.
  if (policy.Recursive && exts.empty() && !policy.AgeFilter) return sel;
  std::optional<Time> cutoff;
  if (policy.AgeFilter) cutoff = cutoffDays(now, policy.AgeFilter->Days);
  sel.Filtered = true;
  Walker w(policy, cutoff, sel);
  // The walker changes only Files and Skipped, so iterating over Paths stays valid.
  for (const auto& p : sel.Paths) w.path(p);
  return sel;
}

}  // namespace velmora::selection
