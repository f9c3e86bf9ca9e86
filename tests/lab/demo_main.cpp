// The local demo: S3 storage over TLS, the fake management API and the built
// agent, all on loopback. The agent registers, takes one backup job of a
// sample folder (retention and upload schedule included), then, after a few
// files of the sample are deleted and changed, one restore job that puts them
// back where they were and one into a new folder; everything it does is
// printed as it happens, and the restored files are compared byte for byte.
//
//   velmora_demo [-dir DIR]
//   velmora_demo -windows BUILD -arch x86_64|i686 -restic RESTIC.EXE [-dir DIR]
//
// DIR keeps the storage, the agent's state and the sample folder between
// runs, so a second run backs up incrementally into the same repository.
// With -windows the agent is BUILD's agent.exe and restic is RESTIC.EXE, both
// under Wine in a prefix of DIR's, with the sample on its drive C:.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>

#include "base/duration.h"
#include "base/format.h"
#include "base/process.h"
#include "base/signals.h"
#include "base/sync.h"
#include "base/timefmt.h"
#include "fakeapi.h"
#include "s3lab.h"
#include "tests/support/agentprocess.h"
#include "tests/support/tempdir.h"
#include "tests/support/treefiles.h"
#include "tests/support/wineprefix.h"

namespace velmora::demo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lab::Json;

constexpr const char* kLinuxRestic = "/usr/local/bin/restic";
constexpr const char* kRegistrationToken = "vle_demo0123";
constexpr int kUploadKiBps = 4096;

// Lines from the API's threads and from the agent's output, one at a time.
class Console {
 public:
  void say(const std::string& line) {
    std::lock_guard l(mu_);
    std::cout << "[" << clock() << "] " << line << std::endl;
  }
  void raw(const std::string& text) {
    std::lock_guard l(mu_);
    std::cout << text << std::flush;
  }

 private:
  static std::string clock() { return formatRFC3339Local(systemNow()).substr(11, 8); }
  std::mutex mu_;  // guards std::cout
};

std::string oneDecimal(double v) {
  std::string s = std::to_string(static_cast<int64_t>(v * 10 + 0.5));
  if (s.size() < 2) s.insert(0, "0");
  return s.substr(0, s.size() - 1) + "," + s.back();
}

std::string bytes(int64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n) / 1024;
  int u = 0;
  for (; v >= 1024 && u < 3; ++u) v /= 1024;
  return oneDecimal(v) + " " + units[u];
}

std::string list(const Json& j) {
  if (!j.is_array() || j.empty()) return "ninguno";
  std::string out;
  for (const auto& v : j) out += (out.empty() ? "" : ", ") + (v.is_string() ? v.get<std::string>() : v.dump());
  return out;
}

// The sample folder; every run rewrites notas.txt so the next backup has one change.
void prepareSample(const fs::path& dir) {
  fs::create_directories(dir / "datos");
  if (!fs::exists(dir / "informe.txt"))
    std::ofstream(dir / "informe.txt") << "Informe trimestral de ventas.\nTodo en orden.\n";
  for (int i = 1; i <= 6; i++) {
    fs::path f = dir / "datos" / ("bloque-" + std::to_string(i) + ".bin");
    if (!fs::exists(f)) std::ofstream(f, std::ios::binary) << testing::randomBytes(4 << 20, static_cast<uint64_t>(i));
  }
  std::ofstream(dir / "notas.txt") << "Última corrida de la demo: " << formatRFC3339Local(systemNow()) << "\n";
}

Json backupJob(const std::string& runId, const std::string& sample) {
  Json window = {{"days", {0, 1, 2, 3, 4, 5, 6}}, {"from", "00:00"}, {"to", "00:00"}, {"limitKiBps", kUploadKiBps}};
  return {{"kind", "backup"},
          {"runId", runId},
          {"jobId", "job-demo"},
          {"policyId", "pol-demo"},
          {"policy",
           {{"type", "incremental"},
            {"paths", {sample}},
            {"recursive", true},
            {"retention", {{"keepLast", 3}, {"keepDaily", 0}, {"keepWeekly", 0}, {"keepMonthly", 0}}}}},
          {"uploadLimitSource", "policy"},
          {"uploadLimitSchedule", {{"timezone", "Europe/Madrid"}, {"defaultKiBps", 0}, {"windows", {window}}}}};
}

// A count of a record, 0 when absent or not a number.
int64_t num(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}

std::string describeEvent(const Json& e) {
  if (!e.contains("bytesProcessed")) {
    std::string line = "evento: paso " + e.value("step", "");
    if (e.contains("uploadLimitKiBps")) line += format(" (límite de subida %d KiB/s)", num(e, "uploadLimitKiBps"));
    return line;
  }
  std::string line = "avance: " + bytes(num(e, "bytesProcessed"));
  if (num(e, "totalBytes") > 0) line += " de " + bytes(num(e, "totalBytes"));
  line += format(", %d", num(e, "filesProcessed"));
  if (num(e, "totalFiles") > 0) line += format(" de %d", num(e, "totalFiles"));
  line += " archivos";
  if (e.contains("bytesPerSecond")) line += " · " + bytes(num(e, "bytesPerSecond")) + "/s";
  if (e.contains("secondsRemaining")) line += format(" · quedan %d s", num(e, "secondsRemaining"));
  if (e.contains("bytesUploaded")) line += " · subidos " + bytes(num(e, "bytesUploaded"));
  if (e.contains("uploadBytesPerSecond")) line += " a " + bytes(num(e, "uploadBytesPerSecond")) + "/s";
  if (e.contains("uploadLimitKiBps")) line += format(" (límite %d KiB/s)", num(e, "uploadLimitKiBps"));
  return line;
}

void printResult(Console& out, const Json& r) {
  out.say("resultado: " + r.value("status", "?"));
  if (r.contains("bytesAdded"))
    out.raw(format("    archivos: %d, leídos %s, agregados al repositorio %s\n", num(r, "filesProcessed"),
                   bytes(num(r, "bytesProcessed")), bytes(num(r, "bytesAdded"))));
  else
    out.raw(format("    archivos y carpetas: %d, escritos %s\n", num(r, "filesProcessed"),
                   bytes(num(r, "bytesProcessed"))));
  if (const Json& s = r.value("snapshot", Json::object()); !s.empty())
    out.raw(format("    snapshot: %s en %s\n", s.value("resticSnapshotId", ""), s.value("repository", "")));
  if (const Json& c = r.value("changes", Json::object()); !c.empty())
    out.raw(
        format("    cambios: archivos %d nuevos, %d modificados, %d sin cambios; carpetas %d nuevas, "
               "%d modificadas, %d sin cambios; datos nuevos %s\n",
               num(c, "filesNew"), num(c, "filesChanged"), num(c, "filesUnmodified"), num(c, "dirsNew"),
               num(c, "dirsChanged"), num(c, "dirsUnmodified"), bytes(num(c, "dataAdded"))));
  if (r.contains("snapshot"))
    out.raw("    olvidados por la retención: " + list(r.value("forgottenSnapshotIds", Json::array())) + "\n");
  out.raw("    errores: " + list(r.value("errors", Json::array())) + "\n");
}

// The results the API receives, by run, each with a signal that fires when it arrives.
class Runs {
 public:
  // Before the run's job is queued.
  Signal expect(const std::string& runId) {
    std::lock_guard l(mu_);
    return runs_[runId].done;
  }
  // The first result of a run that is expected.
  void arrived(const std::string& runId, Json result) {
    std::lock_guard l(mu_);
    auto it = runs_.find(runId);
    if (it == runs_.end() || it->second.done.fired()) return;
    it->second.result = std::move(result);
    it->second.done.fire();
  }
  Json result(const std::string& runId) const {
    std::lock_guard l(mu_);
    auto it = runs_.find(runId);
    return it == runs_.end() ? Json::object() : it->second.result;
  }

 private:
  struct run {
    Json result = Json::object();
    Signal done;
  };
  mutable std::mutex mu_;  // guards runs_
  std::map<std::string, run> runs_;
};

// The run id in "/agent/runs/<id>/<what>", when the path has that form.
std::optional<std::pair<std::string, std::string>> runPath(const std::string& path) {
  const std::string prefix = "/agent/runs/";
  if (!path.starts_with(prefix)) return std::nullopt;
  auto slash = path.find('/', prefix.size());
  if (slash == std::string::npos) return std::nullopt;
  return std::pair(path.substr(prefix.size(), slash - prefix.size()), path.substr(slash + 1));
}

// What the fake API is told, shown as it arrives (after the agent's log lines
// written so far, to keep the order); results go to `runs`.
lab::FakeAPIOptions apiOptions(Console& out, std::function<void()> flushAgent, const lab::S3Lab& s3,
                               const std::string& endpoint, Runs& runs) {
  lab::FakeAPIOptions o;
  o.registrationTokens = {kRegistrationToken};
  o.credentials["bucket"] = s3.bucket();
  o.credentials["endpoint"] = endpoint;
  o.credentials["accessKeyId"] = lab::S3Lab::kAccessKey;
  o.credentials["secretAccessKey"] = lab::S3Lab::kSecretKey;
  o.credentials["repositoryPassword"] = "demo-repo-password";
  o.keepRequests = 200;
  o.observe = [&out, flushAgent, &runs, beats = 0](const lab::ServerRequest& r) mutable {
    flushAgent();
    auto run = runPath(r.path);
    Json body = Json::parse(r.body, nullptr, false);
    try {
      if (r.path == "/agent/register")
        out.say("api: el agente canjea el token de registro de un solo uso");
      else if (r.path == "/agent/heartbeat" && beats++ == 0)
        out.say("api: primer latido del agente");
      else if (r.path == "/agent/credentials")
        out.say("api: credenciales temporales de S3 entregadas");
      else if (run && run->second == "events")
        out.say(body.is_object() ? describeEvent(body) : "evento ilegible: " + r.body);
      else if (run && run->second == "result")
        runs.arrived(run->first, body.is_object() ? body : Json::object());
    } catch (const Json::exception& e) {
      out.say("api: " + r.path + " con un cuerpo inesperado (" + e.what() + "): " + r.body);
    }
  };
  return o;
}

// Text without terminal escapes (restic starts some lines with ESC[2K).
std::string plain(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') i += 2;
    while (i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
  }
  return out;
}

// The agent's JSON log lines, shortened to the message and its own attributes.
std::string describeLog(const std::string& line) {
  Json j = Json::parse(line, nullptr, false);
  if (!j.is_object()) return "agente: " + line;
  std::string text = "agente: ";
  if (j.value("level", "INFO") != "INFO") text += j.value("level", "") + " ";
  text += j.value("msg", "");
  for (const auto& [k, v] : j.items())
    if (k == "time" || k == "level" || k == "msg" || k == "agentId" || k == "runId" || k == "jobId" || k == "policyId")
      continue;
    else if (k.ends_with("Timeout") && v.is_number_integer())
      text += " " + k + "=" + formatDuration(Duration(v.get<int64_t>()));
    else
      text += " " + k + "=" + (v.is_string() ? v.get<std::string>() : v.dump());
  return text;
}

// Where the agent and restic run, and how this program's paths look to them.
class Host {
 public:
  virtual ~Host() = default;
  // What this machine lacks to run the demo, or empty.
  virtual std::string missing() const = 0;
  // Readies the host to run the agent, trusting the authorities; an error text, or empty.
  virtual std::string prepare(Console& out, const std::vector<std::string>& caFiles) = 0;
  // The folder of the sample and of the restores, as this program sees it.
  virtual std::string dataDir() const = 0;
  // A path of this program's as the agent sees it.
  virtual std::string agentPath(const std::string& path) const = 0;
  // A file of the data folder, named for the reader.
  virtual std::string shown(const std::string& relative) const = 0;
  // Where a restore into `folder` (this program's view) puts the folder the
  // agent knows as `path`.
  virtual std::string restoredAt(const std::string& folder, const std::string& path) const = 0;
  virtual std::unique_ptr<testing::AgentProcess> startAgent(const std::string& apiURL,
                                                            const std::vector<std::string>& caFiles,
                                                            const std::vector<std::string>& args) = 0;
  // Asks the agent to end as its system's service manager would; its exit code.
  virtual std::optional<int> stop(Console& out, testing::AgentProcess& agent) = 0;
  // restic with the repository's variables in env; its standard output.
  virtual Result<std::string> restic(std::vector<std::string> env, std::vector<std::string> args) const = 0;
};

// This machine: the built agent and Debian's restic.
class LinuxHost : public Host {
 public:
  explicit LinuxHost(std::string dir) : dir_(std::move(dir)) {}
  std::string missing() const override {
    return ::access(kLinuxRestic, X_OK) == 0
               ? ""
               : std::string("falta ") + kLinuxRestic + " (lo instala scripts/install-deps)";
  }
  std::string prepare(Console&, const std::vector<std::string>&) override { return ""; }
  std::string dataDir() const override { return dir_; }
  std::string agentPath(const std::string& path) const override { return path; }
  std::string shown(const std::string& relative) const override { return relative; }
  std::string restoredAt(const std::string& folder, const std::string& path) const override { return folder + path; }

  std::unique_ptr<testing::AgentProcess> startAgent(const std::string& apiURL, const std::vector<std::string>& caFiles,
                                                    const std::vector<std::string>& args) override {
    return std::make_unique<testing::AgentProcess>(
        testing::AgentSetup{.binary = AGENT_BIN,
                            .apiURL = apiURL,
                            .caFiles = caFiles,
                            .dir = dir_,
                            .stateDir = dir_ + "/agente",
                            .home = dir_ + "/home",  // restic's cache lives here between runs
                            .registrationToken = kRegistrationToken,
                            .restic = kLinuxRestic},
        args);
  }

  std::optional<int> stop(Console& out, testing::AgentProcess& agent) override {
    out.say("deteniendo el agente (SIGTERM)");
    return agent.stop(60s);
  }

  Result<std::string> restic(std::vector<std::string> env, std::vector<std::string> args) const override {
    Command c;
    c.program = kLinuxRestic;
    c.args = std::move(args);
    env.insert(env.begin(), {"PATH=/usr/bin:/bin", "HOME=" + dir_ + "/home"});
    c.env = std::move(env);
    std::string err;
    c.stderrSink = [&err](std::string_view s) { err.append(s); };
    auto res = runOutput({}, std::move(c));
    if (!res) return fail(errorf("restic: %w: %s", res.error(), err));
    return res;
  }

 private:
  std::string dir_;
};

// agent.exe and restic.exe under Wine, in a prefix of the demo's own,
// installed where a Windows machine has them, with the lab's authorities
// among the prefix's trusted roots (restic.exe, like any Windows program,
// reads only the system's store). The sample lives on the prefix's drive C:,
// never in its user folders, which Wine links to the Unix home folder.
class WindowsHost : public Host {
 public:
  WindowsHost(const std::string& dir, std::string build, const std::string& arch, std::string restic)
      : dir_(dir), wine_(dir + "/wineprefix", arch), build_(std::move(build)), resticSource_(std::move(restic)) {}
  // The authorities leave the store, and the prefix's Wine server ends.
  ~WindowsHost() override {
    for (const auto& ca : trusted_) wine_.trust(trustHelper(), ca, false);
    Command c;
    c.program = "/bin/sh";
    c.args = {"-c", "WINEPREFIX=\"$0\" wineserver -k </dev/null >/dev/null 2>&1; exit 0", wine_.dir()};
    (void)runOutput(Context::background(), std::move(c));
  }

  std::string missing() const override {
    if (std::string m = wine_.missing(); !m.empty()) return m;
    for (const std::string& f : {agentSource(), trustHelper(), resticSource_})
      if (::access(f.c_str(), R_OK) != 0) return "falta " + f;
    return "";
  }
  std::string prepare(Console& out, const std::vector<std::string>& caFiles) override {
    out.say(fs::exists(wine_.dir() + "/system.reg")
                ? "prefijo de Wine " + wine_.dir()
                : "creando el prefijo de Wine " + wine_.dir() + " (la primera vez lleva un minuto)");
    if (std::string e = wine_.prepare(); !e.empty()) return e;
    if (std::string e = install(out); !e.empty()) return e;
    // Kept in the prefix, so that they can be taken out after the servers went.
    for (size_t i = 0; i < caFiles.size(); ++i) {
      std::string copy = wine_.dir() + "/velmora-demo-ca-" + std::to_string(i) + ".pem";
      std::error_code ec;
      fs::copy_file(caFiles[i], copy, fs::copy_options::overwrite_existing, ec);
      if (ec) return "no se pudo copiar " + caFiles[i] + ": " + ec.message();
      if (std::string e = wine_.trust(trustHelper(), copy); !e.empty()) return e;
      trusted_.push_back(copy);
    }
    out.say("las autoridades del laboratorio están entre las raíces de confianza del prefijo (velmora_trustroot.exe)");
    return "";
  }
  std::string dataDir() const override { return wine_.unixPath("C:\\velmora-demo"); }
  std::string agentPath(const std::string& path) const override { return wine_.windowsPath(path); }
  std::string shown(const std::string& relative) const override { return agentPath(dataDir() + "/" + relative); }
  // restic puts each drive of the snapshot into the folder as a folder of its own (C:\x as <folder>\C\x).
  std::string restoredAt(const std::string& folder, const std::string& path) const override {
    std::string rest = path.substr(2);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    return folder + "/" + path.substr(0, 1) + rest;
  }

  std::unique_ptr<testing::AgentProcess> startAgent(const std::string& apiURL, const std::vector<std::string>&,
                                                    const std::vector<std::string>& args) override {
    Command c = wine_.command(installed("agent.exe"), args);
    return std::make_unique<testing::AgentProcess>(
        testing::AgentSetup{.binary = c.program,
                            .apiURL = apiURL,
                            .dir = dir_,
                            .stateDir = "C:\\ProgramData\\Velmora",
                            .registrationToken = kRegistrationToken,
                            .restic = kInstallDir + std::string("\\restic.exe"),
                            .env = {testing::kWineLocale, "VELMORA_TOOLS_DIR=" + std::string(kInstallDir) + "\\tools"}},
        c.args);
  }

  // Wine turns SIGINT into the console's Ctrl+C, which the agent stops on;
  // a SIGTERM would end it at once.
  std::optional<int> stop(Console& out, testing::AgentProcess& agent) override {
    out.say("deteniendo el agente (Ctrl+C en su consola)");
    agent.signal(SIGINT);
    return agent.wait(60s);
  }

  Result<std::string> restic(std::vector<std::string> env, std::vector<std::string> args) const override {
    testing::WindowsRun r = wine_.run(installed("restic.exe"), args, env, 2min);
    if (r.code != 0) return fail(errorf("restic.exe terminó con %d: %s", r.code, r.err));
    return r.out;
  }

 private:
  static constexpr const char* kInstallDir = "C:\\Program Files\\Velmora";
  std::string agentSource() const { return build_ + "/cmd/agent/agent.exe"; }
  std::string trustHelper() const { return build_ + "/tests/lab/velmora_trustroot.exe"; }
  std::string installed(const std::string& name) const { return wine_.unixPath(kInstallDir + ("\\" + name)); }

  // agent.exe with the client libraries beside it, and restic.exe.
  std::string install(Console& out) {
    std::error_code ec;
    const std::string to = wine_.unixPath(kInstallDir);
    fs::create_directories(to + "/tools", ec);
    std::vector<fs::path> files = {agentSource(), resticSource_};
    for (const auto& e : fs::directory_iterator(fs::path(agentSource()).parent_path(), ec))
      if (e.path().extension() == ".dll") files.push_back(e.path());
    for (const auto& f : files) {
      fs::path tmp = to + "/." + f.filename().string() + ".tmp";
      if (!ec) fs::copy_file(f, tmp, fs::copy_options::overwrite_existing, ec);
      if (!ec) fs::rename(tmp, to / f.filename(), ec);
      if (ec) return "no se pudo copiar " + f.string() + " en " + to + ": " + ec.message();
    }
    out.say(std::string("agent.exe, sus bibliotecas y restic.exe instalados en ") + kInstallDir);
    return "";
  }

  std::string dir_;
  testing::WinePrefix wine_;
  std::string build_, resticSource_;
  std::vector<std::string> trusted_;
};

class Demo {
 public:
  Demo(Console& out, std::string dir, Host& host) : out_(out), dir_(std::move(dir)), host_(host) {}
  int run(const Context& ctx);

 private:
  Result<std::unique_ptr<lab::S3Lab>> startStorage(std::string& endpoint);
  bool watch(const Context& ctx, testing::AgentProcess& agent, const Signal& done);
  bool stop(testing::AgentProcess& agent);
  void echoAgent();
  bool checkSnapshot(const lab::S3Lab& s3, const std::string& repository, const std::string& id);
  bool restoreSample(const Context& ctx, testing::AgentProcess& agent, lab::FakeAPI& api, const std::string& snapshot,
                     const std::string& stamp);
  bool runJob(const Context& ctx, testing::AgentProcess& agent, lab::FakeAPI& api, Json job, const std::string& what,
              Json& result);
  Result<std::string> restic(const lab::S3Lab& s3, const std::string& repository, std::vector<std::string> args) const;

  // Lets the API's threads show the agent's lines while the agent lives.
  struct AgentEcho {
    AgentEcho(Demo& d, testing::AgentProcess& agent) : owner(d) { set(&agent); }
    ~AgentEcho() { set(nullptr); }
    void set(testing::AgentProcess* p) {
      std::lock_guard l(owner.echoMu_);
      owner.agent_ = p;
    }
    Demo& owner;
  };

  Console& out_;
  std::string dir_;
  Host& host_;
  // Where the agent reaches the storage, and restic run by hand too: the
  // certificate check restic.exe uses, Wine's, matches no IP address.
  std::string endpoint_;
  Runs runs_;
  testing::TempDir tmp_{"velmora-demo"};
  std::mutex echoMu_;  // guards agent_, echoed_
  testing::AgentProcess* agent_ = nullptr;
  size_t echoed_ = 0;
};

void Demo::echoAgent() {
  std::lock_guard l(echoMu_);
  if (!agent_) return;
  auto lines = agent_->log().lines();
  for (; echoed_ < lines.size(); ++echoed_) out_.say(plain(describeLog(lines[echoed_])));
}

// restic run by hand against the agent's repository, with the storage keys.
Result<std::string> Demo::restic(const lab::S3Lab& s3, const std::string& repository,
                                 std::vector<std::string> args) const {
  return host_.restic(
      {"SSL_CERT_FILE=" + s3.caFile(), "RESTIC_REPOSITORY=s3:" + endpoint_ + "/" + s3.bucket() + "/" + repository,
       "RESTIC_PASSWORD=demo-repo-password", std::string("AWS_ACCESS_KEY_ID=") + lab::S3Lab::kAccessKey,
       std::string("AWS_SECRET_ACCESS_KEY=") + lab::S3Lab::kSecretKey, "AWS_DEFAULT_REGION=us-east-1"},
      std::move(args));
}

bool Demo::checkSnapshot(const lab::S3Lab& s3, const std::string& repository, const std::string& id) {
  auto table = restic(s3, repository, {"snapshots", "--no-lock"});
  auto listed = restic(s3, repository, {"snapshots", "--no-lock", "--json"});
  if (!table || !listed) {
    out_.say("restic snapshots falló: " + (!table ? table.error() : listed.error()).text());
    return false;
  }
  out_.say("restic snapshots (lo que hay en el repositorio):");
  out_.raw(*table);
  Json all = Json::parse(*listed, nullptr, false);
  for (const auto& s : all.is_array() ? all : Json::array())
    if (s.value("id", "") == id) {
      out_.say("el snapshot " + id.substr(0, 8) + " está en el repositorio (" + std::to_string(all.size()) +
               " snapshots en total)");
      return true;
    }
  out_.say("ERROR: el snapshot " + id + " no aparece en el repositorio");
  return false;
}

// Storage by the machine's name when it resolves to loopback: restic never
// sends a literal loopback address through a proxy, and the upload limit and
// its figures need the agent's proxy in the way.
Result<std::unique_ptr<lab::S3Lab>> Demo::startStorage(std::string& endpoint) {
  out_.say("iniciando el almacenamiento S3 (s3rver sobre TLS) con los datos en " + dir_ + "/s3");
  lab::NamedLoopback named = lab::machineLoopback();
  auto s3 =
      lab::S3Lab::start({.dataDir = dir_ + "/s3", .address = named.address.empty() ? "127.0.0.1" : named.address});
  if (!s3) return s3;
  endpoint = named.address.empty() ? (*s3)->url() : (*s3)->urlFor(named.host);
  if (named.address.empty())
    out_.say(
        "aviso: el nombre de la máquina no apunta a 127.0.0.0/8; restic irá directo al almacenamiento, "
        "sin el límite de subida ni sus cifras");
  return s3;
}

// Shows the agent's log until the run's result arrives; false when it did not.
bool Demo::watch(const Context& ctx, testing::AgentProcess& agent, const Signal& done) {
  auto until = std::chrono::steady_clock::now() + 5min;
  while (!done.fired() && !ctx.done() && !agent.wait(0ms) && std::chrono::steady_clock::now() < until) {
    echoAgent();
    done.waitFor(ctx, 100ms);
  }
  echoAgent();
  if (!done.fired()) out_.say(ctx.done() ? "demo interrumpida" : "ERROR: el agente no reportó el resultado del job");
  return done.fired();
}

// Stops the agent as a service manager would; true when it ended cleanly.
bool Demo::stop(testing::AgentProcess& agent) {
  auto code = host_.stop(out_, agent);
  echoAgent();
  if (code != 0) out_.say("ERROR: el agente terminó con código " + (code ? std::to_string(*code) : "desconocido"));
  return code == 0;
}

// Queues the job, shows what happens until its result arrives and prints it.
bool Demo::runJob(const Context& ctx, testing::AgentProcess& agent, lab::FakeAPI& api, Json job,
                  const std::string& what, Json& result) {
  std::string runId = job["runId"];
  Signal done = runs_.expect(runId);
  api.addJob(std::move(job));
  out_.say("job en cola: " + what);
  if (!watch(ctx, agent, done)) return false;
  result = runs_.result(runId);
  printResult(out_, result);
  return true;
}

Json restoreJob(const std::string& runId, const std::string& repository, const std::string& snapshot, Json target) {
  return {{"kind", "restore"},
          {"runId", runId},
          {"jobId", "job-demo-restore"},
          {"repository", repository},
          {"resticSnapshotId", snapshot},
          {"target", std::move(target)}};
}

// The same files with the same bytes; the differences are shown.
bool sameFiles(Console& out, const std::map<std::string, std::string>& want,
               const std::map<std::string, std::string>& got, const std::string& where) {
  bool same = true;
  for (const auto& [name, bytes] : want) {
    auto it = got.find(name);
    if (it == got.end() || it->second != bytes) {
      out.say("ERROR: " + name + (it == got.end() ? " falta en " : " es distinto en ") + where);
      same = false;
    }
  }
  if (same) out.say(format("los %d archivos de la muestra están en %s, idénticos byte a byte", want.size(), where));
  return same;
}

// Some files of the sample are lost or spoilt; a restore to their own places
// and one into a new folder bring them back.
bool Demo::restoreSample(const Context& ctx, testing::AgentProcess& agent, lab::FakeAPI& api,
                         const std::string& snapshot, const std::string& stamp) {
  const std::string sample = host_.dataDir() + "/muestra";
  const std::string repository = "agents/" + api.options().agentId;
  auto saved = testing::filesBelow(sample);
  fs::remove(sample + "/datos/bloque-2.bin");
  fs::remove(sample + "/notas.txt");
  std::ofstream(sample + "/informe.txt") << "Alguien pisó el informe por error.\n";
  out_.say("se borran " + host_.shown("muestra/datos/bloque-2.bin") + " y " + host_.shown("muestra/notas.txt") +
           ", y se pisa " + host_.shown("muestra/informe.txt"));

  Json result;
  if (!runJob(ctx, agent, api, restoreJob("restore-original-" + stamp, repository, snapshot, {{"mode", "original"}}),
              "restauración del snapshot " + snapshot.substr(0, 8) + " a sus lugares de origen", result))
    return false;
  bool ok = result.value("status", "") == "succeeded" &&
            sameFiles(out_, saved, testing::filesBelow(sample), "su lugar de origen");

  // A new folder each run; the previous runs' are removed first.
  fs::remove_all(host_.dataDir() + "/restaurado");
  const std::string into = host_.dataDir() + "/restaurado/" + stamp, target = host_.agentPath(into);
  if (!runJob(ctx, agent, api,
              restoreJob("restore-folder-" + stamp, repository, snapshot, {{"mode", "directory"}, {"path", target}}),
              "restauración del snapshot " + snapshot.substr(0, 8) + " en la carpeta nueva " + target, result))
    return false;
  return ok && result.value("status", "") == "succeeded" &&
         sameFiles(out_, saved, testing::filesBelow(host_.restoredAt(into, host_.agentPath(sample))), target);
}

int Demo::run(const Context& ctx) {
  if (std::string m = host_.missing(); !m.empty()) {
    out_.say("ERROR: " + m);
    return 1;
  }
  auto s3 = startStorage(endpoint_);
  if (!s3) {
    out_.say("ERROR: " + s3.error().text());
    return 1;
  }
  std::string stamp;  // the time's digits: nothing to escape in a URL path
  for (char c : formatRFC3339Seconds(systemNow()))
    if (std::isdigit(static_cast<unsigned char>(c))) stamp += c;
  lab::FakeAPI api(tmp_.path(), apiOptions(
                                    out_, [this] { echoAgent(); }, **s3, endpoint_, runs_));
  out_.say("api de gestión simulada en " + api.url() + "; almacenamiento en " + endpoint_);
  if (std::string e = host_.prepare(out_, {api.caFile(), (*s3)->caFile()}); !e.empty()) {
    out_.say("ERROR: " + e);
    return 1;
  }
  const std::string sample = host_.dataDir() + "/muestra";
  prepareSample(sample);

  auto agent = host_.startAgent(
      api.url(), {api.caFile(), (*s3)->caFile()},
      {"run", "-heartbeat-interval", "2s", "-poll-interval", "1s", "-progress-interval", "500ms", "-fs-browse=false"});
  AgentEcho echo(*this, *agent);
  Json result;
  bool ok = runJob(ctx, *agent, api, backupJob("demo-" + stamp, host_.agentPath(sample)),
                   "backup de " + host_.agentPath(sample) + ", retención keepLast 3, franja de subida todos los días " +
                       std::to_string(kUploadKiBps) + " KiB/s (Europe/Madrid)",
                   result);
  std::string id = result.value("snapshot", Json::object()).value("resticSnapshotId", "");
  ok = ok && result.value("status", "") == "succeeded" && checkSnapshot(**s3, "agents/" + api.options().agentId, id) &&
       restoreSample(ctx, *agent, api, id, stamp);
  ok = stop(*agent) && ok;
  out_.say("deteniendo la api y el almacenamiento");
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace velmora::demo

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name.starts_with("--")) name.erase(0, 1);
    if (name != "-dir" && name != "-windows" && name != "-arch" && name != "-restic") break;
    flags[name] = argv[i + 1];
  }
  const bool windows = flags.contains("-windows");
  if (argc % 2 == 0 || static_cast<size_t>(argc / 2) != flags.size() || (windows != flags.contains("-restic")) ||
      (!windows && flags.contains("-arch")) ||
      (flags.contains("-arch") && flags["-arch"] != "x86_64" && flags["-arch"] != "i686")) {
    std::cerr << "uso: velmora_demo [-dir DIR]\n"
                 "     velmora_demo -windows BUILD -restic RESTIC.EXE [-arch x86_64|i686] [-dir DIR]\n";
    return 2;
  }
  const std::string arch = flags.contains("-arch") ? flags["-arch"] : "x86_64";
  std::string dir =
      flags.contains("-dir") ? flags["-dir"] : std::string(VELMORA_DEMO_DIR) + (windows ? "-windows-" + arch : "");
  auto [ctx, cancel] = velmora::withCancel({});
  velmora::StopSignals stop(cancel);  // before any thread starts
  velmora::demo::Console out;
  try {
    std::filesystem::create_directories(dir);
    dir = std::filesystem::absolute(dir).string();
    std::unique_ptr<velmora::demo::Host> host;
    if (windows)
      host = std::make_unique<velmora::demo::WindowsHost>(dir, std::filesystem::absolute(flags["-windows"]).string(),
                                                          arch, std::filesystem::absolute(flags["-restic"]).string());
    else
      host = std::make_unique<velmora::demo::LinuxHost>(dir);
    velmora::demo::Demo demo(out, dir, *host);
    return demo.run(ctx);
  } catch (const std::exception& e) {
    std::cerr << "velmora_demo: " << e.what() << "\n";
    return 1;
  }
}
