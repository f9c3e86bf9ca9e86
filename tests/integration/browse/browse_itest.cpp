// Browsing the machine's folders through the built agent and the fake API.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/integration/jobs/jobtest.h"

namespace velmora::itest {
namespace {

using namespace std::chrono_literals;
using lab::Reply;
using lab::ServerRequest;
using Clock = std::chrono::steady_clock;

// The agent fetches browse requests by polling here, so a test hands one over by scripting the
// reply to a poll. The listing comes back as a POST under the request's own id.
constexpr char kPoll[] = "/agent/fs-browse/poll";

Reply browseRequest(const std::string& id, const std::string& kind, const std::string& path, bool files = true) {
  return Reply::json(200, Json{{"request", {{"id", id}, {"kind", kind}, {"path", path}, {"files", files}}}}.dump());
}

// Helpers to read what the agent sends back: the listing posted for a request id, the entry names
// in it, and the capabilities a heartbeat declares.
class BrowseTest : public JobTest {
 protected:
  // The listing reported for a request; none on time-out.
  std::optional<Json> listing(const std::string& id, std::chrono::milliseconds timeout = 20s) {
    std::string path = "/agent/fs-browse/" + id + "/result";
    // Returns as soon as one report is in; if the agent reported more than once, the first is the
    // one parsed.
    if (!api_->waitForCount("POST", path, 1, timeout)) return std::nullopt;
    return Json::parse(api_->requests("POST", path).front().body);
  }
  static std::vector<std::string> names(const Json& l) {
    // The order of the entries is kept, so comparing the names also checks how the listing is
    // sorted.
    std::vector<std::string> out;
    for (const auto& e : l["entries"]) out.push_back(e["name"]);
    return out;
  }
  static bool declares(const ServerRequest& beat, const std::string& cap) {
    // Whole names are compared, so "fs-browse-disabled" doesn't count as "fs-browse", which a
    // search in the raw body would get wrong.
    auto caps = Json::parse(beat.body)["capabilities"].get<std::vector<std::string>>();
    return std::find(caps.begin(), caps.end(), cap) != caps.end();
  }
};

TEST_F(BrowseTest, AnsweredWhileALongBackupRuns) {
  makeFiles(2, 1000);
  // The backup waits inside restic until the test lets it go on.
  std::string go = dir_.file("seguir");
  // The call is logged before the wait, so the test can see that the backup has begun while it is
  // still held. The script must exist before the agent starts.
  writeScript("restic", "printf '%s\\n' \"$*\" >> " + dir_.file("restic-calls") +
                            "\ncase \" $* \" in *\" backup \"*)\n" + "  while [ ! -e " + go +
                            " ]; do sleep 0.1; done;;\nesac\nexec " + kRestic + " \"$@\"\n");
  api_->addJob(backupJob("run-1"));
  auto agent = startAgent();
  ASSERT_TRUE(api_->waitFor([&](const auto&) { return resticCalls().find("backup") != std::string::npos; }, 60s));

  // Scripted only once the backup is held, so the answer has to come during the job. The detour
  // through ".." and the final slash must be gone from the reported path.
  api_->script("POST", kPoll, browseRequest("b1", "list", data() + "/../datos/"));
  auto got = listing("b1");
  ASSERT_TRUE(got);
  // A time-out of 0 ms looks at the requests received so far without waiting for more.
  EXPECT_FALSE(api_->waitForCount("POST", "/agent/runs/run-1/result", 1, 0ms)) << "the job was still running";
  EXPECT_EQ((*got)["path"], data());
  EXPECT_EQ(names(*got), (std::vector<std::string>{"archivo 0.bin", "archivo 1.bin"}));
  EXPECT_EQ((*got)["entries"][0]["size"], 1000);

  // Creating the file releases the loop in the script, which then runs the real restic.
  std::ofstream(go) << "";
  auto res = result("run-1");
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)["status"], "succeeded");
  auto beats = api_->requests("POST", "/agent/heartbeat");
  ASSERT_FALSE(beats.empty());
  EXPECT_TRUE(declares(beats.back(), "fs-browse"));
  EXPECT_TRUE(declares(beats.back(), "user-folders"));
  stop(*agent);
}

TEST_F(BrowseTest, RequestsBackToBackAreServedSideBySide) {
  // The first report hangs for a while at the API: the second request must
  // not wait for it.
  api_->script("POST", kPoll, browseRequest("b1", "list", data()));
  api_->script("POST", kPoll, browseRequest("b2", "user-folders", ""));
  // The API answers this report with an empty 204, but only after 3 s.
  Reply slow{204};
  slow.delay = 3s;
  api_->script("POST", "/agent/fs-browse/b1/result", slow);
  auto agent = startAgent();

  auto second = listing("b2");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["path"], "");
  EXPECT_EQ((*second)["entries"], Json::array());
  EXPECT_FALSE(second->contains("error"));
  auto first = api_->requests("POST", "/agent/fs-browse/b1/result");
  ASSERT_EQ(first.size(), 1u);
  auto b2 = api_->requests("POST", "/agent/fs-browse/b2/result").front();
  // The 2 s limit lies below the 3 s delay: an agent that waited for the first report to be
  // answered would need at least 3 s and fail.
  EXPECT_LT(b2.at - first[0].at, 2s) << "the second listing waited for the first report";
  EXPECT_EQ(Json::parse(first[0].body)["path"], data());
  stop(*agent);
}

TEST_F(BrowseTest, MountPointsAreKnownThroughLinksAndRootsAreFolders) {
  // /proc is a mount point on every Linux machine: through a link to / it
  // must still be flagged and not probed, like the machine's own /proc.
  const std::string link = dir_.file("raiz");
  ASSERT_EQ(::symlink("/", link.c_str()), 0);
  api_->script("POST", kPoll, browseRequest("b1", "list", "/", false));
  api_->script("POST", kPoll, browseRequest("b2", "list", link, false));
  api_->script("POST", kPoll, browseRequest("b3", "list", "", false));
  auto agent = startAgent();
  auto direct = listing("b1"), through = listing("b2"), roots = listing("b3");
  ASSERT_TRUE(direct && through && roots);
  stop(*agent);
  // Gives a null value when the name isn't in the listing, which the loop below checks before
  // comparing.
  auto find = [](const Json& l, const std::string& name) {
    for (const auto& e : l["entries"])
      if (e["name"] == name) return e;
    return Json();
  };
  for (const char* name : {"proc", "sys", "usr"}) {
    SCOPED_TRACE(name);
    Json want = find(*direct, name), got = find(*through, name);
    ASSERT_FALSE(want.is_null());
    EXPECT_EQ(got["path"], link + "/" + name);
    // Missing flags read as an empty list, so an entry without flags and one with an empty list
    // count as equal.
    EXPECT_EQ(got.value("flags", Json::array()), want.value("flags", Json::array()));
    EXPECT_EQ(got.contains("hasChildren"), want.contains("hasChildren"));
  }
  EXPECT_EQ(find(*through, "proc")["flags"], Json::array({"mount"}));
  // hasChildren is left out altogether for a folder that wasn't probed, so its absence is what
  // shows that /proc was left alone.
  EXPECT_FALSE(find(*through, "proc").contains("hasChildren"));
  // A file bind-mounted into the machine (a container's /etc/hosts) is no root.
  for (const auto& e : (*roots)["entries"]) {
    struct stat st {};
    std::string path = e["path"];
    // A root whose stat fails is accepted; only one that exists and isn't a folder fails the test.
    EXPECT_TRUE(::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) << path;
  }
}

TEST_F(BrowseTest, SwitchedOffTheAgentNeverPolls) {
  auto agent = startAgent("", {"-fs-browse=false"});
  // That no poll happens can't be waited for directly, so five claims and three heartbeats stand
  // for enough time in which one would have shown up.
  ASSERT_TRUE(api_->waitForCount("POST", "/agent/jobs/claim", 5));
  ASSERT_TRUE(api_->waitForCount("POST", "/agent/heartbeat", 3));
  EXPECT_TRUE(api_->requests("POST", kPoll).empty());
  auto beat = api_->requests("POST", "/agent/heartbeat").back();
  EXPECT_TRUE(declares(beat, "fs-browse-disabled"));
  EXPECT_FALSE(declares(beat, "fs-browse"));
  EXPECT_FALSE(declares(beat, "user-folders"));
  stop(*agent);
}

TEST_F(BrowseTest, AnAPIThatAnswersAtOnceIsPolledAboutOnceASecond) {
  // A handler answers every poll at once with no request, so the pace between polls can come only
  // from the agent.
  api_->handle("POST", kPoll, [](const ServerRequest&) { return Reply{204}; });
  auto agent = startAgent();
  ASSERT_TRUE(api_->waitForCount("POST", kPoll, 5, 30s));
  stop(*agent);
  auto polls = api_->requests("POST", kPoll);
  for (size_t i = 1; i < polls.size(); ++i) {
    SCOPED_TRACE(i);
    // The 50 ms below one second leave room for jitter in when the requests arrive.
    EXPECT_GE(polls[i].at - polls[i - 1].at, 950ms);
  }
}

TEST_F(BrowseTest, TheStopWaitsForRunningReports) {
  api_->script("POST", kPoll, browseRequest("b1", "list", data()));
  // The first report is refused with a 503, so a retry is still due when the stop arrives.
  api_->script("POST", "/agent/fs-browse/b1/result", Reply{503, {}, "mantenimiento"});
  auto agent = startAgent();
  ASSERT_TRUE(api_->waitForCount("POST", "/agent/fs-browse/b1/result", 1));
  agent->signal(SIGTERM);
  // The report is retried after the stop, then the agent ends.
  EXPECT_EQ(agent->wait(60s), 0);
  auto reports = api_->requests("POST", "/agent/fs-browse/b1/result");
  // Exactly two: the refused report and one retry that got through.
  EXPECT_EQ(reports.size(), 2u);
  // No waiting is needed, as the agent has already ended and its log can't grow.
  EXPECT_TRUE(agent->log().waitFor("reintentando reportar el listado del explorador", 0s));
  EXPECT_TRUE(agent->log().waitFor("agente detenido", 0s));
}

}  // namespace
}  // namespace velmora::itest
