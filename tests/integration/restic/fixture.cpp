/*
 * Prepares what the restic tests share and what each one gets for itself. The suite setup looks
 * for a usable restic, then starts the storage and the credentials endpoint; if something is
 * missing it leaves the reason in skip_ and stops. SetUp reads that reason before it touches the
 * lab, then points repo_ at a fresh prefix, so tests cannot see each other's snapshots or locks.
 */
#include "tests/integration/restic/fixture.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "tests/support/requirelab.h"

namespace velmora::restic {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::unique_ptr<lab::S3Lab> ResticIT::lab_;
std::unique_ptr<lab::CredentialsStub> ResticIT::creds_;
std::string ResticIT::resticBin_, ResticIT::skip_;
std::unique_ptr<velmora::testing::TempDir> ResticIT::cache_;

std::string ResticIT::findRestic(std::string& why) {
  const std::string bin = "/usr/local/bin/restic";
  if (::access(bin.c_str(), X_OK) != 0) {
    why = "restic is not installed at " + bin + " (scripts/install-deps installs it)";
    return {};
  }
  auto v = Runner(bin, 0s).Version({});
  if (!v) {
    why = "restic at " + bin + " does not answer: " + v.error().text();
    return {};
  }
  int major = 0, minor = 0;
  // "0.17.3" reads as 0 and 17 and passes, as does anything from 1.0 on; text without two numbers
  // is refused.
  if (std::sscanf(v->c_str(), "%d.%d", &major, &minor) != 2 || (major == 0 && minor < 17)) {
    why = "restic " + *v + " is older than 0.17";
    return {};
  }
  return bin;
}

void ResticIT::SetUpTestSuite() {
  resticBin_ = findRestic(skip_);
  if (resticBin_.empty()) return;
  skip_ = lab::S3Lab::missing();
  if (!skip_.empty()) return;
  auto lab = lab::S3Lab::start();
  ASSERT_TRUE(lab) << lab.error().text();
  lab_ = std::move(*lab);
  creds_ = std::make_unique<lab::CredentialsStub>(lab::S3Lab::kAccessKey, lab::S3Lab::kSecretKey);
  ASSERT_TRUE(creds_->ok());
  // What the agent's own environment hands to restic.
  cache_ = std::make_unique<velmora::testing::TempDir>("velmora-restic-cache");
  // Set in the test process itself, so the restic processes it starts inherit both variables.
  setenv("SSL_CERT_FILE", lab_->caFile().c_str(), 1);
  setenv("RESTIC_CACHE_DIR", cache_->path().c_str(), 1);
}

void ResticIT::TearDownTestSuite() {
  creds_.reset();
  lab_.reset();
  cache_.reset();
}

void ResticIT::SetUp() {
  REQUIRE_LAB(skip_);
  ASSERT_TRUE(lab_ && creds_);
  prefix_ = "it-" + *randomHex(6);
  src_ = scratch_.dir("src");
  api::Credentials c;
  c.Endpoint = lab_->url() + "/";
  c.Bucket = lab_->bucket();
  c.Region = "us-east-1";
  // The extra slashes, here and at the end of the endpoint, leave RepositoryURL to join the parts
  // properly.
  repo_.URL = RepositoryURL(c, "/" + prefix_ + "/");
  repo_.Password = "clave de prueba";
  repo_.Region = c.Region;
  repo_.CredentialsURI = creds_->uri();
  repo_.CredentialsToken = creds_->token();
}

std::string ResticIT::writeSource(const std::string& rel, const std::string& content) const {
  fs::path p = fs::path(src_) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

std::vector<std::string> ResticIT::locks() const { return lab_->objects(prefix_ + "/locks"); }

bool ResticIT::waitForLock() const {
  // Gives up after about 15 seconds, 300 pauses of 50 ms, and leaves the failure to the caller.
  for (int i = 0; i < 300; ++i) {
    if (!locks().empty()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

BackupRequest ResticIT::backupRequest(std::vector<std::string> paths) const {
  BackupRequest req;
  req.Options.PolicyID = "p1";
  req.Repository = repo_;
  req.Hostname = "equipo-prueba";
  req.Selection.Paths = std::move(paths);
  return req;
}

}  // namespace velmora::restic
