/*
 * Searches collected texts for secrets, and gathers two sorts of text to search: the requests a
 * fake API received and the output of short agent runs. Both gatherers return SecretPlace values,
 * the form expectNoSecrets takes.
 */
#include "tests/support/secretscan.h"

#include <gtest/gtest.h>

namespace velmora::testing {

using namespace std::chrono_literals;

void expectNoSecrets(const std::vector<std::string>& secrets, const std::vector<SecretPlace>& places) {
  for (const auto& s : secrets) {
    // find matches an empty string at 0, so an empty secret would fail every place.
    if (s.empty()) continue;
    for (const auto& p : places) {
      size_t at = p.text.find(s);
      if (at == std::string::npos) continue;
      // The test avoids unsigned wrap-around: a match at 50 quotes from 0, one at 500 from 300.
      // substr itself stops at the end of the text.
      size_t from = at > 200 ? at - 200 : 0;
      ADD_FAILURE() << "secret " << s << " in " << p.name << ": ..." << p.text.substr(from, at - from + s.size() + 200)
                    << "...";
    }
  }
}

SecretPlace sentToAPI(const lab::FakeAPI& api) {
  SecretPlace p{"the requests to the API", ""};
  for (const auto& r : api.requests()) {
    if (r.path == "/agent/register") continue;
    p.text += r.method + " " + r.path + " " + r.body + "\n";
  }
  return p;
}

std::vector<SecretPlace> usageTexts(const AgentSetup& setup) {
  std::vector<SecretPlace> out;
  using Args = std::vector<std::string>;
  for (const auto& args : {Args{"-h"}, Args{"run", "-h"}, Args{"run", "-intervalo-mal-escrito"}}) {
    std::string name = "the output of agent";
    for (const auto& a : args) name += " " + a;
    AgentProcess agent(setup, args);
    EXPECT_TRUE(agent.wait(20s)) << name << " did not end";
    out.push_back({name, agent.log().text()});
    // The flags' defaults are where the environment's tokens would show.
    if (args[0] == "run") {
      // Shows that the flag list was really printed; searching an output without it would prove
      // nothing about the defaults.
      EXPECT_NE(out.back().text.find("-registration-token"), std::string::npos) << name;
    }
  }
  return out;
}

}  // namespace velmora::testing
