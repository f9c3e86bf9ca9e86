/*
 * Builds the agent's configuration from the arguments and the environment, and finds and blanks
 * the tokens among the arguments. Both jobs go through defineFlags, so the search for tokens
 * splits the arguments by the same flag table as the real parse. The environment enters as flag
 * defaults, which a flag on the command line then overwrites. hideSecretArguments writes over argv
 * itself, so the arguments have to be copied before it runs.
 */
#include "cmd/agent/config.h"

#include <chrono>
#include <cstring>
#include <streambuf>
#include <tuple>

#include "base/format.h"
#include "base/strings.h"
#include "buildinfo.h"
#include "cmd/agent/flags.h"

namespace velmora::cmd {

using namespace std::chrono_literals;

const char kUsageHeader[] =
    "Uso: agent <comando> [flags]\n"
    "\n"
    "Comandos:\n"
    "  run        Corre el agente (si recibe un token, antes lo registra)\n"
    "  register   Solo registra el agente: canjea el token de registro y guarda el token\n"
    "             permanente que le da la api\n"
    "  selfcheck  Verifica que el agente puede correr en este servidor: lee su registro y se\n"
    "             conecta con la api. Lo usa una actualización para probar el binario nuevo\n"
    "             antes de instalarlo\n"
    "  version    Muestra la versión\n"
    "  uninstall-helper\n"
    "             Lo lanza el agente al desinstalarse desde la web: espera a que el agente\n"
    "             reporte la desinstalación y quita el servicio y los binarios\n"
    "\n"
    "Flags (cada uno con su variable de entorno):\n";

// Only an empty string gives the fallback. An unknown spelling is an error: parseBool("yes", true)
// fails instead of returning true.
Result<bool> parseBool(const std::string& s, bool fallback) {
  if (s.empty()) return fallback;
  if (auto b = boolSpelling(s)) return *b;
  return fail(errorf("%q no es true ni false", s));
}

namespace {

// The flags in the order they are defined, with their defaults from the
// environment; the two environment switches are checked here.
Error defineFlags(FlagSet& fs, config& c, const Getenv& getenv) {
  // A variable set to the empty string counts as unset, so the built-in default applies.
  auto env = [&](const char* name, const std::string& def) {
    std::string v = getenv(name);
    return v.empty() ? def : v;
  };
  // Each definition stores its default in c at once and keeps a pointer to the field, so c must
  // stay in place until parsing ends.
  fs.stringVar(&c.apiURL, "api-url", env("VELMORA_API_URL", ""), "URL de la api (VELMORA_API_URL)");
  fs.stringVar(&c.stateDir, "state-dir", env("VELMORA_STATE_DIR", defaultStateDir(getenv)),
               "directorio donde se guarda el token del agente (VELMORA_STATE_DIR)");
  fs.secretVar(&c.registrationToken, "registration-token", env("VELMORA_REGISTRATION_TOKEN", ""),
               "token de registro de un solo uso (vle_...), el del comando de instalación "
               "(VELMORA_REGISTRATION_TOKEN)");
  fs.secretVar(&c.token, "token", env("VELMORA_AGENT_TOKEN", ""),
               "token permanente del agente (vla_...); solo para desarrollo: lo normal es "
               "-registration-token (VELMORA_AGENT_TOKEN)");
  fs.stringVar(&c.resticBin, "restic", env("VELMORA_RESTIC_BIN", "restic"), "binario de restic (VELMORA_RESTIC_BIN)");
  fs.stringVar(&c.toolsDir, "tools-dir", env("VELMORA_TOOLS_DIR", defaultToolsDir(getenv)),
               "carpeta donde el agente busca las herramientas de dump de las bases de datos, antes "
               "que en el PATH (VELMORA_TOOLS_DIR)");
  fs.durationVar(&c.heartbeatInterval, "heartbeat-interval", 30s, "intervalo entre heartbeats");
  fs.durationVar(&c.pollInterval, "poll-interval", 15s, "intervalo del polling de jobs");
  fs.durationVar(&c.progressInterval, "progress-interval", 10s,
                 "cada cuánto se reporta, como mucho, el avance de un backup en curso");
  fs.stringVar(&c.downloadURL, "download-url", env("VELMORA_DOWNLOAD_URL", buildinfo::kDownloadURL),
               "de dónde baja el agente sus actualizaciones (VELMORA_DOWNLOAD_URL)");

  // Checked before any flag is parsed, so a bad value here fails even when -remote-update is given
  // on the command line.
  auto remoteUpdate = parseBool(getenv("VELMORA_REMOTE_UPDATE"), true);
  if (!remoteUpdate) return errorf("VELMORA_REMOTE_UPDATE: %w", remoteUpdate.error());
  fs.boolVar(&c.remoteUpdate, "remote-update", *remoteUpdate,
             "permite actualizar y desinstalar el agente desde la web de Velmora (VELMORA_REMOTE_UPDATE)");
  auto fsBrowse = parseBool(getenv("VELMORA_FS_BROWSE"), true);
  if (!fsBrowse) return errorf("VELMORA_FS_BROWSE: %w", fsBrowse.error());
  fs.boolVar(&c.fsBrowse, "fs-browse", *fsBrowse,
             "permite explorar las carpetas del servidor desde la web de Velmora (VELMORA_FS_BROWSE)");
  fs.durationVar(&c.updateConfirmTimeout, "update-confirm-timeout", 5min,
                 "cuánto tiene una versión recién instalada para conectarse con la api antes de "
                 "restaurar la anterior");

  return {};
}

// Swallows what the parser would print: secretArguments only looks.
class discard : public std::streambuf {
  // Returning the character, not eof, tells the stream that the write succeeded, so it stays
  // usable.
  int overflow(int c) override { return c; }
};

}  // namespace

Result<config> parseConfig(const std::vector<std::string>& args, const Getenv& getenv, std::ostream& err) {
  config c;
  c.args = args;
  FlagSet fs(err);
  // Set before parsing, because the flag set calls it for -h and for each flag error it reports.
  // Errors from defineFlags and from the checks below don't print the usage.
  fs.usage = [&] {
    err << kUsageHeader;
    fs.printDefaults();
  };
  if (Error e = defineFlags(fs, c, getenv)) return fail(e);

  if (Error e = fs.parse(args)) return fail(e);
  if (!fs.args().empty()) return fail(errorf("argumento inesperado %q", fs.args().front()));
  if (c.apiURL.empty()) return fail(Error("falta -api-url (o VELMORA_API_URL)"));
  // Looks at the merged values, so VELMORA_AGENT_TOKEN in the environment together with
  // -registration-token on the command line is refused too.
  if (!c.token.empty() && !c.registrationToken.empty())
    return fail(Error("-token y -registration-token no van juntos"));
  // Zero is refused as well as negative values: -poll-interval 0s fails here.
  for (Duration d : {c.heartbeatInterval, c.pollInterval, c.progressInterval, c.updateConfirmTimeout})
    if (d <= Duration::zero()) return fail(Error("los intervalos deben ser positivos"));

  // Trimmed before the comparison, so the legacy address is also recognised with a slash at its
  // end.
  c.downloadURL.resize(trimRight(c.downloadURL, "/").size());
  // The legacy address is replaced by the current one, and legacyDownloadURL keeps the fact that
  // it had been configured.
  if (equalFold(c.downloadURL, buildinfo::kLegacyDownloadURL)) {
    c.downloadURL = buildinfo::kDownloadURL;
    c.legacyDownloadURL = true;
  }
  return c;
}

// Parses into a throwaway config with a silent stream and keeps only the positions. For
// {"-api-url", "u", "-token=abc"} it returns (2, 7): the third argument, whose value starts after
// the seven characters of "-token=".
std::vector<std::pair<size_t, size_t>> secretArguments(const std::vector<std::string>& args) {
  discard none;
  std::ostream quiet(&none);
  config c;
  FlagSet fs(quiet);
  fs.usage = [] {};
  // Every variable reads as empty here, so tokens that come from the environment play no part and
  // both switches take their fallback.
  if (defineFlags(fs, c, [](const std::string&) { return std::string(); })) return {};
  // The error is dropped because parseConfig meets the same one and reports it. Positions recorded
  // before the error are still returned.
  std::ignore = fs.parse(args);
  std::vector<std::pair<size_t, size_t>> out;
  for (const auto& p : fs.secretValues()) out.emplace_back(p.arg, p.offset);
  return out;
}

void hideSecretArguments(int argc, char** argv) {
  if (argc < 2) return;
  std::string_view command = argv[1];
  // These commands parse no configuration; uninstall-helper's arguments are
  // its own.
  if (command == "version" || command == "--version" || command == "uninstall-helper") return;
  // With argc at least 2 this range is valid, and empty when only the command was given.
  std::vector<std::string> args(argv + 2, argv + argc);
  for (const auto& [arg, offset] : secretArguments(args)) {
    // The index counts from after the command word, hence the 2. Only the value is cleared, up to
    // its terminator: "-token=abc" keeps "-token=".
    char* value = argv[2 + arg] + offset;
    std::memset(value, 0, std::strlen(value));
  }
}

}  // namespace velmora::cmd
