// The connections that only forward to another, for both systems.
#include "base/net.h"

#include <algorithm>
#include <cstring>

namespace velmora::net {

const Error ErrTimeout("tiempo de espera agotado");
const Error ErrStopped("dejó de escuchar");

namespace {

// Hands back bytes that were taken from the connection too early, then steps aside. A read never
// mixes the two sources, so it returns without waiting while stored bytes remain: with 10 stored,
// reads of 4 give 4, 4 and 2, and only the fourth goes to inner_.
class BufferedConn : public Conn {
 public:
  BufferedConn(std::unique_ptr<Conn> inner, std::string buffered)
      : inner_(std::move(inner)), buffered_(std::move(buffered)) {}

  Result<size_t> read(char* buf, size_t n) override {
    if (pos_ < buffered_.size()) {
      size_t k = std::min(n, buffered_.size() - pos_);
      std::memcpy(buf, buffered_.data() + pos_, k);
      pos_ += k;
      // Swapping with a temporary frees the memory, which clear() need not do; pos_ goes back to 0
      // so that the size test still fails for the empty string.
      if (pos_ == buffered_.size()) std::string().swap(buffered_), pos_ = 0;
      return k;
    }
    return inner_->read(buf, n);
  }
  Error write(std::string_view data, size_t& written) override { return inner_->write(data, written); }
  Error closeWrite() override { return inner_->closeWrite(); }
  void wake() override { inner_->wake(); }
  void setDeadline(std::optional<SteadyTime> t) override { inner_->setDeadline(t); }
  // Looks at buffered_ without a lock, so it belongs to the reading thread, like read.
  bool readable() override { return pos_ < buffered_.size() || inner_->readable(); }

 private:
  std::unique_ptr<Conn> inner_;
  std::string buffered_;  // read by the reading thread only
  size_t pos_ = 0;
};

// Holds a reference, so destroying the wrapper leaves the connection open.
class Borrowed : public Conn {
 public:
  explicit Borrowed(Conn& c) : c_(c) {}
  Result<size_t> read(char* buf, size_t n) override { return c_.read(buf, n); }
  Error write(std::string_view data, size_t& written) override { return c_.write(data, written); }
  Error closeWrite() override { return c_.closeWrite(); }
  void wake() override { c_.wake(); }
  void setDeadline(std::optional<SteadyTime> t) override { c_.setDeadline(t); }
  bool readable() override { return c_.readable(); }

 private:
  Conn& c_;
};

}  // namespace

std::unique_ptr<Conn> borrow(Conn& c) { return std::make_unique<Borrowed>(c); }

std::unique_ptr<Conn> bufferedConn(std::unique_ptr<Conn> inner, std::string buffered) {
  // Nothing to replay: the caller gets inner itself, with no extra layer.
  if (buffered.empty()) return inner;
  return std::make_unique<BufferedConn>(std::move(inner), std::move(buffered));
}

}  // namespace velmora::net
