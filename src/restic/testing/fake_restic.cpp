/*
 * Lets the test binary play restic. The test's side puts the binary under restic's name in a
 * temporary folder and writes the replies to scenario.json. When a runner starts it from there, a
 * static initializer notices before main, logs the call to calls.jsonl, answers and exits, so the
 * child does not go on to run the tests. The two processes share those files, and the log doubles
 * as the counter that picks the next reply.
 */
#include "restic/testing/fake_restic.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "restic/testing/fake_system.h"

namespace velmora::restic::testing {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// Runs as restic, started as "<dir>/restic <restic args...>": records the
// call in <dir>/calls.jsonl and answers from <dir>/scenario.json.
int fakeMain(const std::string& dir, const std::vector<std::string>& args) {
  json scenario = json::parse(slurp(dir + "/scenario.json"));
  std::string sub = args.empty() ? "" : args[0];
  int index = 0;
  std::ifstream log(dir + "/calls.jsonl");
  // Counted before this call is logged, so the first one gets index 0. With two replies, a third
  // call has index 2, cut to 1 below.
  for (std::string line; std::getline(log, line);)
    if (json::parse(line)["args"][0] == sub) ++index;
  json call{{"args", args}, {"env", json::array()}, {"filesFrom", ""}};
  for (const auto& e : processEnvironment())
    if (!e.starts_with("=")) call["env"].push_back(e);  // Windows' current folders of the drives
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--files-from-raw") call["filesFrom"] = slurp(args[i + 1]);
  // Logged before answering, so a call that is stopped midway or has no reply is still recorded.
  // The dump stays on one line, as the readers need, and replaces invalid UTF-8 instead of
  // throwing.
  std::ofstream(dir + "/calls.jsonl", std::ios::app)
      << call.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  if (!scenario.contains(sub) || scenario[sub].empty()) return 1;
  const json& replies = scenario[sub];
  const json& r = replies[std::min<size_t>(index, replies.size() - 1)];
  std::string out = r["out"], err = r["err"];
  int64_t repeat = r.value("repeat", int64_t{1});
  for (int64_t i = 0; i < repeat; ++i)
    if (!writeStream(1, out)) return 1;
  (void)writeStream(2, err);
  return r["exit"].get<int>();
}

// Started as a program named restic in the scenario's folder, so the
// environment reaches it untouched.
const bool runAsFake = [] {
  std::vector<std::string> argv = ownCommandLine();
  if (argv.empty()) return false;
  fs::path self(std::u8string(reinterpret_cast<const char8_t*>(argv[0].data()), argv[0].size()));
  if (self.filename() != kFakeName || !fs::exists(self.parent_path() / "scenario.json")) return false;
  std::u8string dir = self.parent_path().u8string();
  // _Exit flushes no streams, but the log is already closed and writeStream does not buffer.
  std::_Exit(fakeMain(std::string(dir.begin(), dir.end()), std::vector<std::string>(argv.begin() + 1, argv.end())));
}();

}  // namespace

FakeRestic::FakeRestic() {
  script_ = dir_.file(kFakeName);
  installSelf(script_);
  save();
}

// Replaces the earlier list but not the count: after one call, a new list starts at its second
// reply.
void FakeRestic::on(const std::string& subcommand, std::vector<FakeReply> replies) {
  replies_[subcommand] = std::move(replies);
  save();
}

void FakeRestic::save() const {
  json j = json::object();
  for (const auto& [sub, list] : replies_) {
    j[sub] = json::array();
    for (const auto& r : list)
      j[sub].push_back({{"out", r.out}, {"err", r.err}, {"exit", r.exit}, {"repeat", r.repeat}});
  }
  std::ofstream(dir_.file("scenario.json")) << j.dump();
}

std::vector<FakeCall> FakeRestic::calls() const {
  std::vector<FakeCall> out;
  std::ifstream log(dir_.file("calls.jsonl"));
  for (std::string line; std::getline(log, line);) {
    json j = json::parse(line);
    out.push_back({j["args"], j["env"], j["filesFrom"]});
  }
  return out;
}

std::vector<std::vector<std::string>> FakeRestic::args() const {
  std::vector<std::vector<std::string>> out;
  for (auto& c : calls()) out.push_back(c.args);
  return out;
}

}  // namespace velmora::restic::testing
