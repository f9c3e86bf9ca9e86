/*
 * Tests the updater from its text parsers up to whole updates. The first tests call the parsers,
 * the pending record and the POSIX swap directly on temporary folders. The ApplyTest cases publish
 * signed releases in a folder, serve it over a local HTTPS server and run Updater::Apply against
 * it, then compare the executables, the record, the reported steps and the requested paths. Tests
 * that run fake agents, which are shell scripts, or rely on hard links are left out on Windows. An
 * Error is true when it holds a failure, so ASSERT_FALSE around a call demands success; a Result
 * is true when it holds a value.
 */
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/format.h"
#include "tests/lab/certs.h"
#include "tests/lab/httpsserver.h"
#include "tests/lab/release.h"
#include "tests/support/tempdir.h"
#include "update/internal.h"

namespace velmora::update {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string slurp(const std::string& path) {
  auto t = readFile(path);
  return t ? *t : "<none>";
}

void put(const std::string& path, const std::string& text, int mode = 0755) {
  // The temporary stream is closed at the end of this statement, so the text is written out before
  // the mode changes and before a script is run. Writing happens in place: another hard link to
  // the same file would see the new text too.
  std::ofstream(utf8Path(path), std::ios::binary) << text;
  std::filesystem::permissions(utf8Path(path), std::filesystem::perms(mode));
}

bool exists(const std::string& path) {
  // symlink_status does not follow links, so a dangling link counts as existing, as it does for
  // the lstat in the POSIX restore.
  return std::filesystem::exists(std::filesystem::symlink_status(utf8Path(path)));
}

// The restic asset identical to the installed one.
const std::pair<const std::string, std::string> kSameRestic{"restic-linux-amd64", "restic 0.17"};

// A program that says it is `version`.
std::string fakeAgent(const std::string& version) {
  // Only the argument "version" is answered, with exit status 0; a call with anything else ends
  // with status 3, which shows up as a failed start.
  return "#!/bin/sh\n[ \"$1\" = version ] && echo 'velmora-agent " + version + "' && exit 0\nexit 3\n";
}

// The table covers what plain text comparison would get wrong, such as 1.10.0 being newer than
// 1.9.0, and texts that are no versions: a suffix, an empty part, a sign, or a number like
// 99999999999 that does not fit an int.
TEST(Versions, CompareAndNormalize) {
  struct Case {
    std::string a, b;
    int diff;
    bool ok;
  } cases[] = {
      {"v1.2", "v1.2.0", 0, true},        {"1.10.0", "v1.9.0", 1, true}, {" v1.2.0 ", "1.2.1", -1, true},
      {"v1.2.0-rc1", "v1.2.0", 0, false}, {"dev", "v1.0.0", 0, false},   {"v1..2", "v1", 0, false},
      {"v99999999999", "v1", 0, false},   {"v+1", "v1", 0, false},       {"", "v1", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    auto [diff, ok] = CompareVersions(c.a, c.b);
    EXPECT_EQ(ok, c.ok);
    // Without two valid versions the first value means nothing, so it is left unchecked.
    if (ok) {
      EXPECT_EQ(diff, c.diff);
    }
  }
  EXPECT_EQ(NormalizeTarget("1.2.0"), "v1.2.0");
  EXPECT_EQ(NormalizeTarget("  v1.2.0 \t"), "v1.2.0");
  // One leading "v" is allowed and at least one digit must follow each separator, so "vv1", "v"
  // and "1." all give none.
  for (const char* bad : {"v1.2.0-rc1", "vv1", "", "v", "1.", "latest"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(NormalizeTarget(bad), std::nullopt);
  }
}

TEST(PublicKeys, ParseErrors) {
  auto good = lab::makeSigningKey();
  ASSERT_TRUE(good);
  // 124 characters are 31 groups of four, room for 91 to 93 bytes; an uncompressed P-256 key in
  // PKIX form takes 91.
  EXPECT_EQ(good->publicBase64.size(), 124u);
  EXPECT_TRUE(ParsePublicKey("  " + good->publicBase64 + "\n"));
  // Its 13 characters are no multiple of four, so decodeBase64 already fails on the length.
  EXPECT_THAT(ParsePublicKey("no es base64!").error().text(),
              StartsWith("la clave pública de los releases no es base64: "));
  // Valid base64 for three zero bytes, which are no DER key: this gets past the decoder and fails
  // in d2i_PUBKEY.
  EXPECT_THAT(ParsePublicKey("AAAA").error().text(), StartsWith("la clave pública de los releases no es válida: "));
  // An Ed25519 key in PKIX form.
  EXPECT_EQ(ParsePublicKey("MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=").error().text(),
            "la clave pública de los releases no es ECDSA");
}

TEST(Checksums, LinesAndLineEnds) {
  std::string a(64, 'a'), b(64, 'b');
  // Line by line: x gets a once both carriage returns are trimmed, "garbage" is too short,
  // upper-case digits are no digest, and the second x line overwrites a with b. " single" has one
  // blank where two are needed, "two words" has a blank in the name, and the last line counts
  // without a line end.
  auto sums = parseChecksums(a + "  x\r\r\n" + "garbage\n" + std::string(64, 'A') + "  upper\n" + b + "  x\r\n" + a +
                             " single\n" + a + "  two words\n" + a + "  y");
  EXPECT_EQ(sums, (std::map<std::string, std::string>{{"x", b}, {"y", a}}));
}

TEST(Pending, EncodesInOrderAndRoundTrips) {
  testing::TempDir dir("velmora-update");
  Pending p{"r1", "j1", "v1.0.0", "v1.2.0", {"/opt/a/restic", "/opt/a/agent"}, {}, 2, ""};
  // This instant is 2023-11-14T22:13:20Z, the text expected below. Failure is empty, so the
  // expected JSON has no "failure" key.
  p.StartedAt = Time(std::chrono::seconds(1700000000));
  EXPECT_EQ(Encode(p),
            "{\n  \"runId\": \"r1\",\n  \"jobId\": \"j1\",\n  \"from\": \"v1.0.0\",\n  \"to\": \"v1.2.0\",\n"
            "  \"binaries\": [\n    \"/opt/a/restic\",\n    \"/opt/a/agent\"\n  ],\n"
            "  \"startedAt\": \"2023-11-14T22:13:20Z\",\n  \"attempts\": 2\n}");
  // Neither folder exists yet, so Save has to create both, and the accented letter takes the path
  // through the UTF-8 conversion.
  std::string state = dir.path() + "/state/días";
  ASSERT_FALSE(Save(state, p));
  auto perms = std::filesystem::status(utf8Path(state + "/update.json")).permissions();
#ifndef _WIN32  // on Windows the state folder's access list guards its files
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms(0600));
#endif
  EXPECT_NE(perms, std::filesystem::perms::none);
  auto back = Load(state);
  ASSERT_TRUE(back && *back);
  // Pending has no equality operator, so the two records are compared by their encoded text.
  EXPECT_EQ(Encode(**back), Encode(p));
  // Any other name here would be a temporary file left behind by the atomic write.
  for (const auto& f : std::filesystem::directory_iterator(utf8Path(state)))
    EXPECT_EQ(f.path().filename(), "update.json");

  ASSERT_FALSE(Clear(state));
  ASSERT_FALSE(Clear(state));  // twice: missing is fine
  auto none = Load(state);
  ASSERT_TRUE(none);
  // The outer Result holds a value and the optional inside is empty: a missing record is not a
  // failure.
  EXPECT_FALSE(*none);
  // This is valid JSON with a value of the wrong type, which Decode refuses; the lone brace
  // further down already fails in the parser.
  put(state + "/update.json", "{\"attempts\": \"x\"}", 0600);
  EXPECT_FALSE(Load(state));
  put(state + "/update.json", "{", 0600);
  EXPECT_FALSE(Load(state));
}

#ifndef _WIN32  // the swap of this build is Linux's
// restore with a swapped file, the hard-link case (crash between link and
// rename) and no ".prev" at all.
TEST(Swap, ReplaceAndRestore) {
  testing::TempDir dir("velmora-update");
  std::string cur = dir.file("agent"), staged = dir.file("staged");
  put(cur, "old");
  put(staged, "new");
  // replace links the old file to ".prev" and renames the staged one over the current path, so the
  // staged name disappears.
  ASSERT_FALSE(replace({cur, staged}));
  EXPECT_EQ(slurp(cur), "new");
  EXPECT_EQ(slurp(cur + ".prev"), "old");
  EXPECT_FALSE(exists(staged));

  // The two names now hold different files, so restore first gives the new one the name ".failed"
  // and then renames ".prev" over the path.
  ASSERT_FALSE(restore(cur));
  EXPECT_EQ(slurp(cur), "old");
  EXPECT_EQ(slurp(cur + ".failed"), "new");
  EXPECT_FALSE(exists(cur + ".prev"));

  // No ".prev": nothing to do.
  ASSERT_FALSE(restore(cur));
  EXPECT_EQ(slurp(cur), "old");

  // The link was made but the swap never happened.
  ASSERT_EQ(::link(cur.c_str(), (cur + ".prev").c_str()), 0);
  // Both names are the same inode, so restore only unlinks ".prev". A rename between two links to
  // one file does nothing by POSIX, and ".prev" would remain.
  ASSERT_FALSE(restore(cur));
  EXPECT_EQ(slurp(cur), "old");
  EXPECT_FALSE(exists(cur + ".prev"));

  // The current file is gone: the ".prev" one comes back.
  put(cur + ".prev", "older");
  ::unlink(cur.c_str());
  // With nothing at the path there is no failed file to keep, and restore goes straight to the
  // rename.
  ASSERT_FALSE(restore(cur));
  EXPECT_EQ(slurp(cur), "older");
}

TEST(Swap, RollbackThatCannotRestoreKeepsTheRecord) {
  testing::TempDir dir("velmora-update");
  std::string state = dir.dir("state"), bin = dir.dir("bin");
  put(bin + "/agent", "new");
  put(bin + "/agent.prev", "old");
  Pending p{"r", "j", "v1.0.0", "v1.1.0", {bin + "/agent"}, {}, 1, ""};
  ASSERT_FALSE(Save(state, p));
  // A folder where the failed file must go: the old one cannot come back.
  std::filesystem::create_directories(bin + "/agent.failed/x");
  // unlink fails on the folder with something other than ENOENT, so restore returns before it
  // touches the agent's path, and Rollback returns before it sets or saves the reason.
  Error err = Rollback(p, state, "motivo");
  EXPECT_TRUE(err);
  EXPECT_EQ(p.Failure, "");
  auto back = Load(state);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->Failure, "");
  EXPECT_EQ(slurp(bin + "/agent"), "new");

  // With the obstacle gone the same Pending value can be used again, because the failed call left
  // it unchanged. This time the file comes back and the reason is recorded.
  std::filesystem::remove_all(bin + "/agent.failed");
  ASSERT_FALSE(Rollback(p, state, "motivo"));
  EXPECT_EQ(slurp(bin + "/agent"), "old");
  back = Load(state);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->Failure, "motivo");
}

#endif

// An agent folder, a release server over HTTPS and an updater pointing at it.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = lab::makeCerts(dir_.dir("certs"), {"localhost"}, {"127.0.0.1"});
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on the
    // fixture being complete.
    ASSERT_TRUE(certs);
    auto key = lab::makeSigningKey();
    ASSERT_TRUE(key);
    key_ = *key;
    releases_ = dir_.dir("releases");
    server_ = std::make_unique<lab::HttpsServer>(*certs, [this](const lab::ServerRequest& r) {
      {
        // The handler may run on a server thread while the test reads the list, hence the lock.
        // Its block ends before the file is served, so requests do not wait for one another's
        // transfer.
        std::lock_guard l(mu_);
        requests_.push_back(r.path);
      }
      return lab::serveFolder(releases_)(r);
    });
    bin_ = dir_.dir("opt/bin");
    put(bin_ + "/agent", fakeAgent("v1.0.0"));
    put(bin_ + "/restic", "restic 0.17");
    http::Options o;
    o.timeout = std::chrono::seconds(10);
    std::string ca = certs->caCert;
    // The client reads its environment through this function: it finds the lab's own CA
    // certificate and sees each other variable as empty, so the machine's settings do not affect
    // the tests.
    o.getenv = [ca](const std::string& n) { return n == "SSL_CERT_FILE" ? ca : std::string(); };
    u_.HTTP = std::make_shared<http::Client>(o);
    u_.DownloadURL = server_->url() + "/agent/";
    u_.Key = *ParsePublicKey(key_.publicBase64);
    u_.Version = "v1.0.0";
    u_.AgentPath = bin_ + "/agent";
    // In the same folder as the agent, which makes this restic one that the updater manages.
    u_.ResticPath = bin_ + "/restic";
    u_.StateDir = dir_.file("state");
    // Fixed so that the asset names are the same whatever machine runs the tests.
    u_.OS = "linux";
    u_.Arch = "amd64";
  }

  void release(const std::string& version, std::map<std::string, std::string> assets,
               const std::string& lineEnd = "\n") {
    // A failure here returns from this helper alone: it is reported, but the calling test goes on.
    ASSERT_FALSE(lab::writeRelease(releases_ + "/agent", version, assets, key_, lineEnd));
  }
  std::pair<bool, Error> apply(const std::string& version) {
    // Cleared so that steps_ holds only what the latest call reported, also in tests that apply
    // several versions.
    steps_.clear();
    return u_.Apply(Context::background(), Target{"run-1", "job-1", version},
                    [this](const std::string& s) { steps_.push_back(s); });
  }
  std::vector<std::string> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  // Nothing changed in the agent's folder.
  void expectUntouched() {
    // The expected texts are those SetUp wrote, so this check fits only tests that have not
    // changed the installed files themselves.
    EXPECT_EQ(slurp(bin_ + "/agent"), fakeAgent("v1.0.0"));
    EXPECT_EQ(slurp(bin_ + "/restic"), "restic 0.17");
    EXPECT_FALSE(exists(bin_ + "/.update"));
    EXPECT_FALSE(exists(bin_ + "/agent.prev"));
    EXPECT_FALSE(exists(u_.StateDir + "/update.json"));
  }

  // Declared first and so destroyed last: the folder outlives the server that serves files from
  // it.
  testing::TempDir dir_{"velmora-update"};
  lab::SigningKey key_;
  std::string releases_, bin_;
  std::unique_ptr<lab::HttpsServer> server_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  Updater u_;
  std::vector<std::string> steps_;
};

// The fake agents below are shell scripts, and their swap Linux's.
#ifndef _WIN32
TEST_F(ApplyTest, InstallsAgentAndChangedRestic) {
  release("v1.2.0", {{"velmora-agent-linux-amd64", fakeAgent("v1.2.0")}, {"restic-linux-amd64", "restic 0.18"}},
          "\r\n");
  // link() refuses a name that exists, in which case replace copies over it. Either way this text
  // must give way to the v1.0.0 agent, or a later restore would bring back the wrong program.
  put(bin_ + "/agent.prev", "from an earlier update");
  // Blanks around the target and a missing "v" are accepted; the record further down holds the
  // normalized "v1.2.0".
  auto [restart, err] = apply(" 1.2.0 ");
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(restart);
  EXPECT_EQ(steps_, (std::vector<std::string>{"download", "install"}));
  EXPECT_EQ(slurp(bin_ + "/agent"), fakeAgent("v1.2.0"));
  EXPECT_EQ(slurp(bin_ + "/agent.prev"), fakeAgent("v1.0.0"));
  EXPECT_EQ(slurp(bin_ + "/restic"), "restic 0.18");
  EXPECT_EQ(slurp(bin_ + "/restic.prev"), "restic 0.17");
  EXPECT_FALSE(exists(bin_ + "/.update"));
  auto p = Load(u_.StateDir);
  ASSERT_TRUE(p && *p);
  // restic is swapped before the agent. Restore walks this list backwards, so the order here
  // decides that the agent goes back first.
  EXPECT_EQ((*p)->Binaries, (std::vector<std::string>{bin_ + "/restic", bin_ + "/agent"}));
  EXPECT_EQ((*p)->From, "v1.0.0");
  EXPECT_EQ((*p)->To, "v1.2.0");
  EXPECT_EQ((*p)->RunID, "run-1");
  EXPECT_EQ((*p)->Attempts, 0);

  ASSERT_FALSE(Restore(**p));
  // Restore leaves the record alone, and expectUntouched requires that there is none.
  ASSERT_FALSE(Clear(u_.StateDir));
  expectUntouched();  // but for the record and the failed files
  EXPECT_EQ(slurp(bin_ + "/agent.failed"), fakeAgent("v1.2.0"));
  Cleanup({bin_ + "/agent", bin_ + "/restic"});
  EXPECT_FALSE(exists(bin_ + "/agent.failed"));
  EXPECT_FALSE(exists(bin_ + "/restic.failed"));
}

// An identical restic, or one outside the agent's folder, is left alone.
TEST_F(ApplyTest, ResticReplacedOnlyWhenManagedAndDifferent) {
  release("v1.2.0", {{"velmora-agent-linux-amd64", fakeAgent("v1.2.0")}, {"restic-linux-amd64", "restic 0.17"}});
  auto [restart, err] = apply("v1.2.0");
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(exists(bin_ + "/restic.prev"));
  auto p = Load(u_.StateDir);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->Binaries, std::vector<std::string>{bin_ + "/agent"});
  // The signed list alone is enough to see that the installed restic has the same digest, so the
  // asset is not even requested.
  EXPECT_THAT(requests(), ::testing::Not(::testing::Contains("/agent/v1.2.0/restic-linux-amd64")));

  release("v1.3.0", {{"velmora-agent-linux-amd64", fakeAgent("v1.3.0")}, {"restic-linux-amd64", "other"}});
  // Apply is const and does not update this field, so the test moves it on to match the agent now
  // installed.
  u_.Version = "v1.2.0";
  u_.ResticPath = dir_.dir("elsewhere") + "/restic";
  put(u_.ResticPath, "x");
  std::tie(restart, err) = apply("v1.3.0");
  ASSERT_FALSE(err) << err.text();
  // The release lists a different restic, so only its place outside the agent's folder can have
  // spared it.
  EXPECT_EQ(slurp(u_.ResticPath), "x");
  EXPECT_EQ(slurp(bin_ + "/agent.prev"), fakeAgent("v1.2.0"));  // the older ".prev" was replaced
}

TEST_F(ApplyTest, RefusalsInstallNothing) {
  // A second valid key: the signature of v2.0.0 is well formed but belongs to a key the updater
  // does not hold.
  auto other = lab::makeSigningKey();
  ASSERT_TRUE(other);
  ASSERT_FALSE(
      lab::writeRelease(releases_ + "/agent", "v2.0.0", {{"velmora-agent-linux-amd64", fakeAgent("v2.0.0")}}, *other));
  release("v2.1.0", {{"velmora-agent-linux-amd64", fakeAgent("v2.1.0")}, kSameRestic});
  // The signed list stays intact while the file it describes changes, so the signature passes and
  // the digest does not.
  put(releases_ + "/agent/v2.1.0/velmora-agent-linux-amd64", fakeAgent("v6.6.6"));  // after signing
  // Signature and digest both match here; only asking the program for its version reveals the
  // difference.
  release("v2.2.0", {{"velmora-agent-linux-amd64", fakeAgent("v9.9.9")}, kSameRestic});
  // Neither Linux asset is listed, and the expected message names restic, so its entry is looked
  // up before the agent's.
  release("v2.3.0", {{"velmora-agent-windows-386.exe", "x"}});
  release("v2.4.0", {{"velmora-agent-linux-amd64", "#!/bin/sh\nexit 1\n"}, kSameRestic});
  release("v2.5.0", {{"velmora-agent-linux-amd64", fakeAgent("v2.5.0")}, kSameRestic});
  ::unlink((releases_ + "/agent/v2.5.0/SHA256SUMS.sig").c_str());
  // The content differs from the installed restic, which forces a download, and the file is then
  // removed so that the download gets a 404.
  release("v2.6.0", {{"velmora-agent-linux-amd64", fakeAgent("v2.6.0")}, {"restic-linux-amd64", "r"}});
  ::unlink((releases_ + "/agent/v2.6.0/restic-linux-amd64").c_str());

  std::string base = server_->url() + "/agent/";
  struct Case {
    std::string target;
    std::string want;  // the whole message, or its start when it ends with "..."
  } cases[] = {
      {"v2.0.0",
       "la firma del release v2.0.0 no es válida (la firma no corresponde a la clave de los releases): no "
       "se instaló nada"},
      {"v2.1.0", "el checksum de velmora-agent-linux-amd64 no coincide con SHA256SUMS: no se instaló nada"},
      {"v2.2.0", "el binario del release v2.2.0 dice ser \"velmora-agent v9.9.9\": no se instaló"},
      {"v2.3.0", "el release v2.3.0 no tiene restic-linux-amd64"},
      {"v2.4.0", "el agente v2.4.0 no arranca en este servidor (exit status 1): no se instaló"},
      {"v2.5.0", "el release v2.5.0 no está firmado: no se pudo descargar " + base + "v2.5.0/SHA256SUMS.sig: HTTP 404"},
      {"v2.6.0", "no se pudo descargar " + base + "v2.6.0/restic-linux-amd64: HTTP 404"},
      {"v3.0.0", "no se pudo descargar " + base + "v3.0.0/SHA256SUMS: HTTP 404"},
      {"v0.9.0", "no se instala una versión anterior (v0.9.0) a la actual (v1.0.0)"},
      {"v1.2.0-rc1", "la versión destino \"v1.2.0-rc1\" no es válida"},
  };
  // The cases share one fixture, and each is followed by a check of the folder, so leftovers are
  // reported under the target that caused them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto [restart, err] = apply(c.target);
    EXPECT_FALSE(restart);
    EXPECT_EQ(err.text(), c.want);
    expectUntouched();
  }
  // A bad signature stops before any asset is asked for.
  for (const auto& path : requests()) EXPECT_THAT(path, ::testing::Not(HasSubstr("v2.0.0/velmora-agent")));

  // A missing part counts as 0, so v1.0 equals the running v1.0.0: no restart, no error and no
  // step reported.
  auto [restart, err] = apply("v1.0");
  EXPECT_FALSE(restart);
  EXPECT_FALSE(err);
  EXPECT_TRUE(steps_.empty());
  // A running version that cannot be compared is refused before any download: the message is about
  // the build, not about the bad signature of v2.0.0.
  u_.Version = "dev";
  EXPECT_EQ(apply("v2.0.0").second.text(), "este agente es un build de desarrollo (dev): no se actualiza solo");
}

// The staged binary's version check sees nothing of the agent's environment
// (PATH and the rest of this test's, tokens in the agent's).
TEST_F(ApplyTest, TheVersionCheckGetsNoneOfTheAgentsEnvironment) {
  const std::string seen = dir_.file("seen");
  release("v1.2.0",
          {{"velmora-agent-linux-amd64", "#!/bin/sh\nenv > " + seen + "\necho velmora-agent v1.2.0\n"}, kSameRestic});
  // Makes sure there is something to leak; with an empty environment the test would prove nothing.
  ASSERT_NE(std::getenv("PATH"), nullptr);
  auto [restart, err] = apply("v1.2.0");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(slurp(seen), "PWD=" + std::filesystem::current_path().string() + "\n");  // set by the shell itself
}

TEST_F(ApplyTest, PreflightFailureInstallsNothing) {
  release("v1.2.0", {{"velmora-agent-linux-amd64", fakeAgent("v1.2.0")}, kSameRestic});
  std::string checked;
  u_.Check = [&](const Context&, const std::string& path) {
    checked = path;
    return Error("no llega a la api");
  };
  EXPECT_EQ(apply("v1.2.0").second.text(),
            "el agente v1.2.0 no pasó su chequeo en este servidor (no llega a la api): no se instaló");
  // The check gets the staged file, not the installed one. It lies below the agent's folder, so
  // that the later rename can stay within one file system.
  EXPECT_EQ(checked, bin_ + "/.update/velmora-agent-linux-amd64");
  expectUntouched();
}

// A failed swap puts back what was swapped and drops the record.
TEST_F(ApplyTest, FailedSwapRestores) {
  release("v1.2.0", {{"velmora-agent-linux-amd64", fakeAgent("v1.2.0")}, {"restic-linux-amd64", "restic 0.18"}});
  // restic is swapped first; the agent's path is a folder, which can be
  // neither linked nor copied to its ".prev" name.
  u_.AgentPath = dir_.dir("odd/agent");
  // link() refuses a folder, and copyFile can open it but fails on the first read, after which
  // replace unlinks the ".prev" it had begun. Both paths share the folder "odd", so restic still
  // counts as managed.
  u_.ResticPath = dir_.path() + "/odd/restic";
  put(u_.AgentPath + "/x", "x");
  put(u_.ResticPath, "restic 0.17");
  auto [restart, err] = apply("v1.2.0");
  EXPECT_FALSE(restart);
  EXPECT_THAT(err.text(), StartsWith("no se pudo reemplazar agent: "));
  EXPECT_EQ(slurp(u_.ResticPath), "restic 0.17");
  // This file proves that restic had really been swapped before the agent failed, and was then put
  // back.
  EXPECT_EQ(slurp(u_.ResticPath + ".failed"), "restic 0.18");
  EXPECT_FALSE(exists(u_.ResticPath + ".prev"));
  EXPECT_EQ(slurp(u_.AgentPath + "/x"), "x");
  EXPECT_FALSE(exists(u_.AgentPath + ".prev"));
  EXPECT_FALSE(exists(u_.StateDir + "/update.json"));
}

#endif

TEST_F(ApplyTest, DownloadsLargerThanTheirCapFail) {
  // Built by hand, without a signature or valid lines: the size must stop the download before
  // either matters. No agent is run, so this test works on Windows too.
  ASSERT_FALSE(FileSystem::real().makeDirs(releases_ + "/agent/v1.2.0", 0755));
  put(releases_ + "/agent/v1.2.0/SHA256SUMS", std::string(kSumsLimit + 1, 'x'));
  EXPECT_EQ(apply("v1.2.0").second.text(), server_->url() + "/agent/v1.2.0/SHA256SUMS es más grande de lo esperado");
  expectUntouched();

  std::string url = server_->url() + "/agent/v1.2.0/SHA256SUMS", to = dir_.file("asset");
  std::string digest = sha256Hex(std::string(kSumsLimit + 1, 'x'));
  // The digest is the right one, so only the limit, one byte below the size, can make this fail.
  // Passing a small limit avoids serving a file beyond the default of 512 MiB.
  EXPECT_EQ(fetchBinary(*u_.HTTP, Context::background(), url, to, digest, kSumsLimit).text(),
            url + " es más grande de lo esperado");
  EXPECT_FALSE(exists(to));
  // The limit now equals the size and is inclusive, so the wrong digest is what fails. The message
  // names the target file, "asset", not the one in the URL.
  EXPECT_EQ(fetchBinary(*u_.HTTP, Context::background(), url, to, std::string(64, '0'), kSumsLimit + 1).text(),
            "el checksum de asset no coincide con SHA256SUMS: no se instaló nada");
  EXPECT_FALSE(exists(to));
  // With limit and digest both right the file stays; the failures before it had each removed
  // theirs.
  EXPECT_FALSE(fetchBinary(*u_.HTTP, Context::background(), url, to, digest, kSumsLimit + 1));
  EXPECT_EQ(slurp(to).size(), kSumsLimit + 1);
}

}  // namespace
}  // namespace velmora::update
