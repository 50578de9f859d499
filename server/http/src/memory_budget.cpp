#include "memory_budget.h"

#include <algorithm>

namespace server {

MemoryBudget::MemoryBudget(std::size_t total, std::size_t largest_answer)
    : total_(total),
      largest_answer_(std::min(largest_answer, total)),
      per_client_(std::min(total, std::max(total / 4, largest_answer_))) {}

bool MemoryBudget::add_body(Holding& holding, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  const auto found = by_client_.find(holding.client);
  const std::size_t client_held = found == by_client_.end() ? 0 : found->second;
  if (bytes > total_ - held_ || bytes > per_client_ - client_held) return false;
  count(holding.client, bytes);
  holding.own += bytes;
  return true;
}

bool MemoryBudget::reservable(const Holding& holding) const {
  const auto found = by_client_.find(holding.client);
  const std::size_t client_held = found == by_client_.end() ? 0 : found->second;
  return largest_answer_ <= total_ - held_ && largest_answer_ <= per_client_ - client_held;
}

bool MemoryBudget::reserve_answer(Holding& holding) {
  if (holding.making != 0) return true;
  std::lock_guard lock(mutex_);
  if (!reservable(holding)) return false;
  held_ += largest_answer_;
  making_ += largest_answer_;
  holding.making = largest_answer_;
  return true;
}

bool MemoryBudget::reserve_answer_waiting(Holding& holding,
                                          std::chrono::steady_clock::time_point deadline) {
  if (holding.making != 0) return true;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (reservable(holding)) break;
    // Only answers in the making, which end on their own, may make room;
    // what clients hold may stay as long as their deadlines let them.
    const auto found = by_client_.find(holding.client);
    const std::size_t client_held = found == by_client_.end() ? 0 : found->second;
    const bool room_once_made = making_ > 0 && largest_answer_ <= total_ - (held_ - making_) &&
                                largest_answer_ <= per_client_ - client_held;
    if (!room_once_made || freed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (!reservable(holding)) return false;
      break;
    }
  }
  held_ += largest_answer_;
  making_ += largest_answer_;
  holding.making = largest_answer_;
  return true;
}

void MemoryBudget::hold_answer(Holding& holding, const Response& answer) {
  {
    std::lock_guard lock(mutex_);
    uncount(holding.client, holding.own);
    drop_reservation(holding);
    drop_pieces(holding);
    holding.own = answer.body.size();
    count(holding.client, holding.own);
    for (const BodyPiece& piece : answer.body_pieces) {
      if (!piece || piece->empty()) continue;
      Piece& entry = pieces_[piece.get()];
      if (entry.holders++ == 0) {
        entry.size = piece->size();
        entry.client = holding.client;
        count(entry.client, entry.size);
      }
      holding.pieces.push_back(piece);
    }
  }
  freed_.notify_all();
}

void MemoryBudget::release(Holding& holding) {
  {
    std::lock_guard lock(mutex_);
    uncount(holding.client, holding.own);
    holding.own = 0;
    drop_reservation(holding);
    drop_pieces(holding);
  }
  freed_.notify_all();
}

std::size_t MemoryBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t MemoryBudget::held_by(const std::string& client) const {
  std::lock_guard lock(mutex_);
  const auto found = by_client_.find(client);
  return found == by_client_.end() ? 0 : found->second;
}

void MemoryBudget::count(const std::string& client, std::size_t bytes) {
  if (bytes == 0) return;
  held_ += bytes;
  by_client_[client] += bytes;
}

void MemoryBudget::uncount(const std::string& client, std::size_t bytes) {
  if (bytes == 0) return;
  held_ -= bytes;
  const auto found = by_client_.find(client);
  if ((found->second -= bytes) == 0) by_client_.erase(found);
}

void MemoryBudget::drop_reservation(Holding& holding) {
  held_ -= holding.making;
  making_ -= holding.making;
  holding.making = 0;
}

void MemoryBudget::drop_pieces(Holding& holding) {
  for (const BodyPiece& piece : holding.pieces) {
    const auto found = pieces_.find(piece.get());
    if (--found->second.holders == 0) {
      uncount(found->second.client, found->second.size);
      pieces_.erase(found);
    }
  }
  holding.pieces.clear();
}

}  // namespace server
