// A stand-in for the restic executable in unit tests: the test binary itself,
// started through a link named restic, answers each subcommand from a scenario
// and records every call (arguments, environment, the --files-from-raw list).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "restic/restic.h"
#include "tests/support/tempdir.h"

namespace velmora::restic::testing {

struct FakeReply {
  std::string out;  // standard output
  std::string err;  // standard error
  int exit = 0;
  int64_t repeat = 1;  // how many times `out` is written
};

struct FakeCall {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string filesFrom;  // content of the --files-from-raw file, if any
};

class FakeRestic {
 public:
  FakeRestic();
  FakeRestic(const FakeRestic&) = delete;
  FakeRestic& operator=(const FakeRestic&) = delete;

  // Replies of one subcommand, used in turn; the last one repeats.
  void on(const std::string& subcommand, std::vector<FakeReply> replies);
  Runner runner() const { return Runner(script_, std::chrono::seconds(5)); }
  std::vector<FakeCall> calls() const;
  // The arguments of every call, in order.
  std::vector<std::vector<std::string>> args() const;
  const std::string& dir() const { return dir_.path(); }

 private:
  void save() const;
  velmora::testing::TempDir dir_{"velmora-fake-restic"};
  std::string script_;
  std::map<std::string, std::vector<FakeReply>> replies_;
};

}  // namespace velmora::restic::testing
