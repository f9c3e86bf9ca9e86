// The fake management API as a program, for the demo and the benchmarks.
//
//   velmora_fakeapi -dir DIR [-script FILE]
//
// Makes a throw-away CA in DIR, listens on 127.0.0.1 and prints one JSON
// line {"url":...,"caFile":...}; then one JSON line per request received
// ({"method","path","body"}) until SIGINT or SIGTERM. The script (JSON) may
// set "agentId", "customerId", "name", "agentToken", "registrationTokens",
// "credentials", "browsePollWaitMs", "jobs" (handed out one per claim) and
// "replies": [{"method","path","status","body","times","delayMs","action"}]
// with action "hang" or "reset".
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "fakeapi.h"

namespace {

using velmora::lab::FakeAPI;
using velmora::lab::FakeAPIOptions;
using velmora::lab::Json;
using velmora::lab::Reply;

int usage() {
  std::cerr << "uso: velmora_fakeapi -dir DIR [-script FILE]\n";
  return 2;
}

FakeAPIOptions options(const Json& script, std::mutex& outMu) {
  FakeAPIOptions o;
  o.agentId = script.value("agentId", o.agentId);
  o.customerId = script.value("customerId", o.customerId);
  o.name = script.value("name", o.name);
  o.agentToken = script.value("agentToken", o.agentToken);
  if (script.contains("registrationTokens"))
    o.registrationTokens = script["registrationTokens"].get<std::vector<std::string>>();
  if (script.contains("credentials")) o.credentials = script["credentials"];
  o.browsePollWait = std::chrono::milliseconds(script.value("browsePollWaitMs", 1000));
  o.keepRequests = 1000;  // they are printed; a long demo must not grow without end
  o.observe = [&outMu](const velmora::lab::ServerRequest& r) {
    std::lock_guard l(outMu);
    std::cout << Json{{"method", r.method}, {"path", r.target}, {"body", r.body}}.dump(-1, ' ', false,
                                                                                       Json::error_handler_t::replace)
              << std::endl;
  };
  return o;
}

void applyScript(FakeAPI& api, const Json& script) {
  for (const auto& job : script.value("jobs", Json::array())) api.addJob(job);
  for (const auto& r : script.value("replies", Json::array())) {
    Reply reply{r.value("status", 200), {}, r.value("body", std::string())};
    if (reply.body.starts_with("{")) reply.headers.emplace_back("Content-Type", "application/json");
    reply.delay = std::chrono::milliseconds(r.value("delayMs", 0));
    std::string action = r.value("action", "");
    if (action == "hang") reply.action = Reply::Action::Hang;
    if (action == "reset") reply.action = Reply::Action::Reset;
    api.script(r.value("method", "POST"), r.value("path", ""), reply, r.value("times", 1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, scriptFile;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "-dir" || flag == "--dir")
      dir = argv[i + 1];
    else if (flag == "-script" || flag == "--script")
      scriptFile = argv[i + 1];
    else
      return usage();
  }
  if (dir.empty() || argc % 2 == 0) return usage();
  Json script = Json::object();
  if (!scriptFile.empty()) {
    std::ifstream in(scriptFile);
    script = Json::parse(in, nullptr, false);
    if (!in || script.is_discarded() || !script.is_object()) {
      std::cerr << "velmora_fakeapi: " << scriptFile << " no es un objeto JSON\n";
      return 2;
    }
  }
  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::mutex outMu;
  try {
    std::filesystem::create_directories(dir);
    FakeAPI api(dir, options(script, outMu));
    applyScript(api, script);
    {
      std::lock_guard l(outMu);
      std::cout << Json{{"url", api.url()}, {"caFile", api.caFile()}}.dump() << std::endl;
    }
    int sig = 0;
    sigwait(&stop, &sig);
  } catch (const std::exception& e) {
    std::cerr << "velmora_fakeapi: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
