#include "uploadlimit/zoneinfo.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <cctz/zone_info_source.h>

#include "uploadlimit/zoneinfo_table.h"

namespace velmora::uploadlimit {
namespace {

// A read position over bytes it doesn't own. The embedded tables last as long as the program, so
// the view stays valid.
class MemorySource : public cctz::ZoneInfoSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  std::size_t Read(void* ptr, std::size_t size) override {
    // pos_ never passes the end, so the subtraction can't wrap; at the end the size becomes 0,
    // which tells the reader there is no more.
    size = std::min(size, data_.size() - pos_);
    std::memcpy(ptr, data_.data() + pos_, size);
    pos_ += size;
    return size;
  }
  int Skip(std::size_t offset) override {
    // Compared with what is left instead of adding to pos_, which could overflow. A refused skip
    // leaves the position alone.
    if (offset > data_.size() - pos_) return -1;
    pos_ += offset;
    return 0;
  }
  std::string Version() const override { return zoneinfo::kVersion; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// cctz asks here first for every zone it loads. Other names (such as
// "localtime") keep cctz's own lookup, which other code may rely on.
std::unique_ptr<cctz::ZoneInfoSource> embeddedFactory(
    const std::string& name, const std::function<std::unique_ptr<cctz::ZoneInfoSource>(const std::string&)>& fallback) {
  if (auto data = embeddedZone(name)) return std::make_unique<MemorySource>(*data);
  return fallback(name);
}

// A program may define cctz's factory itself, but not everywhere: built with
// MinGW, cctz's own definition is not a weak one. So it is set here, before
// the first zone is loaded (every load of this program comes through
// loadZone).
void useEmbeddedZones() {
  static std::once_flag once;
  std::call_once(once, [] { cctz_extension::zone_info_source_factory = embeddedFactory; });
}

}  // namespace

std::optional<std::string_view> embeddedZone(std::string_view name) {
  const auto* begin = zoneinfo::kEntries;
  const auto* end = begin + zoneinfo::kEntryCount;
  const auto* it = std::lower_bound(
      begin, end, name, [](const zoneinfo::Entry& e, std::string_view n) { return std::string_view(e.name) < n; });
  // lower_bound gives the first name not below the one asked for, so a partial name such as
  // "Europe" can land on a longer one and must be compared in full.
  if (it == end || std::string_view(it->name) != name) return std::nullopt;
  const auto& blob = zoneinfo::kBlobs[it->blob];
  return std::string_view(blob.begin, static_cast<size_t>(blob.end - blob.begin));
}

std::string_view embeddedZoneVersion() { return zoneinfo::kVersion; }

Result<cctz::time_zone> loadZone(std::string_view name) {
  if (!embeddedZone(name)) return fail(Error("no está en la base de zonas horarias"));
  useEmbeddedZones();
  cctz::time_zone tz;
  if (!cctz::load_time_zone(std::string(name), &tz)) return fail(Error("datos de la zona ilegibles"));
  return tz;
}

}  // namespace velmora::uploadlimit
