// The product's hook after each step of an update: nothing. Alone in its
// file, so that a test build's own definition takes its place at link time.
#include "update/internal.h"

namespace velmora::update {

void stepDone(const std::string&) {}

}  // namespace velmora::update
