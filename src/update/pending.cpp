// update.json: the record of an update that the next start settles.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/oserror.h"
#include "update/internal.h"

namespace velmora::update {

namespace {

const char kFile[] = "update.json";

Error typeError(const char* key, const char* want) { return Error(format("update.json: %q no es %s", key, want)); }

}  // namespace

// Keys follow the order of the assignments, since ordered_json keeps insertion order. An empty
// Failure writes no key, and text that is not valid UTF-8 gets replacement characters: by default
// dump would throw on it.
std::string Encode(const Pending& p) {
  nlohmann::ordered_json j;
  j["runId"] = p.RunID;
  j["jobId"] = p.JobID;
  j["from"] = p.From;
  j["to"] = p.To;
  j["binaries"] = p.Binaries;
  j["startedAt"] = formatRFC3339(p.StartedAt);
  j["attempts"] = p.Attempts;
  if (!p.Failure.empty()) j["failure"] = p.Failure;
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A key that is absent or null leaves its field at the default and unknown keys are ignored, while
// a value of the wrong type fails the whole record: {"attempts": null} gives 0, {"attempts": "x"}
// an error.
Result<Pending> Decode(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(errorf("update.json: %w", parsed.error()));
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return fail(Error("update.json: se esperaba un objeto JSON"));
  Pending p;
  for (auto [key, out] :
       {std::pair{"runId", &p.RunID}, {"jobId", &p.JobID}, {"from", &p.From}, {"to", &p.To}, {"failure", &p.Failure}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(typeError(key, "un texto"));
    *out = it->get<std::string>();
  }
  if (auto it = j.find("binaries"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail(typeError("binaries", "una lista"));
    for (const auto& b : *it) {
      if (!b.is_string()) return fail(typeError("binaries", "una lista de textos"));
      p.Binaries.push_back(b.get<std::string>());
    }
  }
  if (auto it = j.find("startedAt"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return fail(typeError("startedAt", "un texto"));
    auto t = parseRFC3339(it->get<std::string>());
    if (!t) return fail(errorf("update.json: %w", t.error()));
    p.StartedAt = *t;
  }
  if (auto it = j.find("attempts"); it != j.end() && !it->is_null()) {
    // The bound keeps the cast to int in range. A float such as 2.0 is refused, and an unsigned
    // number past int64's maximum turns negative in the conversion, so the check against 0 stops
    // it.
    if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 1000000)
      return fail(typeError("attempts", "un número válido"));
    p.Attempts = int(it->get<int64_t>());
  }
  return p;
}

Result<std::optional<Pending>> Load(const std::string& stateDir) {
  auto text = readFile(joinPath(stateDir, kFile), 1 << 20);
  if (!text) {
    // No file means that no update is pending, a normal start; other read errors reach the caller.
    if (Is(text.error(), ErrNotExist)) return std::optional<Pending>();
    return fail(text.error());
  }
  auto p = Decode(*text);
  if (!p) return fail(p.error());
  return std::optional<Pending>(std::move(*p));
}

Error Save(const std::string& stateDir, const Pending& p) {
  if (Error e = FileSystem::real().makeDirs(stateDir, 0700)) return e;
  return writeFileAtomic(stateDir, kFile, Encode(p));
}

Error Clear(const std::string& stateDir) {
  std::string path = joinPath(stateDir, kFile);
  if (Error e = FileSystem::real().remove(path); e && !Is(e, ErrNotExist)) return e;
  // The folder is synced even when the file was already gone, so a removal that an earlier call
  // could not sync is made durable by repeating it.
  return FileSystem::real().syncDir(stateDir);
}

Error Restore(const Pending& p) {
  // Last replaced, first restored: the agent, which finishes an interrupted
  // restore at its next start, goes back before the files it manages.
  Error all;
  for (auto b = p.Binaries.rbegin(); b != p.Binaries.rend(); ++b) all = Join(all, restore(*b));
  return all;
}

Error Rollback(Pending& p, const std::string& stateDir, const std::string& reason) {
  // The record changes last: p is assigned once the copy is on disk. If Save fails, a second call
  // finds no ".prev" files, for which restore does nothing, and gets straight to saving.
  if (Error e = Restore(p)) return e;
  Pending next = p;
  next.Failure = reason;
  if (Error e = Save(stateDir, next)) return e;
  p = std::move(next);
  return {};
}

void Cleanup(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    // An empty path would turn into a plain ".failed" in the working directory.
    if (path.empty()) continue;
    std::error_code ec;
    std::filesystem::remove(utf8Path(path + ".failed"), ec);
    std::filesystem::remove_all(utf8Path(joinPath(parentDir(path), ".update")), ec);
  }
}

}  // namespace velmora::update
