#pragma once

// The notes database's tables and functions, the migrations that bring a
// database of any earlier schema version up to this program's, and the
// statements the serving connections prepare.

#include <array>
#include <cstddef>

#include "core/error.h"
#include "pipeline.h"
#include "postgres.h"

namespace server::pg {

// Brings the database behind `connection` to the latest schema in one
// transaction, under an advisory lock so that instances starting together
// migrate once; refuses a database written by a newer program.
Result<void> migrate(Connection& connection);

// The serving statements, by their index in kServingStatements.
enum Statement : std::size_t {
  // $1 id, $2 text, $3 salt, $4 nonce, $5 content type, $6 created_at,
  // $7 expires_at, $8 max_views, $9 token hash: one row affected when stored.
  kCreateNote,
  // $1 id, $2 now, $3 texts below this many bytes come back: one row, the
  // note's columns (NULL when there is none) and whether a tombstone holds
  // the ID (kRead... below).
  kReadNote,
  // $1 id, $2 now, $3 as kReadNote's: a durable view (kCount... below).
  kCountView,
  // $1 id, $2 token hash, $3 now: 'deleted', 'wrong_token', 'gone' or 'missing'.
  kDeleteNote,
  // $1 id, $2 reason, $3 description, $4 email, $5 created_at, $6 note IDs (text[]).
  kInsertReport,
  // $1 id, $2 name, $3 email, $4 subject, $5 message, $6 created_at.
  kInsertContact,
};

// kReadNote's columns.
enum ReadColumn : int {
  kReadSalt,
  kReadNonce,
  kReadType,
  kReadCreatedAt,
  kReadExpiresAt,
  kReadViewCount,
  kReadMaxViews,
  kReadTextBytes,
  kReadText,  // NULL when large, or when the note is limited or expired
  kReadFound,
  kReadTombstone,
  kReadSnapshot,
};

// kCountView's columns: what the view found, and the note's columns as
// counted when it was shown.
enum CountColumn : int {
  kCountOutcome,  // 'shown', 'gone' or 'missing'
  kCountText,     // NULL when large
  kCountSalt,
  kCountNonce,
  kCountType,
  kCountCreatedAt,
  kCountExpiresAt,
  kCountViewCount,
  kCountMaxViews,
};

extern const std::array<Prepared, 6> kServingStatements;

}  // namespace server::pg
