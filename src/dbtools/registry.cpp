// The registry of found tools and the small text helpers around it.
#include <re2/re2.h>

#include "base/env.h"
#include "dbtools/dbtools.h"

namespace velmora::dbtools {

std::string DefaultDir() {
#ifdef _WIN32
  std::string root = processEnv("ProgramFiles");
  if (root.empty()) root = "C:\\Program Files";
  return root + "\\Velmora\\tools";
#else
  return "/opt/velmora/tools";
#endif
}

Registry::Registry(Detector detector, std::function<Time()> now)
    : detector_(std::move(detector)), now_(now ? std::move(now) : systemNow) {}

std::vector<DumpTool> Registry::Refresh(const Context& ctx) {
  // Detection runs programs and may take long, so it happens before the lock; until it ends,
  // Snapshot and Find answer with the previous list. The list and its time then change under one
  // lock, so no reader sees them mismatched.
  std::vector<DumpTool> found = detector_.Detect(ctx);
  std::lock_guard l(mu_);
  tools_ = std::move(found);
  checkedAt_ = now_();
  return tools_;
}

std::pair<std::vector<DumpTool>, std::optional<Time>> Registry::Snapshot() const {
  std::lock_guard l(mu_);
  return {tools_, checkedAt_};
}

std::optional<DumpTool> Registry::Find(const std::string& engine) const {
  // Searches a copy, so the lock isn't held during the loop.
  auto [tools, at] = Snapshot();
  for (auto& t : tools)
    if (t.Engine == engine) return t;
  return std::nullopt;
}

std::string Describe(const std::vector<DumpTool>& tools) {
  if (tools.empty()) return "ninguna";
  std::string out;
  for (const auto& t : tools) out += (out.empty() ? "" : ", ") + t.Bin + " " + t.Version;
  return out;
}

std::string ParseVersion(std::string_view text) {
  // The order matters. In "Ver 10.19 Distrib 10.11.6-MariaDB" the number after Ver is not the
  // release, so Distrib and "from" are tried before it. Only the PostgreSQL pattern takes a number
  // without a dot, such as 17.
  static const RE2 patterns[] = {RE2(R"(\(PostgreSQL\) (\d+(?:\.\d+)*))"), RE2(R"(Distrib (\d+(?:\.\d+)+))"),
                                 RE2(R"(from (\d+(?:\.\d+)+))"), RE2(R"(Ver (\d+(?:\.\d+)+))")};
  std::string v;
  for (const auto& re : patterns)
    if (RE2::PartialMatch(text, re, &v)) return v;
  return "";
}

std::optional<int> Major(std::string_view version) {
  std::string_view head = version.substr(0, version.find('.'));
  // Nine digits fit an int, so stoi can't overflow. "8.0.36" gives 8, while "" and "17beta1" give
  // none.
  if (head.empty() || head.size() > 9 || head.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return std::stoi(std::string(head));
}

bool isMariaDB(std::string_view text) { return text.find("MariaDB") != std::string_view::npos; }

}  // namespace velmora::dbtools
