// S3-compatible storage for tests: s3rver over TLS on a free loopback port,
// with a throw-away certificate authority and one bucket. Stopped and removed
// when the object goes, except for a data folder the caller chose.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace velmora::lab {

struct S3LabOptions {
  // Objects are kept here when set (the folder outlives the lab, so a later
  // lab serves the same bucket); otherwise in a throw-away folder.
  std::string dataDir;
  // The loopback address to listen on.
  std::string address = "127.0.0.1";
};

class S3Lab {
 public:
  // Why the lab cannot run on this machine (node or s3rver missing), or empty.
  static std::string missing();
  static Result<std::unique_ptr<S3Lab>> start(S3LabOptions opts = {});
  // The lab for a suite that also runs the restic at `restic`: null, with
  // the reason in `missing`, when either cannot run here.
  static std::unique_ptr<S3Lab> forSuite(const std::string& restic, std::string& missing);
  ~S3Lab();

  // https://<address>:<port>; urlFor(hostName()) for traffic that must pass a
  // proxy (the host name must then resolve to the address listened on).
  std::string url() const { return urlFor(address_); }
  std::string urlFor(const std::string& host) const;
  // The CA to hand to clients (SSL_CERT_FILE).
  std::string caFile() const { return dir_ + "/ca.pem"; }
  std::string bucket() const { return "velmora-test"; }
  // The machine's host name; the certificate is valid for it too.
  std::string hostName() const { return host_; }
  int port() const { return port_; }
  // The keys of the objects stored under a prefix of the bucket.
  std::vector<std::string> objects(const std::string& prefix) const;
  // Where the content of an object lies on disk (to damage it on purpose).
  std::string objectFile(const std::string& key) const;
  // The environment in which restic run by hand reaches the repository under
  // `key` in the bucket with the lab's keys.
  std::vector<std::string> resticEnv(const std::string& key, const std::string& password,
                                     const std::string& home) const;
  // The Linux restic at `restic` run so against that repository: its output.
  Result<std::string> runRestic(const std::string& restic, const std::string& key, const std::string& password,
                                const std::string& home, std::vector<std::string> args) const;
  // The IDs of that repository's snapshots, read without a lock.
  Result<std::vector<std::string>> snapshotIds(const std::string& restic, const std::string& key,
                                               const std::string& password, const std::string& home) const;

  // Access keys s3rver accepts.
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";

 private:
  S3Lab() = default;
  Error makeCertificates();
  Error launch();
  std::string dir_, dataDir_, address_, host_;
  int port_ = 0;
  Canceler stop_;
  std::unique_ptr<Process> server_;
};

// The machine's name and the address in 127.0.0.0/8 it resolves to; the
// address is empty when the name resolves to none or also elsewhere. Clients
// that reach a lab listening there by this name pass their proxies (restic
// bypasses proxies only for literal loopback addresses).
struct NamedLoopback {
  std::string host, address;
};
NamedLoopback machineLoopback();

// A free TCP port on 127.0.0.1 (free when asked; start servers soon after).
int freePort();
// Waits until something accepts connections on address:port.
bool waitForPort(int port, Duration limit, const std::string& address = "127.0.0.1");

}  // namespace velmora::lab
