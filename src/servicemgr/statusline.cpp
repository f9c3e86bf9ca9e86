#include "servicemgr/servicemgr.h"

namespace velmora::servicemgr {

std::string statusLine(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace velmora::servicemgr
