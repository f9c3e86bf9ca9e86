// Sample restic output and a repository, shared by the runner's tests.
#pragma once

#include <string>

#include "restic/restic.h"

namespace velmora::restic::testing {

// Each sample ends in a newline, so they can be joined into one output. The counts differ from one
// another where tests read them, which shows up swapped fields.
inline const std::string kSummary =
    R"({"message_type":"summary","files_new":2,"files_changed":1,"files_unmodified":4,"dirs_new":1,"dirs_changed":2,"dirs_unmodified":3,"data_added":300,"data_added_packed":200,"total_files_processed":7,"total_bytes_processed":3000,"snapshot_id":"d7a025b9"})"
    "\n";
inline const std::string kStatus =
    R"({"message_type":"status","seconds_remaining":2,"total_files":7,"files_done":3,"total_bytes":3000,"bytes_done":1000})"
    "\n";
// Sent on stderr, where each such line becomes a warning holding just the inner message.
inline const std::string kReadError =
    R"({"message_type":"error","error":{"message":"failed to save /proc/7/mem: read /proc/7/mem: input/output error"},"during":"archival","item":"/proc/7/mem"})"
    "\n";

// Both addresses are on the local machine, and every field is filled.
inline Repository repo() {
  Repository r;
  r.URL = "s3:https://127.0.0.1:9/b/p";
  r.Password = "pw";
  r.CredentialsURI = "http://127.0.0.1:8/c";
  r.CredentialsToken = "t";
  return r;
}

}  // namespace velmora::restic::testing
