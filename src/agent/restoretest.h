// The restore test of a maintenance job: a few files of each snapshot the
// API names, restored into a private folder and compared with what the
// repository holds.
#pragma once

#include <string>

#include "api/types.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "restic/restic.h"

namespace velmora::agent {

class Agent;

// Restores and verifies the picked files of every snapshot of the job's
// RestoreTest, sending the events "restore" and "verify". A file that did
// not come back or differs is a text in res.Errors, not an error; the error
// is for what stopped the test (no RestoreTest, a listing, restore or
// repository read that failed, no temporary folder). Every temporary folder
// is gone when it returns.
Error restoreTest(Agent& a, const Context& ctx, const api::Job& job, const restic::Repository& repo,
                  api::RunResult& res, const Logger& log);

// The lower-case hex SHA-256 of a file's content, read as a stream.
Result<std::string> fileHash(const std::string& path);

// Where a restore into `dir` puts the file that a snapshot holds at `path`.
std::string restoredCopy(const std::string& dir, const std::string& path);

// The include pattern that matches exactly this path and nothing else:
// restic reads *, ? and [ in patterns as wildcards.
std::string literalPattern(const std::string& path);

}  // namespace velmora::agent
