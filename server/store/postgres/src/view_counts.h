#pragma once

// Views of notes without a view limit are counted here and written in
// batches, one UPDATE for many notes. Until a batch is seen in the database
// by every read that might have missed it, its counts are kept, so that a
// view shows the count the database holds plus this instance's views it
// does not hold yet: each view shows a count one higher than the one before.
//
// Whether a read saw a batch is exact, not guessed: the batch's transaction
// ID is known before it writes anything, and each read brings back the
// snapshot it read under.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace server::pg {

// A read's view of which transactions had committed: pg_current_snapshot()
// in its text form, "xmin:xmax:in-progress,...".
struct Snapshot {
  std::uint64_t xmin = 0;
  std::uint64_t xmax = 0;
  std::vector<std::uint64_t> in_progress;

  static std::optional<Snapshot> parse(std::string_view text);
  // Whether transaction `xid`, known to have committed or to be running,
  // had committed for this snapshot.
  bool sees(std::uint64_t xid) const;
};

class ViewCounts {
 public:
  // Counts of one batch, in ID order.
  struct Batch {
    std::uint64_t number = 0;
    std::vector<std::string> ids;
    std::vector<std::int64_t> views;
  };

  // Called before a read is sent; the ticket ends it.
  std::uint64_t begin_read();
  // Ends a read that counted nothing.
  void end_read(std::uint64_t ticket);
  // Ends a read that found note `id` with count `stored` under `seen`, and
  // counts one view of it: the count to show.
  std::int64_t count_view(std::uint64_t ticket, const std::string& id, std::int64_t stored,
                          const Snapshot& seen);

  // Waits for counts to write: until `within` has passed since the oldest
  // count not written, or `large` notes have counts, or `stop`. The batch
  // taken then (none when stopped with nothing to write) is in flight
  // until written() or failed().
  std::optional<Batch> next_batch(std::stop_token stop, std::chrono::milliseconds within,
                                  std::size_t large);
  // Batch `number` is about to be written in transaction `xid`.
  void writing(std::uint64_t number, std::uint64_t xid);
  // Batch `number` ended: committed (or perhaps, when its commit was cut
  // short: then it counts as written, as a crash would lose it).
  void written(std::uint64_t number);
  // Batch `number` was not written: its counts are written with the next.
  void failed(std::uint64_t number);

  // Notes with counts not yet in a batch.
  std::size_t waiting() const;

 private:
  struct InFlight {
    std::optional<std::uint64_t> xid;
    std::map<std::string, std::int64_t, std::less<>> views;
    bool ended = false;
  };
  // Forgets batches every read still open sees in the database.
  void forget_settled();

  mutable std::mutex mutex_;
  std::condition_variable_any counted_;
  std::map<std::string, std::int64_t, std::less<>> waiting_;  // not yet in a batch
  std::optional<std::chrono::steady_clock::time_point> oldest_;
  std::map<std::uint64_t, InFlight> batches_;  // by number
  std::uint64_t taken_ = 0;                    // batches numbered so far
  std::uint64_t ended_through_ = 0;            // every batch up to this one has ended
  std::multiset<std::uint64_t> reads_;         // each open read's ended_through_ at its start
};

}  // namespace server::pg
