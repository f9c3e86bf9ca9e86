// Real restic against real S3 storage (s3rver over TLS on loopback), with the
// storage keys served by a stub credentials endpoint. Each test gets its own
// repository prefix and source folder.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "restic/restic.h"
#include "tests/lab/credstub.h"
#include "tests/lab/s3lab.h"
#include "tests/support/tempdir.h"

namespace velmora::restic {

class ResticIT : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // The path of restic 0.17 or later, or empty with the reason in why.
  static std::string findRestic(std::string& why);

  Runner runner() const { return Runner(resticBin_, std::chrono::seconds(10)); }
  // A file under the test's source folder with this content; returns its path.
  std::string writeSource(const std::string& rel, const std::string& content) const;
  // Keys of the repository's lock objects in the bucket.
  std::vector<std::string> locks() const;
  // Waits until a lock object exists (a running restic holds the repository).
  bool waitForLock() const;
  BackupRequest backupRequest(std::vector<std::string> paths) const;

  static std::unique_ptr<lab::S3Lab> lab_;
  static std::unique_ptr<lab::CredentialsStub> creds_;
  static std::string resticBin_, skip_;
  static std::unique_ptr<velmora::testing::TempDir> cache_;  // restic's, for the whole suite
  velmora::testing::TempDir scratch_{"velmora-restic-it"};
  std::string prefix_, src_;
  Repository repo_;
};

}  // namespace velmora::restic
