// The access list RestrictDir applies. Internal to fsperm and its test.
#pragma once

#include <windows.h>

#include <memory>

#include "base/error.h"

namespace velmora::fsperm {

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
using LocalPtr = std::unique_ptr<void, LocalFreer>;
using OwnedAcl = std::unique_ptr<ACL, LocalFreer>;

// Two entries, LocalSystem then the Administrators group: all file rights,
// inherited by sub-folders and files.
Result<OwnedAcl> restrictedAcl();

}  // namespace velmora::fsperm
