/*
 * Gathers note views in memory so that they reach the database in batches, while each reader still
 * gets a count that includes views its row lacks. A reader calls begin_read before sending its
 * query, then passes the ticket to either count_view or end_read, once. The writer takes
 * next_batch, reports the transaction through writing before it commits, and finishes with written
 * or failed. Batches must end in ascending order, as ended_through_ stands for every batch up to
 * it.
 */
#include "view_counts.h"

#include <algorithm>
#include <charconv>

namespace server::pg {

namespace {

// Reads a decimal number from the front of `text` and the separator after it, if any.
bool take_number(std::string_view& text, std::uint64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow is an error too, and a sign or blank is not accepted. The separator stays in text.
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

bool take_separator(std::string_view& text, char separator) {
  if (text.empty() || text.front() != separator) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

// Takes PostgreSQL's xmin:xmax:list form: "10:20:10,14" gives 10, 20 and {10, 14}, and "10:10:" an
// empty list.
std::optional<Snapshot> Snapshot::parse(std::string_view text) {
  Snapshot snapshot;
  if (!take_number(text, snapshot.xmin) || !take_separator(text, ':') ||
      !take_number(text, snapshot.xmax) || !take_separator(text, ':')) {
    return std::nullopt;
  }
  while (!text.empty()) {
    std::uint64_t xid = 0;
    if (!take_number(text, xid)) return std::nullopt;
    snapshot.in_progress.push_back(xid);
    // A comma must have a number after it, so "10:20:10," is refused.
    if (!text.empty() && (!take_separator(text, ',') || text.empty())) return std::nullopt;
  }
  return snapshot;
}

// With 10:20:10,14, transaction 12 is seen, 14 and 20 are not. Rolled-back ones count as seen too.
bool Snapshot::sees(std::uint64_t xid) const {
  if (xid < xmin) return true;
  if (xid >= xmax) return false;
  return std::find(in_progress.begin(), in_progress.end(), xid) == in_progress.end();
}

std::uint64_t ViewCounts::begin_read() {
  std::lock_guard lock(mutex_);
  reads_.insert(ended_through_);
  return ended_through_;
}

void ViewCounts::end_read(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  // Reads can hold equal tickets, so one entry is erased, not the value.
  reads_.erase(reads_.find(ticket));
  forget_settled();
}

std::int64_t ViewCounts::count_view(std::uint64_t ticket, const std::string& id,
                                    std::int64_t stored, const Snapshot& seen) {
  std::lock_guard lock(mutex_);
  std::int64_t count = stored;
  // A batch that had ended when the read was sent is in what it read.
  for (auto batch = batches_.upper_bound(ticket); batch != batches_.end(); ++batch) {
    const InFlight& in_flight = batch->second;
    // A batch without an xid is not committed yet, so its views are added. With 10 stored, 3 in an
    // unseen batch and 2 waiting, this view returns 10 + 3 + 3 = 16.
    if (in_flight.xid && seen.sees(*in_flight.xid)) continue;
    if (const auto views = in_flight.views.find(id); views != in_flight.views.end()) {
      count += views->second;
    }
  }
  std::int64_t& waiting = waiting_[id];
  count += ++waiting;
  if (!oldest_) oldest_ = std::chrono::steady_clock::now();
  counted_.notify_one();
  reads_.erase(reads_.find(ticket));
  forget_settled();
  return count;
}

std::optional<ViewCounts::Batch> ViewCounts::next_batch(std::stop_token stop,
                                                        std::chrono::milliseconds within,
                                                        std::size_t large) {
  std::unique_lock lock(mutex_);
  counted_.wait(lock, stop, [&] { return !waiting_.empty(); });
  // A stop skips the delay, and whatever waits is handed out at once. large counts distinct IDs,
  // not views.
  if (!stop.stop_requested()) {
    counted_.wait_until(lock, stop, *oldest_ + within, [&] { return waiting_.size() >= large; });
  }
  if (waiting_.empty()) return std::nullopt;
  Batch batch{.number = ++taken_, .ids = {}, .views = {}};
  for (const auto& [id, views] : waiting_) {
    batch.ids.push_back(id);
    batch.views.push_back(views);
  }
  // The views stay here for readers whose snapshot lacks the batch.
  batches_[batch.number].views = std::move(waiting_);
  waiting_.clear();
  oldest_.reset();
  return batch;
}

void ViewCounts::writing(std::uint64_t number, std::uint64_t xid) {
  std::lock_guard lock(mutex_);
  batches_[number].xid = xid;
}

void ViewCounts::written(std::uint64_t number) {
  std::lock_guard lock(mutex_);
  batches_[number].ended = true;
  ended_through_ = number;
  forget_settled();
}

void ViewCounts::failed(std::uint64_t number) {
  std::lock_guard lock(mutex_);
  const auto batch = batches_.find(number);
  // Merges with views that arrived meanwhile; the next batch retries both.
  for (const auto& [id, views] : batch->second.views) waiting_[id] += views;
  batches_.erase(batch);
  ended_through_ = number;
  if (!waiting_.empty() && !oldest_) oldest_ = std::chrono::steady_clock::now();
}

std::size_t ViewCounts::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

// Call with mutex_ held. A batch is kept while a read with a lower ticket is open: tickets 3 and 5
// keep batches 4 and 5 until the first ends.
void ViewCounts::forget_settled() {
  const std::uint64_t oldest_read = reads_.empty() ? ended_through_ : *reads_.begin();
  while (!batches_.empty() && batches_.begin()->first <= oldest_read &&
         batches_.begin()->second.ended) {
    batches_.erase(batches_.begin());
  }
}

}  // namespace server::pg
