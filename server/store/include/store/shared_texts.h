#pragma once

// One read-only copy of a large note's sealed text, shared by every view of
// it in flight: sixty readers of a 20 MiB note hold 20 MiB, not 1.2 GiB, and
// a view finding a copy in flight reads nothing from the database.
//
// A copy lives as long as some view holds it; the store consults this only
// for views it has already counted as shown, so a deleted or erased note
// never comes back from here.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace server {

class SharedTexts {
 public:
  // Texts smaller than this are copied for each view: sharing them would
  // save little and cost a lock.
  static constexpr std::size_t kMinBytes = 64 * 1024;

  // Whether a text of `bytes` is shared.
  static bool shares(std::size_t bytes) { return bytes >= kMinBytes; }

  // The copy in flight of note `id` made at `created_at`, if a view holds one.
  std::shared_ptr<const std::string> find(std::string_view id, std::int64_t created_at);

  // Shares `text`, just read for note `id` made at `created_at`; gives the
  // copy another view shared meanwhile, if any, so that one copy is held.
  std::shared_ptr<const std::string> share(std::string_view id, std::int64_t created_at,
                                           std::string text);

 private:
  // The note's ID and creation time: an ID a deleted note left could, in
  // principle, come back with another text.
  static std::string key_of(std::string_view id, std::int64_t created_at);

  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<const std::string>> texts_;
  std::size_t sweep_at_ = 64;  // entries at which the dead ones are dropped
};

}  // namespace server
