// The local demo: S3 storage over TLS, the fake management API and the built
// agent, all on loopback. The agent registers, takes one backup job of a
// sample folder (retention and upload schedule included), and everything it
// does is printed as it happens; restic then confirms the snapshot.
//
//   velmora_demo [-dir DIR]
//
// DIR keeps the storage, the agent's state and the sample folder between
// runs, so a second run backs up incrementally into the same repository.
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>

#include "base/duration.h"
#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "base/signals.h"
#include "base/sync.h"
#include "base/timefmt.h"
#include "fakeapi.h"
#include "process.h"
#include "s3lab.h"
#include "tempdir.h"

namespace velmora::demo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lab::Json;

constexpr const char* kRestic = "/usr/local/bin/restic";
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

// Random bytes, so neither restic nor the storage can shrink them.
void writeRandom(const fs::path& file, size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string data(size, '\0');
  for (size_t k = 0; k + 8 <= size; k += 8) {
    uint64_t v = rng();
    std::memcpy(&data[k], &v, 8);
  }
  std::ofstream(file, std::ios::binary) << data;
}

// The sample folder; every run rewrites notas.txt so the next backup has one change.
void prepareSample(const fs::path& dir) {
  fs::create_directories(dir / "datos");
  if (!fs::exists(dir / "informe.txt"))
    std::ofstream(dir / "informe.txt") << "Informe trimestral de ventas.\nTodo en orden.\n";
  for (int i = 1; i <= 6; i++) {
    fs::path f = dir / "datos" / ("bloque-" + std::to_string(i) + ".bin");
    if (!fs::exists(f)) writeRandom(f, 4 << 20, static_cast<uint64_t>(i));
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
  out.raw(format("    archivos: %d, leídos %s, agregados al repositorio %s\n", num(r, "filesProcessed"),
                 bytes(num(r, "bytesProcessed")), bytes(num(r, "bytesAdded"))));
  if (const Json& s = r.value("snapshot", Json::object()); !s.empty())
    out.raw(format("    snapshot: %s en %s\n", s.value("resticSnapshotId", ""), s.value("repository", "")));
  if (const Json& c = r.value("changes", Json::object()); !c.empty())
    out.raw(
        format("    cambios: archivos %d nuevos, %d modificados, %d sin cambios; carpetas %d nuevas, "
               "%d modificadas, %d sin cambios; datos nuevos %s\n",
               num(c, "filesNew"), num(c, "filesChanged"), num(c, "filesUnmodified"), num(c, "dirsNew"),
               num(c, "dirsChanged"), num(c, "dirsUnmodified"), bytes(num(c, "dataAdded"))));
  out.raw("    olvidados por la retención: " + list(r.value("forgottenSnapshotIds", Json::array())) + "\n");
  out.raw("    errores: " + list(r.value("errors", Json::array())) + "\n");
}

// What the fake API is told, shown as it arrives (after the agent's log lines
// written so far, to keep the order); `done` fires with the run's result.
lab::FakeAPIOptions apiOptions(Console& out, std::function<void()> flushAgent, const lab::S3Lab& s3,
                               const std::string& endpoint, const std::string& runId, Json& result, Signal done) {
  lab::FakeAPIOptions o;
  o.registrationTokens = {kRegistrationToken};
  o.credentials["bucket"] = s3.bucket();
  o.credentials["endpoint"] = endpoint;
  o.credentials["accessKeyId"] = lab::S3Lab::kAccessKey;
  o.credentials["secretAccessKey"] = lab::S3Lab::kSecretKey;
  o.credentials["repositoryPassword"] = "demo-repo-password";
  o.keepRequests = 200;
  o.observe = [&out, flushAgent, runId, &result, done, beats = 0](const lab::ServerRequest& r) mutable {
    flushAgent();
    std::string runPath = "/agent/runs/" + runId;
    Json body = Json::parse(r.body, nullptr, false);
    try {
      if (r.path == "/agent/register")
        out.say("api: el agente canjea el token de registro de un solo uso");
      else if (r.path == "/agent/heartbeat" && beats++ == 0)
        out.say("api: primer latido del agente");
      else if (r.path == "/agent/credentials")
        out.say("api: credenciales temporales de S3 entregadas");
      else if (r.path == runPath + "/events")
        out.say(body.is_object() ? describeEvent(body) : "evento ilegible: " + r.body);
      else if (r.path == runPath + "/result" && !done.fired()) {
        result = body.is_object() ? body : Json::object();
        done.fire();
      }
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

class Demo {
 public:
  Demo(Console& out, std::string dir) : out_(out), dir_(std::move(dir)) {}
  int run(const Context& ctx);

 private:
  Result<std::unique_ptr<lab::S3Lab>> startStorage(std::string& endpoint);
  std::vector<std::string> agentEnv(const lab::FakeAPI& api) const;
  bool watch(const Context& ctx, lab::Process& agent, const Signal& done);
  bool stop(lab::Process& agent);
  void echoAgent();
  bool checkSnapshot(const lab::S3Lab& s3, const std::string& repository, const std::string& id);
  Result<std::string> restic(const lab::S3Lab& s3, const std::string& repository, std::vector<std::string> args) const;

  // Lets the API's threads show the agent's lines while the agent lives.
  struct AgentEcho {
    AgentEcho(Demo& demo, lab::Process& agent) : d(demo) { set(&agent); }
    ~AgentEcho() { set(nullptr); }
    void set(lab::Process* p) {
      std::lock_guard l(d.echoMu_);
      d.agent_ = p;
    }
    Demo& d;
  };

  Console& out_;
  std::string dir_;
  lab::TempDir tmp_{"velmora-demo"};
  std::mutex echoMu_;  // guards agent_, echoed_
  lab::Process* agent_ = nullptr;
  size_t echoed_ = 0;
};

std::vector<std::string> Demo::agentEnv(const lab::FakeAPI& api) const {
  const char* path = std::getenv("PATH");
  return {"PATH=" + std::string(path ? path : "/usr/bin:/bin"),
          "HOME=" + dir_ + "/home",  // restic's cache lives here between runs
          "SSL_CERT_FILE=" + tmp_.file("ca-bundle.pem"),
          "VELMORA_API_URL=" + api.url(),
          "VELMORA_STATE_DIR=" + dir_ + "/agente",
          "VELMORA_TOOLS_DIR=" + dir_ + "/tools",
          "VELMORA_RESTIC_BIN=" + std::string(kRestic),
          "VELMORA_REGISTRATION_TOKEN=" + std::string(kRegistrationToken)};
}

void Demo::echoAgent() {
  std::lock_guard l(echoMu_);
  if (!agent_) return;
  auto lines = agent_->lines();
  for (; echoed_ < lines.size(); ++echoed_) out_.say(plain(describeLog(lines[echoed_])));
}

// restic run by hand against the agent's repository, with the storage keys.
Result<std::string> Demo::restic(const lab::S3Lab& s3, const std::string& repository,
                                 std::vector<std::string> args) const {
  Command c;
  c.program = kRestic;
  c.args = std::move(args);
  c.env = std::vector<std::string>{"PATH=/usr/bin:/bin",
                                   "HOME=" + dir_ + "/home",
                                   "SSL_CERT_FILE=" + s3.caFile(),
                                   "RESTIC_REPOSITORY=s3:" + s3.url() + "/" + s3.bucket() + "/" + repository,
                                   "RESTIC_PASSWORD=demo-repo-password",
                                   std::string("AWS_ACCESS_KEY_ID=") + lab::S3Lab::kAccessKey,
                                   std::string("AWS_SECRET_ACCESS_KEY=") + lab::S3Lab::kSecretKey,
                                   "AWS_DEFAULT_REGION=us-east-1"};
  std::string err;
  c.stderrSink = [&err](std::string_view s) { err.append(s); };
  auto res = runOutput({}, std::move(c));
  if (!res) return fail(errorf("restic: %w: %s", res.error(), err));
  return res;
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
bool Demo::watch(const Context& ctx, lab::Process& agent, const Signal& done) {
  auto until = std::chrono::steady_clock::now() + 5min;
  while (!done.fired() && !ctx.done() && !agent.wait(0ms) && std::chrono::steady_clock::now() < until) {
    echoAgent();
    done.waitFor(ctx, 100ms);
  }
  echoAgent();
  if (!done.fired()) out_.say(ctx.done() ? "demo interrumpida" : "ERROR: el agente no reportó el resultado del job");
  return done.fired();
}

// Stops the agent with SIGTERM, as a service manager would; true when it ended cleanly.
bool Demo::stop(lab::Process& agent) {
  out_.say("deteniendo el agente (SIGTERM)");
  agent.signal(SIGTERM);
  auto code = agent.wait(60s);
  echoAgent();
  if (code != 0) out_.say("ERROR: el agente terminó con código " + (code ? std::to_string(*code) : "desconocido"));
  return code == 0;
}

int Demo::run(const Context& ctx) {
  if (::access(kRestic, X_OK) != 0) {
    out_.say(std::string("ERROR: falta ") + kRestic + " (lo instala scripts/install-deps)");
    return 1;
  }
  prepareSample(dir_ + "/muestra");
  std::string endpoint;
  auto s3 = startStorage(endpoint);
  if (!s3) {
    out_.say("ERROR: " + s3.error().text());
    return 1;
  }
  std::string runId = "demo-";  // the time's digits: nothing to escape in a URL path
  for (char c : formatRFC3339Seconds(systemNow()))
    if (std::isdigit(static_cast<unsigned char>(c))) runId += c;
  Json result;
  Signal done;
  lab::FakeAPI api(tmp_.path(), apiOptions(
                                    out_, [this] { echoAgent(); }, **s3, endpoint, runId, result, done));
  std::ofstream(tmp_.file("ca-bundle.pem")) << *readFile(api.caFile()) << *readFile((*s3)->caFile());
  out_.say("api de gestión simulada en " + api.url() + "; almacenamiento en " + endpoint);
  api.addJob(backupJob(runId, dir_ + "/muestra"));
  out_.say("job en cola: backup de " + dir_ + "/muestra, retención keepLast 3, franja de subida todos los días " +
           std::to_string(kUploadKiBps) + " KiB/s (Europe/Madrid)");

  lab::Process agent({AGENT_BIN, "run", "-heartbeat-interval", "2s", "-poll-interval", "1s", "-progress-interval",
                      "500ms", "-fs-browse=false"},
                     agentEnv(api));
  AgentEcho echo(*this, agent);
  bool ok = watch(ctx, agent, done);
  if (ok) {
    printResult(out_, result);
    std::string id = result.value("snapshot", Json::object()).value("resticSnapshotId", "");
    ok = result.value("status", "") == "succeeded" && checkSnapshot(**s3, "agents/" + api.options().agentId, id);
  }
  ok = stop(agent) && ok;
  out_.say("deteniendo la api y el almacenamiento");
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace velmora::demo

int main(int argc, char** argv) {
  std::string dir = VELMORA_DEMO_DIR;
  if (argc == 3 && (std::string(argv[1]) == "-dir" || std::string(argv[1]) == "--dir"))
    dir = argv[2];
  else if (argc != 1) {
    std::cerr << "uso: velmora_demo [-dir DIR]\n";
    return 2;
  }
  auto [ctx, cancel] = velmora::withCancel({});
  velmora::StopSignals stop(cancel);  // before any thread starts
  velmora::demo::Console out;
  try {
    std::filesystem::create_directories(dir);
    velmora::demo::Demo demo(out, std::filesystem::absolute(dir).string());
    return demo.run(ctx);
  } catch (const std::exception& e) {
    std::cerr << "velmora_demo: " << e.what() << "\n";
    return 1;
  }
}
