/*
 * Runs an S3-compatible server for tests as a node child process behind TLS, with certificates
 * made on the spot. start() checks the prerequisites, creates the folders, makes the certificates
 * and launches the server, in that order because each step uses members or files left by the one
 * before. A failure on the way destroys the half-built lab, whose destructor copes with a server
 * that never ran. Stored objects are looked up straight in the server's data folder, while
 * snapshots are read by running restic against the server.
 */
#include "tests/lab/s3lab.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"

namespace velmora::lab {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kLab = VELMORA_LAB_DIR;

std::string s3rverScript() { return kLab + "/node_modules/s3rver/bin/s3rver.js"; }

// Runs in dir, so callers pass bare file names. Standard output is dropped on success; what
// openssl wrote to standard error ends up in the returned error, since the exit status alone would
// not tell the cause.
Error openssl(const std::string& dir, std::vector<std::string> args) {
  Command c;
  c.program = "openssl";
  c.args = std::move(args);
  c.dir = dir;
  std::string err;
  c.stderrSink = [&err](std::string_view s) { err.append(s); };
  auto out = runOutput({}, std::move(c));
  if (!out) return errorf("openssl: %w: %s", out.error(), err);
  return {};
}

std::string machineName() {
  // One byte less than the zeroed buffer is offered, so even a name cut short stays terminated.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

// s3rver keeps an object's content in a file named after the key plus this suffix; objects()
// strips it and objectFile() appends it, so both depend on the same value.
const char* kSuffix = "._S3rver_object";

}  // namespace

// The address is bound with port 0, which makes the kernel pick a free port, and getsockname reads
// the choice back. The socket closes on return, so another process may take the port before the
// caller does. The result is 0 when any call fails.
int freePort() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0)
    return ntohs(a.sin_port);
  return 0;
}

bool waitForPort(int port, Duration limit, const std::string& address) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Each attempt takes a new socket, because one whose connect failed cannot be portably reused.
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string S3Lab::missing() {
  if (lookPath("node").empty()) return "node is not installed (scripts/install-deps installs it)";
  if (!fs::exists(s3rverScript())) return "s3rver is not installed in tests/lab (scripts/install-deps runs npm ci)";
  return {};
}

NamedLoopback machineLoopback() {
  NamedLoopback n{machineName(), ""};
  addrinfo hints{}, *list = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (n.host.empty() || n.host == "localhost" || getaddrinfo(n.host.c_str(), nullptr, &hints, &list) != 0) return n;
  std::string found;
  bool elsewhere = false;
  for (addrinfo* a = list; a; a = a->ai_next) {
    in_addr ip = a->ai_family == AF_INET ? reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr : in_addr{};
    char text[INET_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET && (ntohl(ip.s_addr) >> 24) == 127 && inet_ntop(AF_INET, &ip, text, sizeof text))
      found = text;
    else
      elsewhere = true;
  }
  freeaddrinfo(list);
  if (!elsewhere) n.address = found;
  return n;
}

Result<std::unique_ptr<S3Lab>> S3Lab::start(S3LabOptions opts) {
  if (std::string why = missing(); !why.empty()) return fail(Error(why));
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<S3Lab> lab(new S3Lab());
  lab->dir_ = (fs::temp_directory_path() / ("velmora-s3lab-" + *randomHex(6))).string();
  lab->dataDir_ = opts.dataDir.empty() ? lab->dir_ + "/data" : fs::absolute(opts.dataDir).string();
  lab->address_ = opts.address;
  in_addr parsed{};
  if (::inet_pton(AF_INET, opts.address.c_str(), &parsed) != 1 || (ntohl(parsed.s_addr) >> 24) != 127)
    return fail(errorf("%q no es una dirección IPv4 de 127.0.0.0/8", opts.address));
  std::error_code ec;
  fs::create_directories(lab->dir_, ec);
  if (!ec) fs::create_directories(lab->dataDir_, ec);
  if (ec) return fail(errorf("creando %s: %s", lab->dataDir_, ec.message()));
  // Must be set before makeCertificates(), which writes the name into the certificate.
  lab->host_ = machineName();
  if (Error e = lab->makeCertificates()) return fail(e);
  if (Error e = lab->launch()) return fail(e);
  return lab;
}

// Makes a self-signed authority, then a server key with a signing request, and lastly the server
// certificate signed by that authority. Clients need only ca.pem. The keys stay unencrypted
// (-nodes), so nothing asks for a passphrase when s3rver loads its key.
Error S3Lab::makeCertificates() {
  const std::string ec = "ec", curve = "ec_paramgen_curve:prime256v1";
  if (Error e = openssl(dir_, {"req", "-x509", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout", "ca.key", "-out",
                               "ca.pem", "-days", "2", "-subj", "/CN=velmora test CA"}))
    return e;
  if (Error e = openssl(dir_, {"req", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout", "key.pem", "-out",
                               "server.csr", "-subj", "/CN=127.0.0.1"}))
    return e;
  std::string ips = address_ == "127.0.0.1" ? "IP:127.0.0.1" : "IP:127.0.0.1,IP:" + address_;
  std::string ext = "subjectAltName=" + ips + ",DNS:localhost,DNS:" + host_ +
                    "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  if (Error e = writeFileAtomic(dir_, "server.ext", ext)) return e;
  return openssl(dir_, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                        "-out", "cert.pem", "-days", "2", "-extfile", "server.ext"});
}

// Tries up to three times, with a new port each time, since another process can grab a port
// between freePort() and the server's own bind. A program that cannot be started at all ends the
// loop at once, as another port would not help.
Error S3Lab::launch() {
  Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = freePort();
    auto [ctx, cancel] = withCancel({});
    Command c;
    c.program = "node";
    c.args = {s3rverScript(),
              "-d",
              dataDir_,
              "-a",
              address_,
              "-p",
              std::to_string(port_),
              "--silent",
              "--configure-bucket",
              bucket(),
              "--allow-mismatched-signatures",
              "--key",
              dir_ + "/key.pem",
              "--cert",
              dir_ + "/cert.pem"};
    c.grace = 5s;
    auto p = Process::start(ctx, std::move(c));
    if (!p) return p.error();
    if (waitForPort(port_, 20s, address_)) {
      // Stored together with server_, so the destructor may call stop_ whenever server_ is set.
      stop_ = cancel;
      server_ = std::move(*p);
      return {};
    }
    // The failed server is cancelled and reaped before the next attempt, so two servers never
    // share the data folder; its exit error is kept for the final message.
    cancel();
    last = (*p)->wait();
  }
  return errorf("s3rver did not start: %v", last);
}

// The server has to be gone before its folder is removed, or it could still write there. A
// caller's data folder survives as long as it lies outside dir_. The error_code overload keeps a
// failed removal from throwing out of the destructor.
S3Lab::~S3Lab() {
  if (server_) {
    stop_();
    std::ignore = server_->wait();  // stopped on purpose
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string S3Lab::urlFor(const std::string& host) const { return "https://" + host + ":" + std::to_string(port_); }

// The prefix names a folder, not a leading string: "a/b" lists what lies below a/b but not a/bc. A
// file repo/config._S3rver_object under the bucket becomes the key "repo/config"; other files are
// skipped. A folder that does not exist gives an empty list, and the order is that of the
// directory walk.
std::vector<std::string> S3Lab::objects(const std::string& prefix) const {
  std::vector<std::string> keys;
  fs::path root = fs::path(dataDir_) / bucket();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root / prefix, ec); !ec && it != fs::end(it); it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).string();
    if (rel.ends_with(kSuffix)) keys.push_back(rel.substr(0, rel.size() - std::string(kSuffix).size()));
  }
  return keys;
}

std::unique_ptr<S3Lab> S3Lab::forSuite(const std::string& restic, std::string& missing) {
  // access() takes restic as a path and does not search PATH, so a bare program name is looked for
  // in the current folder.
  missing =
      ::access(restic.c_str(), X_OK) != 0 ? restic + " is not installed (scripts/install-deps)" : S3Lab::missing();
  if (!missing.empty()) return nullptr;
  auto lab = start();
  if (!lab) {
    missing = "s3rver did not start: " + lab.error().text();
    return nullptr;
  }
  return std::move(*lab);
}

std::vector<std::string> S3Lab::resticEnv(const std::string& key, const std::string& password,
                                          const std::string& home) const {
  return {"PATH=/usr/bin:/bin",
          "HOME=" + home,
          "SSL_CERT_FILE=" + caFile(),
          "RESTIC_REPOSITORY=s3:" + url() + "/" + bucket() + "/" + key,
          "RESTIC_PASSWORD=" + password,
          std::string("AWS_ACCESS_KEY_ID=") + kAccessKey,
          std::string("AWS_SECRET_ACCESS_KEY=") + kSecretKey,
          "AWS_DEFAULT_REGION=us-east-1"};
}

Result<std::string> S3Lab::runRestic(const std::string& restic, const std::string& key, const std::string& password,
                                     const std::string& home, std::vector<std::string> args) const {
  Command c;
  c.program = restic;
  c.args = std::move(args);
  c.env = resticEnv(key, password, home);
  return runOutput(Context(), std::move(c));
}

Result<std::vector<std::string>> S3Lab::snapshotIds(const std::string& restic, const std::string& key,
                                                    const std::string& password, const std::string& home) const {
  auto out = runRestic(restic, key, password, home, {"snapshots", "--json", "--no-lock"});
  if (!out) return fail(out.error());
  std::vector<std::string> ids;
  for (const auto& s : nlohmann::json::parse(*out)) ids.push_back(s["id"]);
  return ids;
}

// Only builds the path; whether the object exists is not checked.
std::string S3Lab::objectFile(const std::string& key) const {
  return (fs::path(dataDir_) / bucket() / (key + kSuffix)).string();
}

}  // namespace velmora::lab
