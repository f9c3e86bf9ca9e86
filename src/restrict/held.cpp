/*
 * Moves a held folder between objects and closes it once: the source is left with -1, which
 * close() skips.
 */
#include "restrict/held.h"

#include <utility>

namespace velmora::restrict {

Held::Held(Held&& o) noexcept : handle_(std::exchange(o.handle_, -1)), path_(std::move(o.path_)) {}

Held& Held::operator=(Held&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = std::exchange(o.handle_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

Held::~Held() { close(); }

}  // namespace velmora::restrict
