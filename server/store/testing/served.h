#pragma once

// The serving calls of a store as tests make them: each call is made and its
// completion waited for, up to a generous deadline. A completion that never
// comes fails the test and the call, rather than hanging the run.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "store/note_store.h"

namespace server::served {

// Longer than any store's timeout in the tests, and than a busy machine's
// slowest group commit.
inline constexpr std::chrono::seconds kPatience{120};

// One completion's outcome, filled in on whichever thread the store tells it.
// Shared with the completion, which may come after the waiter gave up.
template <class T>
class Told {
 public:
  Done<T> done() {
    return [self = state_](Result<T> outcome) {
      std::lock_guard lock(self->mutex);
      if (++self->times == 1) self->outcome = std::move(outcome);
      self->changed.notify_all();
    };
  }

  // The outcome, once told, or a failure when it was not told in time.
  Result<T> wait() {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, kPatience, [&] { return state_->times > 0; })) {
      ADD_FAILURE() << "a serving call never completed";
      return fail("never completed");
    }
    return std::move(*state_->outcome);
  }

  // How many times the completion was called so far.
  int times() {
    std::lock_guard lock(state_->mutex);
    return state_->times;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int times = 0;
    std::optional<Result<T>> outcome;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline Result<bool> insert_note(ServingStore& store, NoteRecord note, TokenHash token_hash) {
  Told<bool> told;
  store.insert_note(std::make_shared<const NoteRecord>(std::move(note)), token_hash, told.done());
  return told.wait();
}

inline Result<ViewOutcome> view_note(ServingStore& store, std::string id, std::int64_t now,
                                     ServingStore::ViewGate gate = {}) {
  Told<ViewOutcome> told;
  store.view_note(std::move(id), now, std::move(gate), told.done());
  return told.wait();
}

inline Result<DeleteOutcome> delete_note(ServingStore& store, std::string id, TokenHash token_hash,
                                         std::int64_t now) {
  Told<DeleteOutcome> told;
  store.delete_note(std::move(id), token_hash, now, told.done());
  return told.wait();
}

inline Result<void> insert_report(ServingStore& store, ReportRecord report) {
  Told<void> told;
  store.insert_report(std::move(report), told.done());
  return told.wait();
}

inline Result<void> insert_contact(ServingStore& store, ContactRecord contact) {
  Told<void> told;
  store.insert_contact(std::move(contact), told.done());
  return told.wait();
}

}  // namespace server::served
