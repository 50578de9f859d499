#include "memory_budget.h"

#include <algorithm>

namespace server {

namespace {

// What is left of `limit` once `used` is taken; none, never a wrapped
// figure, when answers counted whatever the budget said took it past.
std::size_t left(std::size_t limit, std::size_t used) {
  return used >= limit ? 0 : limit - used;
}

}  // namespace

MemoryBudget::MemoryBudget(std::size_t total, std::size_t largest_answer)
    : total_(total),
      largest_answer_(std::min(largest_answer, total)),
      per_client_(std::min(total, std::max(total / 4, largest_answer_))) {}

MemoryBudget::Tally MemoryBudget::tally_of(const std::string& client) const {
  const auto found = by_client_.find(client);
  return found == by_client_.end() ? Tally{} : found->second;
}

bool MemoryBudget::add_body(Holding& holding, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes > left(total_, held_) || bytes > left(per_client_, tally_of(holding.client).held)) {
    return false;
  }
  count(holding.client, bytes);
  holding.own += bytes;
  return true;
}

bool MemoryBudget::reservable(const Holding& holding, std::size_t room) const {
  if (room > left(total_, held_)) return false;
  const Tally client = tally_of(holding.client);
  // What the client keeps, without its answers in the making, must leave
  // room in its share; with them too, or else half the budget stays free
  // after this one. So a burst of views from one address need not wait on
  // itself while the service is idle, and what an address holds past its
  // share came while half the budget was free for everyone else.
  if (room > left(per_client_, client.held - client.making)) return false;
  return room <= left(per_client_, client.held) || held_ + room <= total_ / 2;
}

void MemoryBudget::reserve(Holding& holding, std::size_t room) {
  count(holding.client, room);
  making_ += room;
  by_client_[holding.client].making += room;
  holding.making = room;
}

bool MemoryBudget::reserve_answer(Holding& holding, std::size_t bytes) {
  if (holding.making != 0) return true;
  const std::size_t room = std::max<std::size_t>(bytes, 1);
  std::lock_guard lock(mutex_);
  if (!reservable(holding, room)) return false;
  reserve(holding, room);
  return true;
}

void MemoryBudget::hold_answer(Holding& holding, const Response& answer) {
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

void MemoryBudget::release(Holding& holding) {
  std::lock_guard lock(mutex_);
  uncount(holding.client, holding.own);
  holding.own = 0;
  drop_reservation(holding);
  drop_pieces(holding);
}

std::size_t MemoryBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t MemoryBudget::held_by(const std::string& client) const {
  std::lock_guard lock(mutex_);
  return tally_of(client).held;
}

void MemoryBudget::count(const std::string& client, std::size_t bytes) {
  if (bytes == 0) return;
  held_ += bytes;
  by_client_[client].held += bytes;
}

void MemoryBudget::uncount(const std::string& client, std::size_t bytes) {
  if (bytes == 0) return;
  held_ -= bytes;
  const auto found = by_client_.find(client);
  if ((found->second.held -= bytes) == 0) by_client_.erase(found);
}

void MemoryBudget::drop_reservation(Holding& holding) {
  if (holding.making == 0) return;
  by_client_[holding.client].making -= holding.making;
  uncount(holding.client, holding.making);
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
