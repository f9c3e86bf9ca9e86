// Real restic backs up to real S3 storage (s3rver over TLS) through the local
// proxy: throttled under a schedule, and only measured without one. The
// storage is addressed by the machine's host name, which resolves to a
// loopback address without being a loopback literal, so restic really sends
// its traffic through the proxy.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "credentials/credentials.h"
#include "restic/restic.h"
#include "tests/lab/credstub.h"
#include "tests/lab/s3lab.h"
#include "tests/support/procstats.h"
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

// A blocking TCP connection to 127.0.0.1:port; -1 on failure.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Local users without the token: keeps `perPort` connections open to each
// port, each with an unfinished head (every other one as large as the socket
// takes), replacing those the server ends, until destroyed. Samples this process's threads and
// memory meanwhile.
class Flood {
 public:
  Flood(std::vector<int> ports, size_t perPort)
      : ports_(std::move(ports)), perPort_(perPort), thread_([this] { run(); }) {}
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  int peakThreads() const { return peakThreads_; }
  int64_t peakKiB() const { return peakKiB_; }
  int64_t opened() const { return opened_; }

 private:
  void run() {
    const std::string large = "GET / HTTP/1.1\r\nX-Pad: " + std::string(1 << 20, 'a');
    const std::string small = "GET / HTTP/1.1\r\nX-Pad: aaaa";
    std::vector<std::deque<Fd>> open(ports_.size());
    while (!stop_) {
      for (size_t i = 0; i < ports_.size(); ++i) {
        while (open[i].size() < perPort_) {
          Fd fd(connectLoopback(ports_[i]));
          const std::string& head = opened_ % 2 ? small : large;
          ::send(fd.get(), head.data(), head.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          open[i].push_back(std::move(fd));
          ++opened_;
        }
        // Those the server closed make room for new ones.
        std::erase_if(open[i], [](const Fd& fd) {
          char c;
          return ::recv(fd.get(), &c, 1, MSG_DONTWAIT | MSG_PEEK) >= 0 || errno != EAGAIN;
        });
      }
      peakThreads_ = std::max(peakThreads_.load(), testing::threadCount());
      peakKiB_ = std::max(peakKiB_.load(), testing::residentKiB());
      std::this_thread::sleep_for(50ms);
    }
  }
  const std::vector<int> ports_;
  const size_t perPort_;
  std::atomic<bool> stop_{false};
  std::atomic<int> peakThreads_{0};
  std::atomic<int64_t> peakKiB_{0}, opened_{0};
  std::thread thread_;
};

int portOf(const std::string& url) {
  auto u = parseURL(url);
  return u ? std::stoi(u->port) : 0;
}

// A backup through the proxy and the credentials endpoint while both are
// flooded: it succeeds, the process stays small, and both still answer.
TEST_F(UploadLimitIT, BackupSucceedsWhileTheLocalPortsAreFlooded) {
  writeSource("datos.bin", 4 << 20);
  auto keys = [](const Context&) -> Result<api::Credentials> {
    api::Credentials c;
    c.AccessKeyID = lab::S3Lab::kAccessKey;
    c.SecretAccessKey = lab::S3Lab::kSecretKey;
    c.ExpiresAt = systemNow() + std::chrono::hours(1);
    return c;
  };
  auto endpoint = credentials::Server::start(Context(), keys, Logger());
  ASSERT_TRUE(endpoint) << endpoint.error().text();
  auto meter = StartMeter(storage_, settingsUpstream({}));
  ASSERT_TRUE(meter) << meter.error().text();
  restic::Repository repo = repo_;
  repo.ProxyURL = (*meter)->URL();
  repo.CredentialsURI = (*endpoint)->URI();
  repo.CredentialsToken = (*endpoint)->Token();

  const int threadsBefore = testing::threadCount();
  const int64_t kibBefore = testing::residentKiB();
  Result<restic::BackupResult> res = fail(Error("no corrió"));
  int peakThreads = 0;
  int64_t peakKiB = 0, opened = 0;
  {
    Flood flood({portOf((*meter)->URL()), portOf((*endpoint)->URI())}, 100);
    res = backup(repo);
    peakThreads = flood.peakThreads();
    peakKiB = flood.peakKiB();
    opened = flood.opened();
  }
  RecordProperty("threadsBefore", threadsBefore);
  RecordProperty("threadsPeak", peakThreads);
  RecordProperty("kibBefore", std::to_string(kibBefore));
  RecordProperty("kibPeak", std::to_string(peakKiB));
  RecordProperty("floodConnections", std::to_string(opened));
  std::cout << "flood: " << opened << " connections; threads " << threadsBefore << " -> peak " << peakThreads
            << "; RSS " << kibBefore << " KiB -> peak " << peakKiB << " KiB\n";
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_GE(res->BytesAdded, 4 << 20);
  EXPECT_GE(opened, 200);
  // The proxy's connections without the token (at most 2 x 32, counting those
  // pushed out whose thread is ending) and restic's own tunnels,
  // far below a thread for each of the flood's hundreds of connections.
  EXPECT_LE(peakThreads - threadsBefore, 2 * 32 + 3 * 16 + 1);
  EXPECT_LE(peakKiB - kibBefore, 64 << 10);

  auto ids = restic::Runner(kRestic, 10s).Snapshots({}, repo);
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(ids->size(), 1u);
}

}  // namespace
}  // namespace velmora::uploadlimit
