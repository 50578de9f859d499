#pragma once

// `quorrel-server admin copy`: moves every note, tombstone, report and
// contact message of one store into another (SQLite to PostgreSQL, or back).

#include <cstddef>
#include <string>

#include "core/error.h"
#include "store/note_store.h"

namespace server {

struct CopySettings {
  std::size_t batch_rows = 500;  // rows per destination transaction
  bool force = false;            // copy even while another process has `to` open
};

// Copies `from` into `to` table by table, one batch per transaction, keeping
// every row already in `to`: running it again after an interruption (or
// after it finished) writes only what is missing. Refuses, unless
// `settings.force`, when another process has `to` open, since a service
// writing to it meanwhile could take an ID the copy brings. Gives the counts
// to print.
Result<std::string> copy_store(CopyingStore& from, CopyingStore& to,
                               const CopySettings& settings = {});

}  // namespace server
