/*
 * Decides whether a restore's paths meet a restricted folder, by comparing lists of components
 * rather than text. check turns folders, exceptions and paths into forms, as written and as the
 * resolver gives them, and the first problem found ends the call. checkAt reuses check for a place
 * the system has named. Only the rules and the resolver are kept between calls.
 */
#include <algorithm>

#include "base/format.h"
#include "restrict/restrict.h"

namespace velmora::restrict {

namespace {

// A restricted folder ready for comparison.
struct form {
  // Points into the caller's folder list, so it holds only during the check call that prepared it;
  // messages take the configured name from here.
  const Folder* folder;
  std::vector<Form> forms;
  std::vector<Form> except;
};

// `lead` is a leading part of `f`, component by component.
bool leads(const Form& lead, const Form& f) {
  // The size test comes first because std::equal reads lead.size() components of f. {"/", "a"}
  // leads {"/", "a", "b"} but not {"/", "ab"}.
  return lead.size() <= f.size() && std::equal(lead.begin(), lead.end(), f.begin());
}

}  // namespace

std::string Conflict::text() const {
  if (Contains)
    return format(
        "la restauración escribiría en %s, que contiene la carpeta restringida %s de este servidor: elegí una "
        "carpeta de destino o rutas fuera de ella",
        Path, Folder);
  return format(
      "la restauración escribiría en %s, que está dentro de la carpeta restringida %s de este servidor: elegí otra "
      "carpeta de destino o pedile al administrador de la organización que la quite de las restringidas",
      Path, Folder);
}

Error conflictError(Conflict c) {
  // Built before c is moved from.
  std::string text = c.text();
  return Error::typed(std::move(c), std::move(text));
}

std::string checker::resolveExisting(const std::string& path) const {
  std::string current = path;
  std::vector<std::string> names;  // split off, innermost last
  // Climbs until a part resolves: if only /a/enlace exists and leads to /a/r, /a/enlace/nueva/sub
  // leaves sub, nueva in names, and reading them backwards gives /a/r/nueva/sub.
  for (;;) {
    auto resolved = resolve_(current);
    if (resolved) {
      std::string out = *resolved;
      while (!out.empty() && out.back() == rules_.separator()) out.pop_back();
      for (auto it = names.rbegin(); it != names.rend(); ++it) out += rules_.separator() + *it;
      return out;
    }
    auto [parent, name] = rules_.split(current);
    if (parent.empty() || parent == current) return path;
    names.push_back(std::move(name));
    current = std::move(parent);
  }
}

std::vector<Form> checker::forms(std::string_view path) const {
  auto literal = rules_.parts(path);
  if (!literal) return {};
  std::vector<Form> out{*literal};
  auto resolved = rules_.parts(resolveExisting(rules_.join(*literal)));
  if (resolved && *resolved != *literal) out.push_back(std::move(*resolved));
  return out;
}

Error checker::check(const std::vector<std::string>& paths, const std::vector<Folder>& folders) const {
  std::vector<form> prepared;
  for (const auto& f : folders) {
    form p{&f, forms(f.Path), {}};
    if (p.forms.empty() || p.forms.front().size() <= 1) continue;
    for (const auto& e : f.Except)
      for (auto& ef : forms(e)) p.except.push_back(std::move(ef));
    prepared.push_back(std::move(p));
  }
  for (const auto& path : paths) {
    if (rules_.climbs(path)) return errorf("la ruta %q tiene `..`: indicá la ruta sin ellos", path);
    auto mine = forms(path);
    if (mine.empty()) return errorf("la ruta %q no es una ruta absoluta de este servidor", path);
    for (const auto& folder : prepared)
      for (const auto& pf : mine)
        for (const auto& ff : folder.forms) {
          if (leads(ff, pf)) {
            // An exception frees only the form being compared; the path's other form still has to
            // pass by itself.
            bool excepted = std::any_of(folder.except.begin(), folder.except.end(),
                                        [&](const Form& e) { return leads(e, pf); });
            if (!excepted) return conflictError({path, folder.folder->Path, false});
          } else if (leads(pf, ff)) {
            return conflictError({path, folder.folder->Path, true});
          }
        }
  }
  return {};
}

Error checker::checkAt(const std::string& written, const std::string& real, const std::vector<Folder>& folders) const {
  Error err = check({real}, folders);
  // check saw only `real`, so the conflict is rebuilt around `written`; other errors pass
  // unchanged.
  if (const Conflict* c = As<Conflict>(err)) return conflictError({written, c->Folder, c->Contains});
  return err;
}

}  // namespace velmora::restrict
