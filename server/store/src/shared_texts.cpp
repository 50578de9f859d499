#include "store/shared_texts.h"

#include <algorithm>
#include <iterator>

namespace server {

std::string SharedTexts::key_of(std::string_view id, std::int64_t created_at) {
  std::string key(id);
  key += ' ';
  key += std::to_string(created_at);
  return key;
}

std::shared_ptr<const std::string> SharedTexts::find(std::string_view id, std::int64_t created_at) {
  const std::string key = key_of(id, created_at);
  std::lock_guard lock(mutex_);
  const auto found = texts_.find(key);
  if (found == texts_.end()) return nullptr;
  return found->second.lock();
}

std::shared_ptr<const std::string> SharedTexts::share(std::string_view id, std::int64_t created_at,
                                                      std::string text) {
  std::string key = key_of(id, created_at);
  // Made outside the lock: a view dropping the last holder of another copy
  // frees it here, and that may take a while for a large one.
  auto shared = std::make_shared<const std::string>(std::move(text));
  std::shared_ptr<const std::string> earlier;
  {
    std::lock_guard lock(mutex_);
    auto& held = texts_[std::move(key)];
    earlier = held.lock();
    if (!earlier) held = shared;
    if (texts_.size() >= sweep_at_) {
      std::erase_if(texts_, [](const auto& entry) { return entry.second.expired(); });
      sweep_at_ = std::max<std::size_t>(64, 2 * texts_.size());
    }
  }
  return earlier ? earlier : shared;  // a copy not kept is freed outside the lock
}

}  // namespace server
