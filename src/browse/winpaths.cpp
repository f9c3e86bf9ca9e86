// Windows paths, names and link data as text: the cleaning of a requested
// path, UTF-16 names held as bytes, and the reading of reparse data. Pure
// text, so the rules are tested on every platform.
#include <cstring>
#include <vector>

#include "browse/folders.h"

namespace velmora::browse {

namespace {

constexpr uint32_t kTagSymlink = 0xA000000C;     // IO_REPARSE_TAG_SYMLINK
constexpr uint32_t kTagMountPoint = 0xA0000003;  // IO_REPARSE_TAG_MOUNT_POINT

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool isHigh(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

template <typename Unit>
void appendUnits(std::basic_string_view<Unit> units, std::string& out) {
  for (size_t i = 0; i < units.size(); ++i) {
    const auto u = static_cast<uint32_t>(units[i]) & 0xFFFF;
    if (isHigh(u) && i + 1 < units.size()) {
      const auto next = static_cast<uint32_t>(units[i + 1]) & 0xFFFF;
      if (isLow(next)) {
        appendRune(0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00), out);
        ++i;
        continue;
      }
    }
    appendRune(u, out);  // a surrogate alone gets three bytes of its own
  }
}

// The code point at the start of s and its length in bytes; a surrogate's
// own three bytes count. 0 bytes when nothing valid starts there.
std::pair<uint32_t, size_t> decodeOne(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i])); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const uint32_t c = b(0);
  if (c < 0x80) return {c, 1};
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {(c & 0x1F) << 6 | (b(1) & 0x3F), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    uint32_t v = (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    return v >= 0x800 ? std::pair(v, size_t{3}) : std::pair(0u, size_t{0});
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    uint32_t v = (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    return v >= 0x10000 && v <= 0x10FFFF ? std::pair(v, size_t{4}) : std::pair(0u, size_t{0});
  }
  return {0, 0};
}

template <typename Out>
Out unitsOf(std::string_view bytes) {
  Out out;
  out.reserve(bytes.size());
  using Unit = typename Out::value_type;
  for (size_t i = 0; i < bytes.size();) {
    auto [c, n] = decodeOne(bytes.substr(i));
    if (n == 0) {
      out += static_cast<Unit>(0xFFFD);
      ++i;
      continue;
    }
    i += n;
    if (c >= 0x10000) {
      out += static_cast<Unit>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<Unit>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<Unit>(c);
    }
  }
  return out;
}

uint16_t u16At(std::string_view d, size_t at) {
  uint16_t v = 0;
  std::memcpy(&v, d.data() + at, sizeof v);  // the data is little-endian, as is every Windows machine
  return v;
}

uint32_t u32At(std::string_view d, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, d.data() + at, sizeof v);
  return v;
}

// The name at offset/length (bytes) in the path buffer; none when it does
// not lie inside it.
std::optional<std::string> nameIn(std::string_view buffer, size_t offset, size_t length) {
  if (length % 2 != 0 || offset > buffer.size() || length > buffer.size() - offset) return std::nullopt;
  std::u16string units(length / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(u16At(buffer, offset + 2 * i));
  std::string out;
  appendUTF16(units, out);
  return out;
}

// An NT path (\??\C:\x, \??\UNC\srv\share) as people write it.
std::string win32Form(std::string nt) {
  if (!nt.starts_with("\\??\\")) return nt;
  std::string rest = nt.substr(4);
  if (rest.starts_with("UNC\\")) return "\\\\" + rest.substr(4);
  if (rest.size() >= 2 && isLetter(rest[0]) && rest[1] == ':') return rest;
  return "\\\\?\\" + rest;  // a volume by its name
}

}  // namespace

std::optional<std::string> cleanWindowsPath(std::string_view in) {
  if (in.find('\0') != std::string_view::npos) return std::nullopt;
  std::string p(in);
  for (char& c : p)
    if (c == '/') c = '\\';

  std::string volume;
  size_t at = 0;
  if (p.size() >= 2 && isLetter(p[0]) && p[1] == ':') {
    if (p.size() > 2 && p[2] != '\\') return std::nullopt;  // C:x is relative to C:'s current folder
    volume = p.substr(0, 2);
    at = 2;
  } else if (p.starts_with("\\\\")) {
    size_t server = 2, serverEnd = p.find('\\', server);
    if (serverEnd == std::string::npos || serverEnd == server) return std::nullopt;
    std::string_view name = std::string_view(p).substr(server, serverEnd - server);
    if (name == "?" || name == ".") return std::nullopt;
    size_t shareEnd = p.find('\\', serverEnd + 1);
    if (shareEnd == std::string::npos) shareEnd = p.size();
    if (shareEnd == serverEnd + 1) return std::nullopt;
    volume = p.substr(0, shareEnd);
    at = shareEnd;
  } else {
    return std::nullopt;
  }

  std::vector<std::string_view> parts;
  std::string_view rest = std::string_view(p).substr(at);
  for (size_t i = 0; i < rest.size();) {
    size_t end = rest.find('\\', i);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = volume;
  if (parts.empty() && volume.size() == 2) return out + '\\';
  for (std::string_view part : parts) {
    out += '\\';
    out += part;
  }
  return out;
}

void appendUTF16(std::u16string_view units, std::string& out) { appendUnits(units, out); }

std::u16string toUTF16(std::string_view bytes) { return unitsOf<std::u16string>(bytes); }

#ifdef _WIN32
void appendUTF16(std::wstring_view units, std::string& out) { appendUnits(units, out); }

std::wstring toWide(std::string_view bytes) { return unitsOf<std::wstring>(bytes); }
#endif

std::string reparseTarget(std::string_view data) {
  // REPARSE_DATA_BUFFER: tag, length of what follows the 8-byte head, then
  // for links and junctions the offsets and lengths of the two names, a
  // link's flags, and the buffer the offsets count from.
  if (data.size() < 8) return "";
  const uint32_t tag = u32At(data, 0);
  const size_t length = u16At(data, 4);
  if (tag != kTagSymlink && tag != kTagMountPoint) return "";
  data = data.substr(0, std::min(data.size(), 8 + length));
  const size_t bufferAt = tag == kTagSymlink ? 20 : 16;
  if (data.size() < bufferAt) return "";
  const std::string_view buffer = data.substr(bufferAt);
  auto substitute = nameIn(buffer, u16At(data, 8), u16At(data, 10));
  auto print = nameIn(buffer, u16At(data, 12), u16At(data, 14));
  if (print && !print->empty()) return *print;
  return substitute ? win32Form(std::move(*substitute)) : "";
}

}  // namespace velmora::browse
