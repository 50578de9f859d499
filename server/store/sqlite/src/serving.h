#pragma once

// The service's calls on SQLite, in completion style: no call waits on its
// caller's thread for the database, a lock, the writer's group or a reader.
// A view's lookup runs on a reader's snapshot, at once on the caller's
// thread when a reader is free, else queued; everything else, and a view
// that must be counted before it is shown, runs in the writer's next group
// and completes once that group is on disk.

#include <cstdint>
#include <string>

#include "connections.h"
#include "store/note_store.h"
#include "store/shared_texts.h"
#include "view_counts.h"

namespace server::sqlite {

// What serving keeps beside the database: view counts not yet seen on disk
// by every reader, and the large texts of views in flight.
struct ServingState {
  ViewCounts counts;
  SharedTexts texts;
};

void insert_note(Connections& connections, std::shared_ptr<const NoteRecord> note,
                 TokenHash token_hash, Done<bool> done);
void view_note(Connections& connections, ServingState& state, std::string id, std::int64_t now,
               ServingStore::ViewGate gate, Done<ViewOutcome> done);
void delete_note(Connections& connections, std::string id, TokenHash token_hash, std::int64_t now,
                 Done<DeleteOutcome> done);
void insert_report(Connections& connections, ReportRecord report, Done<void> done);
void insert_contact(Connections& connections, ContactRecord contact, Done<void> done);

}  // namespace server::sqlite
