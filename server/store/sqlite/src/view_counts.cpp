/*
 * Keeps the newest view count of a note in memory while the store's writes lag behind. A read
 * takes a ticket and gives it back once, through `end_read` or `count_view`. The writer reports
 * each count with `written`, then calls `group_ended`, which marks counts settled and drops those
 * no reader still needs.
 */
#include "view_counts.h"

#include <algorithm>

namespace server::sqlite {

std::uint64_t ViewCounts::begin_read() {
  std::lock_guard lock(mutex_);
  readers_.insert(groups_committed_);
  return groups_committed_;
}

void ViewCounts::end_read(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  // Erases one ticket, not every equal one: readers may share a number.
  readers_.erase(readers_.find(ticket));
}

std::int64_t ViewCounts::count_view(std::uint64_t ticket, const std::string& id,
                                    std::int64_t stored) {
  std::lock_guard lock(mutex_);
  readers_.erase(readers_.find(ticket));
  auto& entry = counts_[id];
  entry.count = std::max(entry.count, stored) + 1;
  entry.on_disk_since = kNotOnDisk;
  return entry.count;
}

void ViewCounts::written(std::string_view id, std::int64_t count) {
  std::lock_guard lock(mutex_);
  written_.emplace_back(std::string(id), count);
}

void ViewCounts::group_ended(bool committed) {
  std::lock_guard lock(mutex_);
  if (committed) {
    ++groups_committed_;
    for (const auto& [id, count] : written_) {
      auto found = counts_.find(id);
      // A note viewed again since this write has a higher count and stays unsettled.
      if (found != counts_.end() && found->second.count == count) {
        found->second.on_disk_since = groups_committed_;
      }
    }
  }
  written_.clear();
  forget_settled();
}

void ViewCounts::forget_settled() {
  // A reader that started before group N was committed may not see it.
  const std::uint64_t oldest_reader = readers_.empty() ? groups_committed_ : *readers_.begin();
  std::erase_if(counts_,
                [&](const auto& entry) { return entry.second.on_disk_since <= oldest_reader; });
}

}  // namespace server::sqlite
