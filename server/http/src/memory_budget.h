#pragma once

// The memory request and answer bodies may take, over every exchange and
// for each client address. What is counted is what is held: a request body
// as its bytes arrive, never what its header declares; an answer once made,
// with each shared piece counted once however many exchanges send it. An
// answer that may be large reserves room for its size before it is made
// (its maker knows the size before it reads what goes in it), so no such
// answer is made that could take the total past the budget. Answers that
// are small and of a bounded size are counted once made.
//
// A client address may hold at most its share (a quarter of the budget, but
// never less than the largest answer), so that one client's uploads or slow
// reads leave the rest to everyone else. Its reservations count in its
// share too, but while half the budget stays free it may make answers past
// it: a burst of views from one address (a proxy, say) need not wait on
// itself, and what it then holds past its share stays within that half.

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/handler.h"

namespace server {

class MemoryBudget {
 public:
  // `largest_answer` is clamped to `total`: with a budget that small no
  // larger answer could be made anyway.
  MemoryBudget(std::size_t total, std::size_t largest_answer);

  std::size_t total() const { return total_; }
  std::size_t per_client() const { return per_client_; }
  std::size_t largest_answer() const { return largest_answer_; }

  // What one exchange holds; given back by release().
  struct Holding {
    std::string client;
    std::size_t own = 0;            // its request body, then its answer's own bytes
    std::size_t making = 0;         // room reserved for the answer being made
    std::vector<BodyPiece> pieces;  // shared pieces it holds; each counted once
  };

  // Counts `bytes` more of a request body, when the total and the client's
  // share both have room for them.
  bool add_body(Holding& holding, std::size_t bytes);

  // Reserves room for an answer of `bytes`, when the total has it and the
  // client's share has it besides what the client holds and reserves. An
  // exchange reserves once: later calls say whether it has.
  bool reserve_answer(Holding& holding, std::size_t bytes);

  // Counts the answer made in place of the request body and the
  // reservation: its own bytes, and the shared pieces no other exchange
  // holds already. Counted whatever the budget says: it is made.
  void hold_answer(Holding& holding, const Response& answer);

  // Gives back everything the exchange holds.
  void release(Holding& holding);

  // Bytes counted over all exchanges, and for one client.
  std::size_t held() const;
  std::size_t held_by(const std::string& client) const;

 private:
  struct Piece {
    std::size_t holders = 0;
    std::size_t size = 0;
    std::string client;  // charged to the client whose exchange first held it
  };

  // A client's bytes, and of them the reservations.
  struct Tally {
    std::size_t held = 0;
    std::size_t making = 0;
  };

  Tally tally_of(const std::string& client) const;
  bool reservable(const Holding& holding, std::size_t room) const;
  void reserve(Holding& holding, std::size_t room);
  void count(const std::string& client, std::size_t bytes);
  void uncount(const std::string& client, std::size_t bytes);
  void drop_reservation(Holding& holding);
  void drop_pieces(Holding& holding);

  const std::size_t total_;
  const std::size_t largest_answer_;
  const std::size_t per_client_;

  mutable std::mutex mutex_;  // guards everything below
  std::size_t held_ = 0;      // everything counted, reservations included
  std::size_t making_ = 0;    // of which reservations
  std::unordered_map<std::string, Tally> by_client_;
  std::unordered_map<const std::string*, Piece> pieces_;
};

}  // namespace server
