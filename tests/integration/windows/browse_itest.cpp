// Browse requests answered by agent.exe under Wine: the drives, folders of
// the prefix's drive C: (one of more than 1000 entries, names in any
// script), the users' folders of the prefix, and paths that are no Windows
// folder answered with their error, never a crash.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "tests/integration/windows/fixture.h"

namespace velmora::itest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lab::Reply;

constexpr char kPoll[] = "/agent/fs-browse/poll";

fs::path utf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

class WindowsBrowseTest : public WindowsAgentTest {
 protected:
  void ask(const std::string& id, const std::string& kind, const std::string& path, bool files = false) {
    api_->script(
        "POST", kPoll,
        Reply::json(200, Json{{"request", {{"id", id}, {"kind", kind}, {"path", path}, {"files", files}}}}.dump()));
  }
  // The listing reported for a request; none on time-out.
  std::optional<Json> listing(const std::string& id) {
    const std::string path = "/agent/fs-browse/" + id + "/result";
    if (!api_->waitForCount("POST", path, 1, 30s)) return std::nullopt;
    return Json::parse(api_->requests("POST", path).front().body);
  }
  static std::vector<std::string> names(const Json& l) {
    std::vector<std::string> out;
    for (const auto& e : l["entries"]) out.push_back(e["name"]);
    return out;
  }
};

TEST_F(WindowsBrowseTest, DrivesFoldersAndUsersFolders) {
  const std::string many = folder_->unixFile("muchas");
  for (int i = 0; i < 1100; i++) fs::create_directories(many + format("/carpeta %d", 10000 + i));
  fs::create_directories(utf8(folder_->unixFile("Año ñandú €/información")));
  std::ofstream(utf8(folder_->unixFile("Año ñandú €/canción.txt"))) << "la la la";

  ask("drives", "list", "");
  // Forward slashes and a trailing one, as a web page may write them.
  std::string forward = folder_->windowsFile("muchas") + "\\";
  std::replace(forward.begin(), forward.end(), '\\', '/');
  ask("many", "list", forward);
  ask("names", "list", folder_->windowsFile("Año ñandú €"), true);
  ask("users", "user-folders", "");
  auto agent = startRun();

  auto drives = listing("drives");
  ASSERT_TRUE(drives) << agent->log().text();
  EXPECT_EQ((*drives)["path"], "");
  EXPECT_EQ((*drives)["truncated"], false);
  EXPECT_THAT((*drives)["entries"],
              ::testing::Contains(Json{{"name", "C:\\"}, {"path", "C:\\"}, {"type", "dir"}, {"flags", {"mount"}}}))
      << drives->dump();

  auto big = listing("many");
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)["path"], folder_->windowsFile("muchas"));
  EXPECT_EQ((*big)["truncated"], true);
  auto got = names(*big);
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(got.front(), "carpeta 10000");
  EXPECT_EQ(got.back(), "carpeta 10999");
  EXPECT_EQ((*big)["entries"][0]["path"], folder_->windowsFile("muchas\\carpeta 10000"));

  auto scripts = listing("names");
  ASSERT_TRUE(scripts);
  EXPECT_EQ((*scripts)["path"], folder_->windowsFile("Año ñandú €"));
  EXPECT_EQ(names(*scripts), (std::vector<std::string>{"información", "canción.txt"})) << scripts->dump();
  EXPECT_EQ((*scripts)["entries"][1]["size"], 8);

  // The prefix's one user, whose folders Wine keeps under C:\users.
  auto users = listing("users");
  ASSERT_TRUE(users);
  EXPECT_EQ((*users)["entries"], Json::array());
  ASSERT_FALSE((*users)["userFolders"].empty()) << users->dump();
  for (const auto& f : (*users)["userFolders"]) {
    EXPECT_TRUE(f["path"].get<std::string>().starts_with("C:\\users\\" + f["user"].get<std::string>() + "\\"))
        << f.dump();
    EXPECT_THAT(f["kind"].get<std::string>(), ::testing::AnyOf("documents", "desktop", "pictures", "downloads"));
  }

  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(20s), 0);
}

// An API that names a Linux path, a relative one, a share that is not there,
// a path longer than 260 characters or a file: each is answered (a listing or
// its error) and the agent goes on.
TEST_F(WindowsBrowseTest, PathsThatAreNoWindowsFolderAreAnsweredWithTheirError) {
  std::string deep = folder_->unixFile("largo");
  while (deep.size() - folder_->unix().size() < 300) deep += "/" + std::string(40, 'x');
  fs::create_directories(deep);
  std::ofstream(deep + "/hoja.txt") << "x";
  std::string deepWindows = folder_->windowsFile(deep.substr(folder_->unix().size() + 1));
  ASSERT_GT(deepWindows.size(), 260u);
  std::ofstream(folder_->unixFile("archivo.txt")) << "x";

  struct Case {
    std::string id, path;
    std::string code;  // "?": any error, or listed
  } cases[] = {
      {"linux", "/etc/passwd", "invalid_path"},
      {"relative", "datos\\2024", "invalid_path"},
      // How a share that is not there fails is the system's business.
      {"unc", "\\\\127.0.0.1\\no-existe\\datos", "?"},
      {"long", deepWindows, "?"},
      {"file", folder_->windowsFile("archivo.txt"), "not_a_directory"},
      {"missing", folder_->windowsFile("no-existe"), "not_found"},
  };
  for (const auto& c : cases) ask(c.id, "list", c.path, true);
  ask("after", "list", "");
  auto agent = startRun();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = listing(c.id);
    ASSERT_TRUE(got) << agent->log().text();
    // Wine lists a path beyond 260 characters; Windows without long paths
    // answers the system's error for it.
    if (c.id == "long" && !got->contains("error")) {
      EXPECT_EQ(names(*got), std::vector<std::string>{"hoja.txt"});
      continue;
    }
    ASSERT_TRUE(got->contains("error")) << got->dump();
    if (c.code != "?") {
      EXPECT_EQ((*got)["error"]["code"], c.code) << got->dump();
    }
    EXPECT_FALSE((*got)["error"]["message"].get<std::string>().empty());
    EXPECT_EQ((*got)["entries"], Json::array());
  }
  EXPECT_EQ((*listing("linux"))["error"]["message"], "la ruta tiene que ser absoluta");
  auto after = listing("after");
  ASSERT_TRUE(after);
  EXPECT_FALSE((*after)["entries"].empty());
  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(20s), 0);
}

}  // namespace
}  // namespace velmora::itest
