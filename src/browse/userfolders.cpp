/*
 * Puts the folders found on a machine into one fixed order, without repeats and within the limit.
 */
#include "browse/userfolders.h"

#include <algorithm>
#include <array>

#include "browse/browse.h"

namespace velmora::browse {

namespace {
constexpr std::array<std::string_view, 4> kKindOrder = {"documents", "desktop", "pictures", "downloads"};

// A kind that is not in the list ranks 4, after the known ones.
size_t rank(const std::string& kind) {
  return static_cast<size_t>(std::find(kKindOrder.begin(), kKindOrder.end(), kind) - kKindOrder.begin());
}
}  // namespace

std::vector<api::UserFolder> finish(std::vector<api::UserFolder> folders) {
  std::stable_sort(folders.begin(), folders.end(), [](const api::UserFolder& a, const api::UserFolder& b) {
    std::string la = foldCase(a.User), lb = foldCase(b.User);
    if (la != lb) return la < lb;
    // Names equal but for case are still separated, so the folders of "Ana" and "ana" do not mix.
    if (a.User != b.User) return a.User < b.User;
    return rank(a.Kind) < rank(b.Kind);
  });
  auto same = [](const api::UserFolder& a, const api::UserFolder& b) {
    return a.User == b.User && a.Kind == b.Kind && a.Path == b.Path;
  };
  folders.erase(std::unique(folders.begin(), folders.end(), same), folders.end());
  if (folders.size() > kMaxUserFolders) folders.resize(kMaxUserFolders);
  return folders;
}

}  // namespace velmora::browse
