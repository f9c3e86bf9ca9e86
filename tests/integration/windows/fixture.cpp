/*
 * Prepares a Wine prefix, a fake API and a folder on drive C: for each test, then starts agent.exe
 * against them. SetUp must succeed first, since the start methods read the API's address and the
 * folder's paths that it creates. startRun adds the `run` arguments and goes through start, which
 * leaves a process to signal and wait for, while run returns once the program has ended. Both take
 * their tools and locale from environment, and both launch agentExe_, which a test may point at a
 * copy. Results come back through the fake API, as the requests it recorded.
 */
#include "tests/integration/windows/fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "tests/support/requirelab.h"

namespace velmora::itest {

namespace {

// Empty means the file is there, the form REQUIRE_LAB takes. Reading is enough to ask for: Wine
// loads the program, so the Linux execute bit does not matter.
std::string missingFile(const std::string& path, const char* what, const std::string& preset) {
  return ::access(path.c_str(), R_OK) == 0
             ? ""
             : std::string("no ") + what + " at " + path + " (cmake --build --preset " + preset + ")";
}

}  // namespace

WindowsArch WindowsArch::x86_64() { return {"x86_64", WINDOWS_X64_BUILD, WINE_PREFIX}; }
WindowsArch WindowsArch::i686() { return {"i686", WINDOWS_I686_BUILD, WINDOWS_I686_BUILD "/wineprefix"}; }

// GoogleTest finds this by argument-dependent lookup and prints the name for a parameter instead
// of its raw bytes.
void PrintTo(const WindowsArch& a, std::ostream* os) { *os << a.name; }

// The later initialisers read arch_, not the moved-from argument, which relies on arch_ being
// declared first in the class.
WindowsAgentTest::WindowsAgentTest(WindowsArch arch)
    : arch_(std::move(arch)), wine_(arch_.prefix, arch_.name), agentExe_(arch_.agent()) {}

// Blocks until the holder lets go, across processes too. O_CLOEXEC matters: a flock belongs to the
// open file, so a started program inheriting the descriptor would keep the lock beyond the
// destructor.
ServiceNameLock::ServiceNameLock()
    : fd_(::open(WINE_PREFIX ".velmora-agent.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
  if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("no lock on the service name");
}

ServiceNameLock::~ServiceNameLock() { ::close(fd_); }

void WindowsAgentTest::SetUp() {
  REQUIRE_LAB(wine_.missing());
  const std::string preset = arch_.name == "i686" ? "windows" : "windows-x64";
  REQUIRE_LAB(missingFile(arch_.agent(), "agent.exe", preset));
  REQUIRE_LAB(missingFile(arch_.trustroot(), "velmora_trustroot.exe", preset));
  ASSERT_EQ(wine_.prepare(), "");
  // apiOptions is virtual and called here, not in the constructor, so a derived fixture's override
  // applies. Whatever that override reads must be set before this SetUp runs.
  api_ = std::make_unique<lab::FakeAPI>(dir_.dir("api"), apiOptions());
  folder_ = std::make_unique<testing::PrefixFolder>(wine_, "agente");
  // The authority stays in the prefix's store (each test has its own, and
  // the prefix is the build's). Taking it out would race the tests running
  // beside this one: Wine reads the store by walking the registry's keys by
  // index, so a key deleted meanwhile makes a starting program skip another's
  // authority, and its TLS then fails for the whole of its life.
  ASSERT_EQ(wine_.trust(arch_.trustroot(), api_->caFile()), "");
}

// The script runs once per architecture and process: try_emplace stores an empty string first, and
// a failed lookup leaves it there, so failure is remembered as well.
std::string WindowsAgentTest::resticExe() const {
  static std::map<std::string, std::string> found;  // by architecture; tests run one at a time
  auto [at, fresh] = found.try_emplace(arch_.name);
  if (fresh) {
    Command c;
    c.program = RESTIC_WINDOWS;
    c.args = {"--where", arch_.name == "i686" ? "386" : "amd64"};
    auto out = runOutput(Context::background(), std::move(c));
    if (out) at->second = std::string(trim(*out));
  }
  return at->second;
}

// The newline before the key ties the match to the start of a line, and the extra 1 skips it:
// "\nVELMORA_EDITION:STRING=full\n" gives "full". Without a closing newline substr takes the rest
// of the file.
std::string WindowsAgentTest::edition() const {
  auto cache = readFile(arch_.build + "/CMakeCache.txt");
  const std::string key = "VELMORA_EDITION:STRING=";
  size_t at = cache ? cache->find("\n" + key) : std::string::npos;
  if (at == std::string::npos) return "";
  at += key.size() + 1;
  return cache->substr(at, cache->find('\n', at) - at);
}

// The caller's entries go last, after the defaults they may replace.
std::vector<std::string> WindowsAgentTest::environment(const std::vector<std::string>& env) const {
  std::vector<std::string> all = {testing::kWineLocale, "VELMORA_TOOLS_DIR=" + folder_->windowsFile("herramientas")};
  if (!resticExe().empty()) all.push_back("VELMORA_RESTIC_BIN=" + wine_.windowsPath(resticExe()));
  all.insert(all.end(), env.begin(), env.end());
  return all;
}

std::unique_ptr<testing::AgentProcess> WindowsAgentTest::start(const std::vector<std::string>& args,
                                                               const std::vector<std::string>& env) const {
  Command c = wine_.command(agentExe_, args);
  return std::make_unique<testing::AgentProcess>(testing::AgentSetup{.binary = c.program,
                                                                     .apiURL = api_->url(),
                                                                     .dir = dir_.path(),
                                                                     .stateDir = stateDir(),
                                                                     .registrationToken = kRegistration,
                                                                     .env = environment(env)},
                                                 c.args);
}

// start passes these three settings in AgentSetup; here they have to be spelled out as variables.
testing::WindowsRun WindowsAgentTest::run(const std::vector<std::string>& args,
                                          const std::vector<std::string>& env) const {
  std::vector<std::string> all = {"VELMORA_API_URL=" + api_->url(), "VELMORA_STATE_DIR=" + stateDir(),
                                  std::string("VELMORA_REGISTRATION_TOKEN=") + kRegistration};
  auto more = environment(env);
  all.insert(all.end(), more.begin(), more.end());
  return wine_.run(agentExe_, args, all);
}

// Windows searches the program's own folder for its DLLs, so a copy standing alone finds none
// beside it. Call it after SetUp and once per test: copy_file throws when the target exists.
void WindowsAgentTest::runAgentWithoutLibraries() {
  std::filesystem::create_directories(folder_->unixFile("solo"));
  std::filesystem::copy_file(arch_.agent(), folder_->unixFile("solo/agent.exe"));
  agentExe_ = folder_->unixFile("solo/agent.exe");
}

std::unique_ptr<testing::AgentProcess> WindowsAgentTest::startRun(const std::vector<std::string>& flags,
                                                                  const std::vector<std::string>& env) const {
  std::vector<std::string> args = {"run", "-heartbeat-interval", "1s", "-poll-interval", "500ms"};
  args.insert(args.end(), flags.begin(), flags.end());
  return start(args, env);
}

std::optional<Json> WindowsAgentTest::result(const std::string& runId, std::chrono::milliseconds timeout) {
  const std::string path = "/agent/runs/" + runId + "/result";
  if (!api_->waitForCount("POST", path, 1, timeout)) return std::nullopt;
  return Json::parse(api_->requests("POST", path).front().body);
}

}  // namespace velmora::itest
