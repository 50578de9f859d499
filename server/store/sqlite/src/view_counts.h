#pragma once

// Views of notes without a view limit are counted in the next group commit
// without waiting for it. Until a count is on disk and every reader can see
// it there, it is kept here, so that each view still shows a count one
// higher than the view before it.

#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server::sqlite {

class ViewCounts {
 public:
  // Called before a reader takes its snapshot; the ticket ends the read.
  std::uint64_t begin_read();
  // Ends a read that counted nothing.
  void end_read(std::uint64_t ticket);
  // Ends a read that saw note `id` with count `stored` in its snapshot, and
  // counts one view: returns the count to show and to write.
  std::int64_t count_view(std::uint64_t ticket, const std::string& id, std::int64_t stored);

  // The writer wrote count `count` of note `id` in the group now committing.
  void written(std::string_view id, std::int64_t count);
  // The group ended: on disk when `committed`, else rolled back.
  void group_ended(bool committed);

 private:
  static constexpr std::uint64_t kNotOnDisk = std::numeric_limits<std::uint64_t>::max();
  struct Count {
    std::int64_t count = 0;
    std::uint64_t on_disk_since = kNotOnDisk;  // the group that wrote `count`
  };
  // Forgets counts that every reader now sees on disk.
  void forget_settled();

  std::mutex mutex_;
  std::uint64_t groups_committed_ = 0;
  std::multiset<std::uint64_t> readers_;  // each reader's groups_committed_ at its start
  std::map<std::string, Count, std::less<>> counts_;
  std::vector<std::pair<std::string, std::int64_t>> written_;
};

}  // namespace server::sqlite
