// Real restic backs up to real S3 storage (s3rver over TLS) through the local
// proxy: throttled under a schedule, and only measured without one. The
// storage is addressed by the machine's host name, which resolves to a
// loopback address without being a loopback literal, so restic really sends
// its traffic through the proxy.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "restic/restic.h"
#include "tests/lab/credstub.h"
#include "tests/lab/s3lab.h"
#include "tests/support/tempdir.h"
#include "uploadlimit/limiter.h"
#include "uploadlimit/proxy.h"

namespace velmora::uploadlimit {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr char kRestic[] = "/usr/local/bin/restic";

class UploadLimitIT : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access(kRestic, X_OK) != 0) {
      skip_ = std::string("restic is not installed at ") + kRestic + " (scripts/install-deps installs it)";
      return;
    }
    skip_ = lab::S3Lab::missing();
    if (!skip_.empty()) return;
    lab::NamedLoopback named = lab::machineLoopback();
    if (named.address.empty()) {
      skip_ = "the host name " + named.host + " does not resolve to 127.0.0.0/8 only";
      return;
    }
    auto lab = lab::S3Lab::start({.address = named.address});
    ASSERT_TRUE(lab) << lab.error().text();
    lab_ = std::move(*lab);
    creds_ = std::make_unique<lab::CredentialsStub>(lab::S3Lab::kAccessKey, lab::S3Lab::kSecretKey);
    ASSERT_TRUE(creds_->ok());
    cache_ = std::make_unique<testing::TempDir>("velmora-upload-cache");
    setenv("SSL_CERT_FILE", lab_->caFile().c_str(), 1);
    setenv("RESTIC_CACHE_DIR", cache_->path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    creds_.reset();
    lab_.reset();
    cache_.reset();
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    scratch_.dir("src");
    api::Credentials c;
    c.Endpoint = lab_->urlFor(lab_->hostName()) + "/";
    c.Bucket = lab_->bucket();
    c.Region = "us-east-1";
    storage_ = *parseURL(c.Endpoint);
    repo_.URL = restic::RepositoryURL(c, "it-" + *randomHex(6));
    repo_.Password = "clave de prueba";
    repo_.Region = c.Region;
    repo_.CredentialsURI = creds_->uri();
    repo_.CredentialsToken = creds_->token();
  }
  // Incompressible bytes in the source folder.
  void writeSource(const std::string& name, size_t size) {
    std::string data;
    while (data.size() < size) data += *randomHex(4096);
    data.resize(size);
    // Hex is compressible: scramble it into full bytes.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(data[i] * 31 + i * 7 + (i >> 8));
    std::ofstream(scratch_.file("src/" + name), std::ios::binary) << data;
  }

  Result<restic::BackupResult> backup(const restic::Repository& repo) {
    restic::BackupRequest req;
    req.Options.PolicyID = "p1";
    req.Options.Compression = "off";
    req.Repository = repo;
    req.Hostname = "equipo-prueba";
    req.Selection.Paths = {scratch_.file("src")};
    return restic::Runner(kRestic, 10s).Backup({}, req);
  }

  // Everything restic sent passed the proxy: at least the data it packed,
  // and not more than a tenth above it (requests, TLS, the repository's
  // small files).
  static void expectSentMatches(int64_t sent, int64_t added) {
    RecordProperty("sent", std::to_string(sent));
    RecordProperty("added", std::to_string(added));
    EXPECT_GE(sent, added);
    EXPECT_LE(sent, added + added / 10) << "sent " << sent << ", added " << added;
  }

  static std::unique_ptr<lab::S3Lab> lab_;
  static std::unique_ptr<lab::CredentialsStub> creds_;
  static std::string skip_;
  static std::unique_ptr<testing::TempDir> cache_;  // restic's, for the whole suite
  testing::TempDir scratch_{"velmora-upload-it"};
  Url storage_;
  restic::Repository repo_;
};

std::unique_ptr<lab::S3Lab> UploadLimitIT::lab_;
std::unique_ptr<lab::CredentialsStub> UploadLimitIT::creds_;
std::string UploadLimitIT::skip_;
std::unique_ptr<testing::TempDir> UploadLimitIT::cache_;

TEST_F(UploadLimitIT, BackupThroughTheThrottlingProxy) {
  writeSource("datos.bin", 3 << 20);
  // 1 MiB/s all week in Madrid; the storage answers are never paced.
  std::vector<api::UploadLimitWindow> week = {
      {.Days = std::vector<int>{0, 1, 2, 3, 4, 5, 6}, .From = "00:00", .To = "00:00", .LimitKiBps = 1024}};
  auto limiter = Limiter::Start("Europe/Madrid", 0, week, {.storage = storage_, .upstream = settingsUpstream({})});
  ASSERT_TRUE(limiter) << limiter.error().text();
  EXPECT_EQ((*limiter)->Current().KiBps, 1024);
  restic::Repository repo = repo_;
  repo.ProxyURL = (*limiter)->ProxyURL();
  repo.StuckRequestTimeout = (*limiter)->StuckRequestTimeout();

  auto begin = Steady::now();
  auto res = backup(repo);
  auto took = Steady::now() - begin;
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_GE(res->BytesAdded, 3 << 20);
  int64_t sent = (*limiter)->Sent();
  expectSentMatches(sent, res->BytesAdded);
  EXPECT_GE(took, 2500ms) << "3 MiB at 1 MiB/s went faster than the limit";

  // Listing needs answers from the storage, not uploads: no waiting.
  begin = Steady::now();
  auto ids = restic::Runner(kRestic, 10s).Snapshots({}, repo);
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(ids->size(), 1u);
  EXPECT_LT(Steady::now() - begin, 5s);
  (*limiter)->Close();
}

TEST_F(UploadLimitIT, BackupThroughTheMeasuringProxy) {
  writeSource("uno.bin", 2 << 20);
  writeSource("dos.bin", 1 << 20);
  auto meter = StartMeter(storage_, settingsUpstream({}));
  ASSERT_TRUE(meter) << meter.error().text();
  restic::Repository repo = repo_;
  repo.ProxyURL = (*meter)->URL();
  auto res = backup(repo);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_GE(res->BytesAdded, 3 << 20);
  expectSentMatches((*meter)->Sent(), res->BytesAdded);

  // Without the proxy nothing is counted: the same repository, a new file.
  int64_t before = (*meter)->Sent();
  writeSource("tres.bin", 1 << 20);
  auto direct = backup(repo_);
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ((*meter)->Sent(), before);
}

}  // namespace
}  // namespace velmora::uploadlimit
