// Apply: download a signed release, try it, record it, swap it in.
#include <filesystem>

#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/process.h"
#include "base/strings.h"
#include "update/internal.h"

namespace velmora::update {

namespace {

using namespace std::chrono_literals;

// Applies to each download, so the sums, the signature and two assets can take up to four times
// this.
constexpr Duration kFetchLimit = 15min;
// Shared by the version run and the extra check, which get one deadline together.
constexpr Duration kCheckLimit = 60s;

std::string baseName(const std::string& path) {
  auto name = utf8Path(path).filename().u8string();
  return std::string(name.begin(), name.end());
}

Error fetchInto(const http::Client& client, const Context& parent, const std::string& url, const std::string& path,
                const std::string& digest, size_t limit) {
  auto created = createPrivateFile(path);
  if (!created) return errorf("no se pudo descargar %s: %w", url, created.error());
  Fd out = std::move(*created);
  Sha256 hash;
  size_t got = 0;
  auto [ctx, cancel] = withTimeout(parent, kFetchLimit);
  http::Request req;
  req.url = url;
  req.maxBody = limit + 1;
  req.sink = [&](std::string_view piece) -> Error {
    got += piece.size();
    hash.update(piece);
    return FileSystem::real().writeAll(out.get(), piece, path);
  };
  auto resp = client.send(ctx, req);
  cancel();
  if (!resp) return errorf("no se pudo descargar %s: %w", url, resp.error());
  if (resp->status != 200) return Error(format("no se pudo descargar %s: HTTP %d", url, resp->status));
  if (got > limit) return Error(format("%s es más grande de lo esperado", url));
  if (Error e = FileSystem::real().sync(out.get(), path)) return errorf("no se pudo descargar %s: %w", url, e);
  if (Error e = FileSystem::real().close(out.release(), path)) return errorf("no se pudo descargar %s: %w", url, e);
  if (hash.hex() != digest)
    return Error(format("el checksum de %s no coincide con SHA256SUMS: no se instaló nada", baseName(path)));
  return {};
}

// What one Apply downloads with.
struct Session {
  // Both are references, so the client and context must outlive the Session.
  const http::Client& client;
  const Context& ctx;
  Result<std::string> fetch(const std::string& url, size_t limit) const {
    return update::fetch(client, ctx, url, limit);
  }
  Error fetchBinary(const std::string& url, const std::string& path, const std::string& digest) const {
    return update::fetchBinary(client, ctx, url, path, digest);
  }
};

std::string trimSlash(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// The checked release's replacements, agent last.
Result<std::vector<replacement>> download(const Updater& u, const Session& s, const std::string& version,
                                          const std::string& dir) {
  const std::string base = trimSlash(u.DownloadURL) + "/" + version;
  // The sums are fetched first, but nothing in them is used until the signature over their exact
  // bytes has passed; from then on each asset is bound to the key by its digest.
  auto sums = s.fetch(base + "/SHA256SUMS", kSumsLimit);
  if (!sums) return fail(sums.error());
  auto sig = s.fetch(base + "/SHA256SUMS.sig", kSumsLimit);
  if (!sig) return fail(errorf("el release %s no está firmado: %w", version, sig.error()));
  if (Error e = verifySignature(u.Key, *sums, *sig))
    return fail(errorf("la firma del release %s no es válida (%w): no se instaló nada", version, e));
  auto listed = parseChecksums(*sums);
  const std::string os = u.OS.empty() ? "windows" : u.OS, arch = u.Arch.empty() ? "386" : u.Arch;
  const std::string ext = os == "windows" ? ".exe" : "";
  auto asset = [&](const char* program) { return format("%s-%s-%s%s", program, os, arch, ext); };

  std::vector<replacement> out;
  // restic is managed only when it lies in the agent's folder. A release without the asset is then
  // an error, even if the installed one would need no change.
  if (!u.ResticPath.empty() && parentDir(u.ResticPath) == parentDir(u.AgentPath)) {
    std::string name = asset("restic");
    auto it = listed.find(name);
    if (it == listed.end()) return fail(Error(format("el release %s no tiene %s", version, name)));
    auto have = fileDigest(u.ResticPath);
    // An unreadable restic counts as different and is downloaded anew.
    if (!have || *have != it->second) {
      std::string staged = joinPath(dir, name);
      if (Error e = s.fetchBinary(base + "/" + name, staged, it->second)) return fail(e);
      out.push_back({u.ResticPath, staged});
    }
  }
  std::string name = asset("velmora-agent");
  auto it = listed.find(name);
  if (it == listed.end()) return fail(Error(format("el release %s no tiene %s", version, name)));
  std::string staged = joinPath(dir, name);
  if (Error e = s.fetchBinary(base + "/" + name, staged, it->second)) return fail(e);
  // Must stay last: Apply takes back() as the agent to try, and swaps in this order.
  out.push_back({u.AgentPath, staged});
  return out;
}

// The staged agent must run here and say it is the target.
Error check(const Updater& u, const Context& parent, const std::string& path, const std::string& version) {
  auto [ctx, cancel] = withTimeout(parent, kCheckLimit);
  Command c;
  c.program = path;
  c.args = {"version"};
  // A program not installed yet gets none of the agent's environment (its
  // tokens among it): printing its version needs nothing.
  c.env = std::vector<std::string>{};
  c.grace = 5s;
  auto out = runOutput(ctx, std::move(c));
  Error err;
  if (!out) {
    err = errorf("el agente %s no arranca en este servidor (%w): no se instaló", version, out.error());
  } else {
    auto words = fields(*out);
    auto [diff, ok] = words.empty() ? std::pair{0, false} : CompareVersions(words.back(), version);
    if (!ok || diff != 0)
      err = Error(format("el binario del release %s dice ser %q: no se instaló", version, std::string(trim(*out))));
    else if (u.Check)
      if (Error e = u.Check(ctx, path))
        err = errorf("el agente %s no pasó su chequeo en este servidor (%w): no se instaló", version, e);
  }
  cancel();
  return err;
}

// Removes the download folder when Apply returns, whatever the outcome.
struct DownloadDir {
  std::string path;
  ~DownloadDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(utf8Path(path), ec);
  }
};

Error removeOld(const std::string& path) {
  Error e = FileSystem::real().remove(path);
  return Is(e, ErrNotExist) ? Error() : e;
}

}  // namespace

// Keeps the body in memory, unlike fetchBinary, and uses the same one-byte margin to notice an
// oversized one.
Result<std::string> fetch(const http::Client& client, const Context& parent, const std::string& url, size_t limit) {
  auto [ctx, cancel] = withTimeout(parent, kFetchLimit);
  http::Request req;
  req.url = url;
  req.maxBody = limit + 1;
  auto resp = client.send(ctx, req);
  cancel();
  if (!resp) return fail(errorf("no se pudo descargar %s: %w", url, resp.error()));
  if (resp->status != 200) return fail(Error(format("no se pudo descargar %s: HTTP %d", url, resp->status)));
  if (resp->body.size() > limit) return fail(Error(format("%s es más grande de lo esperado", url)));
  return std::move(resp->body);
}

Error fetchBinary(const http::Client& client, const Context& ctx, const std::string& url, const std::string& path,
                  const std::string& digest, size_t limit) {
  Error err = fetchInto(client, ctx, url, path, digest, limit);
  if (err) (void)FileSystem::real().remove(path);
  return err;
}

std::pair<bool, Error> Updater::Apply(const Context& ctx, const Target& target,
                                      const std::function<void(const std::string&)>& onStep) const {
  if (!parseVersion(Version))
    return {false, Error(format("este agente es un build de desarrollo (%s): no se actualiza solo", Version))};
  auto version = NormalizeTarget(target.Version);
  if (!version) return {false, Error(format("la versión destino %q no es válida", target.Version))};
  auto [diff, ok] = CompareVersions(*version, Version);
  if (ok && diff < 0)
    return {false, Error(format("no se instala una versión anterior (%s) a la actual (%s)", *version, Version))};
  if (ok && diff == 0) return {false, {}};

  onStep("download");
  DownloadDir dir;
  const std::string where = joinPath(parentDir(AgentPath), ".update");
  std::error_code ec;
  std::filesystem::remove_all(utf8Path(where), ec);
  if (ec) return {false, osError("remove", where, ec.value())};
  dir.path = where;
  if (Error e = makePrivateDir(where)) return {false, errorf("no se pudo preparar la descarga: %w", e)};

  std::shared_ptr<const http::Client> client = HTTP;
  if (!client) {
    http::Options o;
    o.timeout = Duration::zero();  // each download has its own limit
    client = std::make_shared<http::Client>(std::move(o));
  }
  Session session{*client, ctx};
  auto swaps = download(*this, session, *version, where);
  if (!swaps) return {false, swaps.error()};
  if (Error e = check(*this, ctx, swaps->back().staged, *version)) return {false, e};

  onStep("install");
  Pending p;
  p.RunID = target.RunID;
  p.JobID = target.JobID;
  p.From = Version;
  p.To = *version;
  p.StartedAt = now();
  for (const auto& r : *swaps) {
    if (Error e = removeOld(r.current + ".prev")) return {false, e};
    p.Binaries.push_back(r.current);
  }
  if (Error e = Save(StateDir, p)) return {false, errorf("no se pudo registrar la actualización: %w", e)};
  stepDone(joinPath(StateDir, "update.json"));

  for (const auto& r : *swaps) {
    if (Error e = replace(r)) {
      if (Error re = Restore(p)) Log.error("no se pudieron restaurar los binarios anteriores", {{"error", re}});
      if (Error ce = Clear(StateDir)) Log.error("no se pudo descartar la actualización", {{"error", ce}});
      return {false, errorf("no se pudo reemplazar %s: %w", baseName(r.current), e)};
    }
  }
  return {true, {}};
}

}  // namespace velmora::update
