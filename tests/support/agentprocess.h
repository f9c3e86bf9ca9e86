// The built agent started by a test, the demo or a benchmark: an exact
// environment that points it at a (fake) API and at folders of the caller's,
// its standard output and error collected line by line.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "tests/support/loglines.h"

namespace velmora::testing {

// The registration token the lab's fake API accepts unless told otherwise.
inline constexpr char kRegistrationToken[] = "vle_fake0123";

// What the agent is started with. dir must exist; the agent makes the rest.
struct AgentSetup {
  std::string binary;                                  // the built agent (AGENT_BIN)
  std::string apiURL;                                  // VELMORA_API_URL
  std::vector<std::string> caFiles;                    // SSL_CERT_FILE; several are bundled into <dir>/ca-bundle.pem
  std::string dir;                                     // the agent's folders go below it unless set
  std::string stateDir;                                // VELMORA_STATE_DIR; empty: <dir>/state
  std::string home;                                    // HOME; empty: dir
  std::string registrationToken = kRegistrationToken;  // empty: none
  std::string restic;                                  // VELMORA_RESTIC_BIN; empty: restic on PATH
  std::vector<std::string> env;                        // more NAME=value entries, last
};

// A running agent. The destructor kills what is left of its process group.
//
// Thread safety: every method may be called from any thread.
class AgentProcess {
 public:
  // Starts `binary args...` with exactly the caller's PATH and the setup's
  // variables (VELMORA_TOOLS_DIR is <dir>/tools), bundling the authorities
  // first when there are several; throws when the agent cannot be started.
  AgentProcess(const AgentSetup& setup, const std::vector<std::string>& args);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  int pid() const { return proc_->pid(); }
  // Its standard output and error, in the order the lines arrived.
  const LineLog& log() const { return log_; }
  // Sends sig to the agent alone (not to its children), unless it has ended.
  void signal(int sig) const;
  // The exit code (128 + the signal when one ended it), or none on time-out.
  std::optional<int> wait(Duration timeout) const;
  // SIGTERM, as a service manager stops it, then wait.
  std::optional<int> stop(Duration timeout) const;

 private:
  void waitForExit();  // the waiter thread

  LineLog log_;
  std::string partialOut_, partialErr_;  // the launcher's copying thread, then waitForExit
  std::unique_ptr<Process> proc_;
  std::thread waiter_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<int> code_;  // guarded by mu_
};

}  // namespace velmora::testing
