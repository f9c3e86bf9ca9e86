/*
 * Starts the agent with a prepared environment and records its output and exit. Several
 * authorities are bundled before the start; after it, the launcher's copying thread feeds whole
 * lines from both streams to log_, and waiter_ collects the exit. code_, guarded by mu_, tells the
 * other methods whether an exit has been recorded.
 */
#include "tests/support/agentprocess.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "base/files.h"

namespace velmora::testing {

namespace {

// Hands whole lines of one stream to the log; the rest waits in partial.
OutputSink lineSink(LineLog& log, std::string& partial) {
  // A piece can end in mid-line: "ab\ncd" logs "ab" and leaves "cd" for the next piece. Each
  // stream needs a partial of its own, or their lines would mix.
  return [&log, &partial](std::string_view piece) {
    partial.append(piece);
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1))
      log.add(partial.substr(0, nl));
  };
}

// The authorities the agent trusts, in one file.
std::string caFile(const AgentSetup& s) { return s.caFiles.size() == 1 ? s.caFiles[0] : s.dir + "/ca-bundle.pem"; }

void writeBundle(const AgentSetup& s) {
  // A single file is used where it lies, so caFile names no bundle then.
  if (s.caFiles.size() < 2) return;
  std::ofstream out(caFile(s));
  for (const auto& f : s.caFiles) {
    auto pem = readFile(f);
    if (!pem) throw std::runtime_error("cannot read " + f + ": " + pem.error().text());
    out << *pem;
  }
  // Flushing here brings out a failed write before the agent is pointed at the file.
  if (!out.flush()) throw std::runtime_error("cannot write " + caFile(s));
}

int codeOf(const Error& err) {
  // An end by signal 9 gives 137; an ordinary exit gives its own code.
  if (const ExitError* e = As<ExitError>(err)) return e->signal ? 128 + e->signal : e->code;
  return 0;  // exited with 0, though its output may have been cut
}

std::vector<std::string> agentEnvironment(const AgentSetup& s) {
  const char* path = std::getenv("PATH");
  std::vector<std::string> env = {"PATH=" + std::string(path ? path : "/usr/bin:/bin"),
                                  "HOME=" + (s.home.empty() ? s.dir : s.home), "VELMORA_API_URL=" + s.apiURL,
                                  "VELMORA_STATE_DIR=" + (s.stateDir.empty() ? s.dir + "/state" : s.stateDir),
                                  "VELMORA_TOOLS_DIR=" + s.dir + "/tools"};
  if (!s.caFiles.empty()) env.push_back("SSL_CERT_FILE=" + caFile(s));
  if (!s.registrationToken.empty()) env.push_back("VELMORA_REGISTRATION_TOKEN=" + s.registrationToken);
  if (!s.restic.empty()) env.push_back("VELMORA_RESTIC_BIN=" + s.restic);
  env.insert(env.end(), s.env.begin(), s.env.end());
  return env;
}

}  // namespace

AgentProcess::AgentProcess(const AgentSetup& setup, const std::vector<std::string>& args) {
  writeBundle(setup);
  Command c;
  c.program = setup.binary;
  c.args = args;
  c.env = agentEnvironment(setup);
  c.stdoutSink = lineSink(log_, partialOut_);
  c.stderrSink = lineSink(log_, partialErr_);
  c.grace = std::chrono::seconds(10);
  auto p = Process::start(Context(), std::move(c));
  if (!p) throw std::runtime_error("cannot start " + setup.binary + ": " + p.error().text());
  proc_ = std::move(*p);
  waiter_ = std::thread([this] { waitForExit(); });
}

AgentProcess::~AgentProcess() {
  // The negative pid addresses the whole process group. The join has to follow, as the waiter uses
  // log_ and mu_ until it ends.
  if (!wait(Duration::zero())) ::kill(-pid(), SIGKILL);
  waiter_.join();
}

void AgentProcess::waitForExit() {
  int code = codeOf(proc_->wait());
  // The copying thread is over: what is left of each stream is its last line.
  for (std::string* rest : {&partialOut_, &partialErr_})
    if (!rest->empty()) log_.add(std::move(*rest));
  // Set last, so whoever gets a code finds the log complete.
  std::lock_guard l(mu_);
  code_ = code;
  cv_.notify_all();
}

void AgentProcess::signal(int sig) const {
  std::lock_guard l(mu_);
  if (!code_) ::kill(pid(), sig);
}

std::optional<int> AgentProcess::wait(Duration timeout) const {
  std::unique_lock l(mu_);
  cv_.wait_for(l, timeout, [&] { return code_.has_value(); });
  return code_;
}

std::optional<int> AgentProcess::stop(Duration timeout) const {
  // A time-out leaves the agent running; the destructor then kills it.
  signal(SIGTERM);
  return wait(timeout);
}

}  // namespace velmora::testing
