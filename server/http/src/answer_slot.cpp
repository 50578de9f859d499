#include "answer_slot.h"

namespace server {

void AnswerSlot::answer(Response answer) {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  answer_ = std::move(answer);
  if (!suspended_) return;  // the connection's thread takes it once the handler returns
  lock.unlock();
  // Still suspended, so the connection is still there: the server keeps it
  // until its thread sees it again.
  MHD_resume_connection(connection_);
}

void AnswerSlot::dropped() {
  answer(dropped_request_answer(words_));
}

bool AnswerSlot::reserve(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (closed_ || answer_) return false;
  return budget_.reserve_answer(holding_, bytes);
}

std::optional<Response> AnswerSlot::take_or_suspend(const std::function<void()>& suspend) {
  std::lock_guard lock(mutex_);
  if (answer_) return std::move(answer_);
  // Suspended under the lock: an answer given meanwhile resumes it only
  // once it is suspended.
  suspended_ = true;
  suspend();
  return std::nullopt;
}

Response AnswerSlot::take() {
  std::lock_guard lock(mutex_);
  suspended_ = false;
  return std::move(*answer_);
}

void AnswerSlot::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace server
