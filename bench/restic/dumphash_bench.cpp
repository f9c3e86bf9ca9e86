// DumpHash of a large file through real restic and S3 storage, with the
// agent's resident memory sampled while it runs, side by side with hashing
// the same file from the local disk:
//   restic_dumphash_bench [MiB]     (default 1024)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <openssl/evp.h>

#include "restic/restic.h"
#include "tests/lab/credstub.h"
#include "tests/lab/s3lab.h"
#include "tests/support/tempdir.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

// Reads this process only, so a restic child's memory is not in the figure. The 6 skips "VmRSS:";
// -1 means the line was not found.
long rssKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Peak resident memory while fn runs, sampled every 5 ms.
template <typename Fn>
long peakRss(Fn fn) {
  std::atomic<bool> done{false};
  // Starts from a reading taken before fn, so the result is never below the starting level, even
  // if fn ends before the first sample.
  std::atomic<long> peak{rssKiB()};
  // While fn runs only this thread writes peak, so the separate compare and store lose nothing. A
  // spike shorter than the sampling gap can go unseen.
  std::thread sampler([&] {
    while (!done) {
      long now = rssKiB();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  fn();
  // Has to come before the join, which waits for the sampler to see it.
  done = true;
  sampler.join();
  return peak;
}

// Hashes in 64 KiB blocks, so memory stays flat whatever the file's size, and gives the digest as
// lowercase hex, the form main compares with DumpHash's answer.
std::string localHash(const std::string& path) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::ifstream f(path, std::ios::binary);
  std::vector<char> buf(64 * 1024);
  // A short last block makes read fail yet leaves bytes in the buffer, hence the gcount test: 100
  // KiB is hashed as 64 and 36, and the next read, with 0, ends the loop.
  while (f.read(buf.data(), static_cast<std::streamsize>(buf.size())) || f.gcount() > 0)
    EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(f.gcount()));
  unsigned char d[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, d, &n);
  EVP_MD_CTX_free(md);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    // Zero padding keeps two digits per byte, 64 in all: 10 becomes "0a", not "a".
    std::snprintf(b, sizeof b, "%02x", d[i]);
    hex += b;
  }
  return hex;
}

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

// Backs up one random file, then hashes it from the snapshot and from the disk. Exits 0 when the
// hashes agree, or when the lab lacks something it needs and the run is skipped, and 1 otherwise.
int main(int argc, char** argv) {
  long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  if (std::string why = lab::S3Lab::missing(); !why.empty()) {
    std::fprintf(stderr, "skipped: %s\n", why.c_str());
    return 0;
  }
  auto lab = lab::S3Lab::start();
  if (!lab) {
    std::fprintf(stderr, "s3 lab: %s\n", lab.error().text().c_str());
    return 1;
  }
  lab::CredentialsStub creds(lab::S3Lab::kAccessKey, lab::S3Lab::kSecretKey);
  velmora::testing::TempDir dir("velmora-dumphash");
  // Go's TLS code takes its trusted roots from this file, so restic can accept the lab's
  // certificate. The cache is moved into the work folder to keep it apart from the user's own.
  setenv("SSL_CERT_FILE", (*lab)->caFile().c_str(), 1);
  setenv("RESTIC_CACHE_DIR", dir.file("cache").c_str(), 1);

  std::string file = dir.file("grande.bin");
  {
    // The inner scope closes the output before the backup, so the whole file is flushed by the
    // time restic reads it. Random bytes leave nothing to compress or deduplicate.
    std::ifstream rnd("/dev/urandom", std::ios::binary);
    std::ofstream out(file, std::ios::binary);
    std::vector<char> buf(1 << 20);
    for (long i = 0; i < mib; ++i) {
      rnd.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
  }
  api::Credentials c;
  c.Endpoint = (*lab)->url();
  c.Bucket = (*lab)->bucket();
  restic::Repository repo{restic::RepositoryURL(c, "bench"), "clave", "us-east-1", creds.uri(), creds.token(), "", {}};
  restic::Runner runner("/usr/local/bin/restic", {});
  restic::BackupRequest req;
  req.Repository = repo;
  req.Hostname = "bench";
  req.Selection.Paths = {file};
  auto t0 = Clock::now();
  auto snap = runner.Backup({}, req);
  if (!snap) {
    std::fprintf(stderr, "backup: %s\n", snap.error().text().c_str());
    return 1;
  }
  std::printf("backup of %ld MiB: %.1f s\n", mib, seconds(t0));

  long before = rssKiB();
  // Begins as a failure because the lambda below can only assign to a result that already exists.
  Result<std::string> remote = fail(Error("not run"));
  t0 = Clock::now();
  long peak = peakRss([&] { remote = runner.DumpHash({}, repo, snap->SnapshotID, file, 0); });
  double dumpSecs = seconds(t0);
  if (!remote) {
    std::fprintf(stderr, "dump: %s\n", remote.error().text().c_str());
    return 1;
  }
  std::string local;
  t0 = Clock::now();
  // Runs in the same process after DumpHash, so this peak includes whatever memory is still
  // resident from it.
  long localPeak = peakRss([&] { local = localHash(file); });
  double localSecs = seconds(t0);

  std::printf("%-28s %10s %12s %14s\n", "", "seconds", "MiB/s", "peak RSS MiB");
  std::printf("%-28s %10.2f %12.1f %14.1f\n", "DumpHash (restic + S3)", dumpSecs, mib / dumpSecs, peak / 1024.0);
  std::printf("%-28s %10.2f %12.1f %14.1f\n", "SHA-256 of the local file", localSecs, mib / localSecs,
              localPeak / 1024.0);
  // Both hash the same size, so the speed ratio is just the times divided: 8 s for DumpHash and 4
  // s locally print 2.00.
  std::printf("RSS before DumpHash %.1f MiB; growth during it %.1f MiB; local/remote speed %.2f\n", before / 1024.0,
              (peak - before) / 1024.0, dumpSecs / localSecs);
  std::printf("hashes %s\n", remote.value() == local ? "equal" : "DIFFER");
  return remote.value() == local ? 0 : 1;
}
