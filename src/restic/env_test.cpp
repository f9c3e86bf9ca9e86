/*
 * Checks the environment, the stuck-request option and the repository URL that restic is given.
 * The main environment test compares whole lists, so order and spelling count as much as content.
 * Cases that depend on how a system compares variable names or finds its cache folder are chosen
 * at compile time.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "restic/internal.h"

namespace velmora::restic {
namespace {

using namespace std::chrono_literals;

Repository repo() {
  Repository r;
  r.URL = "s3:https://s3.example:9000/b1/agents/a1";
  r.Password = "secreto";
  r.Region = "eu-west-1";
  r.CredentialsURI = "http://127.0.0.1:4000/creds";
  r.CredentialsToken = "tok";
  return r;
}

const std::string kNoFile = kNoCredentialsFile;
// Listed in the order in which environment appends them, since the lists are compared element by
// element. kNoFile has to be defined above, because globals in one file are initialised in order
// of definition.
const Env kRepositoryEntries{
    "RESTIC_REPOSITORY=s3:https://s3.example:9000/b1/agents/a1",
    "RESTIC_PASSWORD=secreto",
    "AWS_DEFAULT_REGION=eu-west-1",
    "AWS_CONTAINER_CREDENTIALS_FULL_URI=http://127.0.0.1:4000/creds",
    "AWS_CONTAINER_AUTHORIZATION_TOKEN=tok",
    "AWS_SHARED_CREDENTIALS_FILE=" + kNoFile,
    "AWS_CONFIG_FILE=" + kNoFile,
    "MINIO_SHARED_CREDENTIALS_FILE=" + kNoFile,
};

Env concat(Env a, const Env& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(EnvironmentTest, Rules) {
  // Path, temp and no_proxy show that case is ignored, and PATHEXT that a name must match in full,
  // not just by its start. The two leaked values and BROKEN, which has no equals sign, must show
  // up in neither result built from this list.
  const Env agent{"Path=/usr/bin",
                  "PATHEXT=.exe",
                  "temp=/t",
                  "USERPROFILE=/home/x",
                  "HTTPS_PROXY=http://corp:3128",
                  "no_proxy=.local",
                  "SSL_CERT_FILE=/ca.pem",
                  "HOME=/root",
                  "LOCALAPPDATA=C:\\Users\\ana\\AppData\\Local",
                  "AWS_ACCESS_KEY_ID=leaked",
                  "RESTIC_PASSWORD=leaked",
                  "BROKEN"};
#ifdef _WIN32
  // The same agent entries give a different folder on each system: LOCALAPPDATA decides here, HOME
  // in the other branch.
  const std::string cache = "RESTIC_CACHE_DIR=C:\\Users\\ana\\AppData\\Local\\restic";
#else
  const std::string cache = "RESTIC_CACHE_DIR=/root/.cache/restic";
#endif
  struct Case {
    std::string name;
    Env agent;
    std::string proxy;
    Env want;
  };
  // The wanted lists hold the passed variables, then any proxy entries, the cache folder and the
  // repository's entries. In the second case the agent's HTTPS_PROXY and no_proxy are gone, and
  // the two new proxy entries come after SSL_CERT_FILE.
  std::vector<Case> cases{
      {"allowed names only, in the agent's order and spelling; the user's cache folder", agent, "",
       concat({"Path=/usr/bin", "temp=/t", "HTTPS_PROXY=http://corp:3128", "no_proxy=.local", "SSL_CERT_FILE=/ca.pem",
               cache},
              kRepositoryEntries)},
      {"a proxy replaces the agent's proxy settings and drops NO_PROXY", agent, "http://127.0.0.1:5000",
       concat({"Path=/usr/bin", "temp=/t", "SSL_CERT_FILE=/ca.pem", "HTTPS_PROXY=http://127.0.0.1:5000",
               "HTTP_PROXY=http://127.0.0.1:5000", cache},
              kRepositoryEntries)},
      {"the agent's own cache folder wins",
       {"RESTIC_CACHE_DIR=/var/cache/r", "XDG_CACHE_HOME=/xdg", "HOME=/root", "LOCALAPPDATA=C:\\x"},
       "",
       concat({"RESTIC_CACHE_DIR=/var/cache/r"}, kRepositoryEntries)},
#ifdef _WIN32
      {"names in any case, as Windows reads them",
       {"restic_cache_dir=D:\\cache", "LocalAppData=C:\\x"},
       "",
       concat({"RESTIC_CACHE_DIR=D:\\cache"}, kRepositoryEntries)},
      {"%LocalAppData%, whatever its case",
       {"localappdata=C:\\x\\"},
       "",
       concat({"RESTIC_CACHE_DIR=C:\\x\\restic"}, kRepositoryEntries)},
      {"SYSTEMROOT goes last, as the system's launchers add it",
       {"SystemRoot=C:\\Windows"},
       "",
       concat(kRepositoryEntries, {"SYSTEMROOT=C:\\Windows"})},
      {"no cache folder known: no entry, still all repository entries",
       {"LOCALAPPDATA=relative", "RESTIC_CACHE_DIR=", "HOME=/root"},
       "",
       kRepositoryEntries},
#else
      {"XDG_CACHE_HOME before HOME",
       {"XDG_CACHE_HOME=/xdg", "HOME=/root"},
       "",
       concat({"RESTIC_CACHE_DIR=/xdg/restic"}, kRepositoryEntries)},
      {"no cache folder known: no entry, still all repository entries",
       {"XDG_CACHE_HOME=relative", "RESTIC_CACHE_DIR=", "LOCALAPPDATA=C:\\x", "SYSTEMROOT=C:\\Windows"},
       "",
       kRepositoryEntries},
#endif
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Repository r = repo();
    r.ProxyURL = tc.proxy;
    EXPECT_EQ(environment(r, tc.agent), tc.want);
  }
}

TEST(EnvironmentTest, EmptyValuesStillPresent) {
  Env env = environment(Repository{}, Env{});
  // The eight repository entries are present even when their values are empty. An empty agent
  // environment names no cache folder, so there is no ninth.
  ASSERT_EQ(env.size(), 8u);
  EXPECT_EQ(env[0], "RESTIC_REPOSITORY=");
  EXPECT_EQ(env[4], "AWS_CONTAINER_AUTHORIZATION_TOKEN=");
}

// Nothing can be read there, nor made.
TEST(EnvironmentTest, CredentialFilesCannotExist) {
  EXPECT_FALSE(readFile(kNoCredentialsFile));
  // An Error that converts to true means that the write failed, as it must here: the parent is a
  // device and not a folder.
  EXPECT_TRUE(writeFileAtomic(parentDir(kNoCredentialsFile), "velmora", "[default]\n"));
  EXPECT_FALSE(readFile(kNoCredentialsFile));
}

TEST(RepositoryURLTest, Cases) {
  struct Case {
    std::string endpoint, region, bucket, prefix, want;
  };
  // The first case shows that a given endpoint wins over the region. The others cover repeated
  // slashes after the endpoint, a prefix of just a slash, an empty prefix, and an empty endpoint,
  // where the region makes up the host name.
  std::vector<Case> cases{
      {"https://s3.example:9000/", "us-east-1", "b1", "/agents/a1/", "s3:https://s3.example:9000/b1/agents/a1"},
      {"https://s3.example///", "", "b1", "/", "s3:https://s3.example/b1"},
      {"https://s3.example", "", "b1", "", "s3:https://s3.example/b1"},
      {"", "eu-central-1", "b2", "agents/x", "s3:https://s3.eu-central-1.amazonaws.com/b2/agents/x"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    api::Credentials c;
    c.Endpoint = tc.endpoint;
    c.Region = tc.region;
    c.Bucket = tc.bucket;
    EXPECT_EQ(RepositoryURL(c, tc.prefix), tc.want);
  }
}

TEST(RepositoryArgsTest, StuckRequestTimeout) {
  struct Case {
    Duration timeout;
    Args want;
  };
  // Zero and negative timeouts leave the arguments untouched. The last case shows that zero
  // minutes are still written between hours and seconds.
  std::vector<Case> cases{
      {0s, {"backup", "--json"}},
      {-5s, {"backup", "--json"}},
      {90s, {"backup", "--stuck-request-timeout", "1m30s", "--json"}},
      {5min, {"backup", "--stuck-request-timeout", "5m0s", "--json"}},
      {2h, {"backup", "--stuck-request-timeout", "2h0m0s", "--json"}},
      {45s, {"backup", "--stuck-request-timeout", "45s", "--json"}},
      {3h + 1s, {"backup", "--stuck-request-timeout", "3h0m1s", "--json"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.timeout.count());
    Repository r;
    r.StuckRequestTimeout = tc.timeout;
    EXPECT_EQ(repositoryArgs(r, {"backup", "--json"}), tc.want);
  }
}

}  // namespace
}  // namespace velmora::restic
