// A minimal container-credentials endpoint on 127.0.0.1: answers every GET
// that carries the expected Authorization header with fixed storage keys, and
// 401 otherwise.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "base/fd.h"

namespace velmora::lab {

class CredentialsStub {
 public:
  CredentialsStub(std::string accessKey, std::string secretKey);
  ~CredentialsStub();
  CredentialsStub(const CredentialsStub&) = delete;
  CredentialsStub& operator=(const CredentialsStub&) = delete;

  bool ok() const { return static_cast<bool>(listen_); }
  std::string uri() const;  // http://127.0.0.1:<port>/credentials
  const std::string& token() const { return token_; }
  int served() const { return served_; }    // answers with keys
  int refused() const { return refused_; }  // answers 401

 private:
  void serve();
  void answer(int fd);
  std::string access_, secret_, token_;
  Fd listen_, wake_;
  int port_ = 0;
  std::atomic<int> served_{0}, refused_{0};
  std::thread thread_;
};

}  // namespace velmora::lab
