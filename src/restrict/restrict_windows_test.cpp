#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/oserror.h"
#include "base/wide.h"
#include "restrict/checkcases_test.h"
#include "restrict/held.h"
#include "restrict/restrict.h"
#include "tests/support/tempdir.h"
#include "tests/support/wine.h"

namespace velmora::restrict {
  namespace {

  std::string backslashed(std::string p) {
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
  }

  std::string upper(const std::string& p) {
    std::wstring w = widen(p);
    for (auto& c : w) c = static_cast<wchar_t>(std::towupper(c));
    return narrow(w);
  }

  // A junction (a mount-point reparse point) at `at`, an empty folder, onto
  // the folder `target`; the system's error when it cannot be made.
  Error makeJunction(const std::string& at, const std::string& target) {
    if (!CreateDirectoryW(widen(at).c_str(), nullptr)) return winError("CreateDirectoryW", at, GetLastError());
    std::wstring substitute = L"\\??\\" + widen(target);
    std::wstring print = widen(target);
    // ReparseTag, ReparseDataLength, Reserved, then the names' offsets and
    // lengths (bytes), then both names, each ended by a null.
    std::vector<wchar_t> names(substitute.begin(), substitute.end());
    names.push_back(0);
    names.insert(names.end(), print.begin(), print.end());
    names.push_back(0);
    const WORD header[4] = {0, static_cast<WORD>(substitute.size() * 2), static_cast<WORD>((substitute.size() + 1) * 2),
                            static_cast<WORD>(print.size() * 2)};
    std::vector<char> buf(8 + sizeof header + names.size() * 2);
    DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    WORD dataLength = static_cast<WORD>(buf.size() - 8), reserved = 0;
    std::memcpy(buf.data(), &tag, 4);
    std::memcpy(buf.data() + 4, &dataLength, 2);
    std::memcpy(buf.data() + 6, &reserved, 2);
    std::memcpy(buf.data() + 8, header, sizeof header);
    std::memcpy(buf.data() + 8 + sizeof header, names.data(), names.size() * 2);
    HANDLE h = CreateFileW(widen(at).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return winError("CreateFileW", at, GetLastError());
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                              &returned, nullptr);
    DWORD code = GetLastError();
    CloseHandle(h);
    return ok ? Error() : winError("DeviceIoControl FSCTL_SET_REPARSE_POINT", at, code);
  }

  bool isLink(const std::string& at) {
    DWORD attrs = GetFileAttributesW(widen(at).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
  }

  // Wine 8 makes no Windows links (CreateSymbolicLinkW answers success and
  // makes nothing) and cannot remove one, but shows a Unix link in its drives
  // as one and follows it; it also starts Unix programs. So under Wine the
  // link is made by ln and removed by rm.
  using testing::runUnix;
  using testing::unixName;

  // A directory link at `at`, removed with its owner.
  class Link {
   public:
    explicit Link(std::string at) : at_(std::move(at)) {}
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() {
      if (!unix_.empty()) (void)runUnix("/bin/rm", unix_, [&] { return !isLink(at_); });
    }

    Error make(const std::string& target) {
      if (!CreateSymbolicLinkW(widen(at_).c_str(), widen(target).c_str(),
                               SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        return winError("CreateSymbolicLinkW", at_, GetLastError());
      if (isLink(at_)) return {};
      std::string from = unixName(target), to = unixName(at_);
      if (from.empty() || to.empty()) return Error("CreateSymbolicLinkW " + at_ + " answered success but made no link");
      if (Error e = runUnix("/bin/ln", "-s " + from + " " + to, [&] { return isLink(at_); })) return e;
      unix_ = to;
      return {};
    }

   private:
    std::string at_;
    std::string unix_;  // made by ln, removed by rm
  };

  // A real tree: a restricted folder with an exception, and a folder beside it.
  class WindowsChecker : public ::testing::Test {
   protected:
    WindowsChecker() {
      tmp.dir("restringida/permitida");
      tmp.dir("datos");
    }
    std::string at(const std::string& rel) const { return backslashed(tmp.file(rel)); }
    std::vector<Folder> restricted() const { return {{at("restringida"), {at("restringida\\permitida")}}}; }

    // Paths through a second name of the restricted folder, at `link`.
    void expectSecondNameRefused(const std::string& link) {
      const std::string r = at("restringida");
      runCases(real,
               {
                   {"through the link", restricted(), {at(link + "\\x")}, inside(at(link + "\\x"), r)},
                   {"not yet below the link",
                    restricted(),
                    {at(link + "\\nueva\\sub")},
                    inside(at(link + "\\nueva\\sub"), r)},
                   {"the exception through the link", restricted(), {at(link + "\\permitida\\x")}, allowed()},
                   {"a folder named through the link", {{at(link), {}}}, {r + "\\y"}, inside(r + "\\y", at(link))},
                   {"elsewhere", restricted(), {at("datos\\x")}, allowed()},
               });
    }

    testing::TempDir tmp{"velmora-restrict"};
    checker real{windowsRules(), resolve};
  };

  TEST_F(WindowsChecker, TheFinalNameIsTheSamePlaceInAnyCaseOrPrefix) {
    auto final = resolve(at("restringida"));
    ASSERT_TRUE(final) << final.error().text();
    EXPECT_EQ(windowsRules().parts(*final), windowsRules().parts(at("restringida"))) << *final;
    auto asked = resolve("\\\\?\\" + upper(at("restringida")));
    ASSERT_TRUE(asked) << asked.error().text();
    EXPECT_EQ(windowsRules().parts(*asked), windowsRules().parts(*final));

    auto missing = resolve(at("falta"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(Is(missing.error(), ErrNotExist)) << missing.error().text();

    const std::string r = at("restringida");
    const std::string lower = "c" + r.substr(1);
    runCases(real, {
                       {"the folder in capitals", restricted(), {upper(r)}, inside(upper(r), r)},
                       {"a drive letter in lower case", restricted(), {lower + "\\x"}, inside(lower + "\\x", r)},
                       {"a prefixed folder", {{"\\\\?\\" + r, {}}}, {r + "\\x"}, inside(r + "\\x", "\\\\?\\" + r)},
                       {"inside the exception", restricted(), {r + "\\PERMITIDA\\x"}, allowed()},
                       {"the parent contains it", restricted(), {at("")}, contains(at(""), r)},
                   });
  }

  TEST_F(WindowsChecker, ASymbolicLinkIsNoWayAround) {
    Link link(at("enlace"));
    if (Error e = link.make(at("restringida"))) GTEST_SKIP() << e.text();
    expectSecondNameRefused("enlace");
  }

  TEST_F(WindowsChecker, AJunctionIsNoWayAround) {
    if (Error e = makeJunction(at("atajo"), at("restringida"))) GTEST_SKIP() << e.text();
    expectSecondNameRefused("atajo");
  }

  // A short (8.3) name is a second name the text alone does not reveal.
  TEST_F(WindowsChecker, AShortNameIsNoWayAround) {
    tmp.dir("carpeta restringida larga");
    const std::string r = at("carpeta restringida larga");
    wchar_t buf[MAX_PATH + 1];
    DWORD n = GetShortPathNameW(widen(r).c_str(), buf, MAX_PATH + 1);
    ASSERT_GT(n, 0u) << winError("GetShortPathNameW", r, GetLastError()).text();
    std::string shortName = narrow(std::wstring_view(buf, n));
    if (windowsRules().parts(shortName) == windowsRules().parts(r)) GTEST_SKIP() << "no short name for " << r;
    runCases(real, {{"through the short name", {{r, {}}}, {shortName + "\\x"}, inside(shortName + "\\x", r)}});
  }

  // A folder a restore writes into is made without following links, checked
  // by its final name before anything is made, and held so that neither it
  // nor the folders above it can be renamed away.
  TEST_F(WindowsChecker, HeldFoldersAreMadeWithoutFollowingLinksAndKeepTheirPlace) {
    auto same = [](const std::string& a, const std::string& b) {
      return windowsRules().parts(a) == windowsRules().parts(b);
    };
    auto made = Held::make(at("nueva\\sub\\destino"));
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_TRUE(same(made->path(), at("nueva\\sub\\destino"))) << made->path();
    EXPECT_TRUE(same(*made->where(), at("nueva\\sub\\destino")));
    auto prefixed = Held::make("\\\\?\\" + at("prefijada"));
    ASSERT_TRUE(prefixed) << prefixed.error().text();
    EXPECT_TRUE(same(*prefixed->where(), at("prefijada")));
    ASSERT_TRUE(Held::make(at("datos")));
    std::ofstream(std::filesystem::path(widen(at("archivo")))) << "x";
    auto file = Held::make(at("archivo"));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().text(), at("archivo") + " existe y no es una carpeta");

    Link link(at("enlace"));
    if (Error e = link.make(at("restringida"))) GTEST_SKIP() << e.text();
    auto onLink = Held::make(at("enlace"));
    ASSERT_FALSE(onLink);
    EXPECT_EQ(onLink.error().text(), at("enlace") + " existe y no es una carpeta");
    std::string asked;
    auto below = Held::make(at("enlace\\nueva"), [&](const std::string& place) {
      asked = place;
      return Error("no");
    });
    ASSERT_FALSE(below);
    EXPECT_TRUE(same(asked, at("restringida\\nueva"))) << asked;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(widen(at("restringida\\nueva")))));
    auto through = Held::open(at("enlace"));
    ASSERT_TRUE(through) << through.error().text();
    EXPECT_TRUE(same(*through->where(), at("restringida")));
  }

  // A junction at or above a folder to make: refused at it, followed (and
  // checked by its final name) above it.
  TEST_F(WindowsChecker, AJunctionIsNoFolderToMakeAndIsCheckedWhereItLeads) {
    if (Error e = makeJunction(at("atajo"), at("restringida"))) GTEST_SKIP() << e.text();
    auto same = [](const std::string& a, const std::string& b) {
      return windowsRules().parts(a) == windowsRules().parts(b);
    };
    auto onJunction = Held::make(at("atajo"));
    ASSERT_FALSE(onJunction);
    EXPECT_EQ(onJunction.error().text(), at("atajo") + " existe y no es una carpeta");
    std::string asked;
    auto below = Held::make(at("atajo\\nueva"), [&](const std::string& place) {
      asked = place;
      return Error("no");
    });
    ASSERT_FALSE(below);
    EXPECT_TRUE(same(asked, at("restringida\\nueva"))) << asked;
    expectOutcome(real.checkAt(at("atajo\\nueva"), asked, restricted()), inside(at("atajo\\nueva"), at("restringida")));
  }

  // Windows does not rename or remove a folder opened without sharing its
  // deletion, nor a folder above it: what was checked stays where it was.
  TEST_F(WindowsChecker, AHeldFolderAndTheFoldersAboveItKeepTheirNames) {
    if (!unixName(at("")).empty())
      GTEST_SKIP() << "Wine renames folders whatever handles are open; Windows keeps a held folder and those above it";
    auto held = Held::make(at("nueva\\sub\\destino"));
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_FALSE(MoveFileExW(widen(at("nueva\\sub\\destino")).c_str(), widen(at("nueva\\sub\\otra")).c_str(), 0));
    EXPECT_FALSE(MoveFileExW(widen(at("nueva")).c_str(), widen(at("movida")).c_str(), 0));
    EXPECT_FALSE(RemoveDirectoryW(widen(at("nueva\\sub\\destino")).c_str()));
  }

  }  // namespace
}  // namespace velmora::restrict
