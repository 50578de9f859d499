/*
 * Probes the store and keeps the findings, so that problem() and notes_stored() answer from the
 * last check without querying the store themselves.
 */
#include "ops/store_watch.h"

namespace server {

void StoreWatch::check(Clock::time_point now) {
  const bool answering = store_.ping().has_value();
  answering_ = answering;
  if (answering) answered_at_ = now.time_since_epoch().count();
  if (!answering || (counted_at_ != Clock::time_point{} && now - counted_at_ < kCountInterval)) {
    return;
  }
  // Set before counting, so a count that fails also waits out the interval before the next try.
  counted_at_ = now;
  auto notes = store_.count_notes();
  notes_stored_ = notes ? *notes : -1;
  if (storage_.capped()) {
    storage_.begin_count();
    if (auto bytes = store_.stored_bytes()) storage_.set_stored(*bytes);
  }
}

std::optional<std::string_view> StoreWatch::problem(Clock::time_point now) const {
  const Clock::rep answered = answered_at_;
  // An old answer counts as none: if checks stop coming, the last good ping expires after kStale.
  if (!answering_ || answered == 0 || now - Clock::time_point(Clock::duration(answered)) > kStale) {
    return "database unavailable";
  }
  if (storage_.full(now)) return "storage full";
  return std::nullopt;
}

std::optional<std::int64_t> StoreWatch::notes_stored() const {
  const std::int64_t notes = notes_stored_;
  if (notes < 0) return std::nullopt;
  return notes;
}

}  // namespace server
