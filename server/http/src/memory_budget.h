#pragma once

// The memory request and answer bodies may take, over every exchange and
// for each client address. What is counted is what is held: a request body
// as its bytes arrive, never what its header declares; an answer once made,
// with each shared piece counted once however many exchanges send it. An
// answer about to be made reserves room for the largest one a request could
// make, since its size is known only once it is made: no answer is made
// that could take the total past the budget. Where the same key (the path)
// was answered before, it reserves what that answer took and a little more
// instead: a note's answer grows by a few digits from one view to the next,
// and reserving the largest answer for each would let few be made at once.
//
// A client address may hold at most its share (a quarter of the budget, but
// never less than the largest answer), so that one client's uploads or slow
// reads leave the rest to everyone else. Its reservations count in its
// share too, but while half the budget stays free it may make answers past
// it: a burst of views from one address (a proxy, say) need not wait on
// itself, and what it then holds past its share stays within that half.

#include <chrono>
#include <condition_variable>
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
    std::string key;                // what it asks for: answers to one key are alike in size
    std::size_t own = 0;            // its request body, then its answer's own bytes
    std::size_t making = 0;         // room reserved for the answer being made
    std::vector<BodyPiece> pieces;  // shared pieces it holds; each counted once
  };

  // Counts `bytes` more of a request body, when the total and the client's
  // share both have room for them.
  bool add_body(Holding& holding, std::size_t bytes);

  // Reserves room for the answer (the largest, or about the last one to
  // the same key), when the total has it and the client's share has it
  // besides what the client holds and reserves.
  bool reserve_answer(Holding& holding);

  // As reserve_answer(), waiting until `deadline` while only answers in the
  // making stand in the way; false at once when what is held does.
  bool reserve_answer_waiting(Holding& holding, std::chrono::steady_clock::time_point deadline);

  // Counts the answer made in place of the request body and the
  // reservation: its own bytes, and the shared pieces no other exchange
  // holds already. Counted whatever the budget says: it is made.
  void hold_answer(Holding& holding, const Response& answer);

  // Gives back everything the exchange holds.
  void release(Holding& holding);

  // Reservations waiting for room right now.
  std::size_t waiting() const;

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
  // How much an answer may outgrow the last one to the same key, and how
  // many keys' sizes are remembered (all forgotten at once past it), of
  // keys no longer than this: a few MiB at most.
  static constexpr std::size_t kAnswerGrowth = 4 * 1024;
  static constexpr std::size_t kRememberedSizes = 16384;
  static constexpr std::size_t kRememberedKeyLength = 128;

  struct Tally {
    std::size_t held = 0;
    std::size_t making = 0;
  };

  Tally tally_of(const std::string& client) const;
  std::size_t room_for(const Holding& holding) const;
  bool reservable(const Holding& holding) const;
  void reserve(Holding& holding);
  void count(const std::string& client, std::size_t bytes);
  void uncount(const std::string& client, std::size_t bytes);
  void drop_reservation(Holding& holding);
  void drop_pieces(Holding& holding);

  const std::size_t total_;
  const std::size_t largest_answer_;
  const std::size_t per_client_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable freed_;
  std::size_t held_ = 0;    // everything counted, reservations included
  std::size_t making_ = 0;  // of which reservations
  std::size_t waiting_ = 0;
  std::unordered_map<std::string, Tally> by_client_;
  std::unordered_map<const std::string*, Piece> pieces_;
  std::unordered_map<std::string, std::size_t> sizes_;  // the last answer's size, by key
};

}  // namespace server
