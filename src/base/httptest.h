// The HTTP client's tests: a throw-away CA whose server certificate names
// localhost, 127.0.0.1 and api.velmora.test, the lab's HTTPS server, and
// clients that trust that CA and see only the environment a test gives them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/http.h"
#include "tests/lab/certs.h"
#include "tests/lab/httpsserver.h"
#include "tests/support/tempdir.h"

namespace velmora::http {

using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("velmora-http");
    auto certs = lab::makeCerts(dir_->path(), {"localhost", "api.velmora.test"}, {"127.0.0.1"});
    ASSERT_TRUE(certs) << certs.error().text();
    certs_ = *certs;
  }
  static void TearDownTestSuite() { delete dir_; }

  // A client that trusts the throw-away CA and sees no other environment.
  static Options trusting(Duration timeout = 5s, std::map<std::string, std::string> env = {}) {
    Options o;
    o.timeout = timeout;
    env["SSL_CERT_FILE"] = certs_.caCert;
    o.getenv = [env](const std::string& name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    return o;
  }

  void serve(lab::Handler h) { server_ = std::make_unique<lab::HttpsServer>(certs_, std::move(h)); }
  std::string url(const std::string& path) { return server_->url() + path; }

  // Waits up to 5 s for `cond` (something another thread does at once).
  static bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(10ms);
    return cond();
  }

  inline static testing::TempDir* dir_ = nullptr;
  inline static lab::CertFiles certs_;
  std::unique_ptr<lab::HttpsServer> server_;
};

}  // namespace velmora::http
