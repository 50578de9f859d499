#include "memory_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace server {
namespace {

using Holding = MemoryBudget::Holding;

Holding of(std::string client) {
  Holding holding;
  holding.client = std::move(client);
  return holding;
}

Response answer_with(std::string head, std::vector<BodyPiece> pieces = {}) {
  Response answer;
  answer.body = std::move(head);
  answer.body_pieces = std::move(pieces);
  return answer;
}

BodyPiece piece(std::size_t size) {
  return std::make_shared<const std::string>(size, 'x');
}

TEST(MemoryBudget, AClientsShareIsAQuarterButNeverLessThanTheLargestAnswer) {
  EXPECT_EQ(MemoryBudget(1000, 100).per_client(), 250u);
  EXPECT_EQ(MemoryBudget(1000, 400).per_client(), 400u);
  // An answer larger than the whole budget could never be made.
  const MemoryBudget small(1000, 5000);
  EXPECT_EQ(small.largest_answer(), 1000u);
  EXPECT_EQ(small.per_client(), 1000u);
}

TEST(MemoryBudget, BodiesCountAsTheyArriveWithinTheTotalAndTheClientsShare) {
  MemoryBudget budget(1000, 100);  // a share of 250
  Holding a = of("a"), a2 = of("a"), b = of("b"), c = of("c"), d = of("d");
  EXPECT_TRUE(budget.add_body(a, 200));
  EXPECT_TRUE(budget.add_body(a2, 50));
  EXPECT_FALSE(budget.add_body(a, 1)) << "past a's share, over two of its exchanges";
  EXPECT_TRUE(budget.add_body(b, 250)) << "the rest stays for everyone else";
  EXPECT_TRUE(budget.add_body(c, 250));
  EXPECT_TRUE(budget.add_body(d, 249));
  EXPECT_EQ(budget.held(), 999u);
  Holding e = of("e");
  EXPECT_FALSE(budget.add_body(e, 2)) << "past the total";
  EXPECT_TRUE(budget.add_body(e, 1));
  budget.release(a);
  EXPECT_EQ(budget.held_by("a"), 50u);
  EXPECT_TRUE(budget.add_body(a2, 200));
  for (Holding* h : {&a2, &b, &c, &d, &e}) budget.release(*h);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(MemoryBudget, AnAnswerIsMadeOnlyWithRoomForItsSizeAndCountedAsMade) {
  MemoryBudget budget(1000, 300);  // a share of 300
  Holding body = of("a");
  ASSERT_TRUE(budget.add_body(body, 50));
  Holding r1 = of("b"), r2 = of("c"), r3 = of("d"), r4 = of("e"), again = of("b");
  EXPECT_TRUE(budget.reserve_answer(r1, 300));
  EXPECT_TRUE(budget.reserve_answer(r2, 300));
  EXPECT_TRUE(budget.reserve_answer(r3, 300));
  EXPECT_FALSE(budget.reserve_answer(r4, 300)) << "past the total";
  EXPECT_FALSE(budget.reserve_answer(again, 300)) << "past b's share, which holds its reservation";
  EXPECT_EQ(budget.held_by("b"), 300u);
  // Made, an answer counts what it holds, and the room left is back.
  budget.hold_answer(r1, answer_with(std::string(20, 'j')));
  EXPECT_EQ(budget.held(), 50u + 20 + 2 * 300);
  EXPECT_EQ(budget.held_by("b"), 20u);
  EXPECT_TRUE(budget.reserve_answer(r4, 300));
  budget.release(r4);
  // A client holding answers near its share gets no room for another,
  // while others still do.
  Holding big = of("e");
  ASSERT_TRUE(budget.reserve_answer(big, 300));
  budget.hold_answer(big, answer_with("", {piece(290)}));
  budget.release(r2);
  Holding next = of("e"), elsewhere = of("f");
  EXPECT_FALSE(budget.reserve_answer(next, 300));
  EXPECT_TRUE(budget.reserve_answer(elsewhere, 300));
}

TEST(MemoryBudget, PastItsShareAClientMakesAnswersOnlyWhileHalfTheBudgetIsFree) {
  MemoryBudget budget(1000, 200);  // a share of 250
  Holding a[3] = {of("a"), of("a"), of("a")};
  EXPECT_TRUE(budget.reserve_answer(a[0], 200));
  EXPECT_TRUE(budget.reserve_answer(a[1], 200)) << "past its share, but 600 stay free";
  EXPECT_FALSE(budget.reserve_answer(a[2], 200)) << "past its share, and only 400 would stay free";
  Holding b = of("b");
  EXPECT_TRUE(budget.reserve_answer(b, 200));
  // What it keeps once they are made is held to its share as it stands.
  budget.hold_answer(a[0], answer_with(std::string(100, 'x')));
  budget.hold_answer(a[1], answer_with(std::string(100, 'x')));
  EXPECT_FALSE(budget.reserve_answer(a[2], 200));
}

// Answers are counted as made whatever the budget says, so what a client
// holds can pass its share; it then gets no room at all, not a wrapped one.
TEST(MemoryBudget, AClientHoldingPastItsShareGetsNothingMore) {
  MemoryBudget budget(10000, 100);  // a share of 2500
  Holding made = of("a");
  ASSERT_TRUE(budget.reserve_answer(made, 10));
  budget.hold_answer(made, answer_with("", {piece(3000)}));
  ASSERT_EQ(budget.held_by("a"), 3000u);
  Holding another = of("a"), body = of("a");
  EXPECT_FALSE(budget.reserve_answer(another, 10))
      << "half the budget is free, but a is past its share";
  EXPECT_FALSE(budget.add_body(body, 10));
  Holding elsewhere = of("b");
  EXPECT_TRUE(budget.reserve_answer(elsewhere, 10));
}

TEST(MemoryBudget, AnExchangeReservesItsOwnSizeOnce) {
  MemoryBudget budget(1000, 100);  // a share of 250
  Holding small = of("a"), large = of("b"), too_large = of("c");
  ASSERT_TRUE(budget.reserve_answer(small, 10));
  EXPECT_EQ(budget.held(), 10u);
  EXPECT_TRUE(budget.reserve_answer(small, 500)) << "reserved already";
  EXPECT_EQ(budget.held(), 10u);
  // Larger than the largest answer, within the client's share.
  ASSERT_TRUE(budget.reserve_answer(large, 240));
  EXPECT_FALSE(budget.reserve_answer(too_large, 1001)) << "past the total";
  EXPECT_EQ(budget.held(), 250u);
  budget.hold_answer(small, answer_with("{}", {piece(8)}));
  budget.release(large);
  EXPECT_EQ(budget.held(), 10u);
}

TEST(MemoryBudget, APieceHeldByManyIsCountedOnceUntilTheLastLetsGo) {
  MemoryBudget budget(1000, 100);
  const BodyPiece shared = piece(200);
  Holding first = of("a"), second = of("b"), other = of("a");
  budget.hold_answer(first, answer_with("{}", {shared}));
  budget.hold_answer(second, answer_with("{}", {shared}));
  EXPECT_EQ(budget.held(), 200u + 2 + 2);
  EXPECT_EQ(budget.held_by("a"), 202u) << "charged to the client that first held it";
  EXPECT_EQ(budget.held_by("b"), 2u);
  // A piece of the same size elsewhere is memory of its own.
  budget.hold_answer(other, answer_with("", {piece(200)}));
  EXPECT_EQ(budget.held(), 404u);
  budget.release(other);
  budget.release(first);
  EXPECT_EQ(budget.held(), 202u) << "the second still sends it";
  budget.release(second);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.held_by("a"), 0u);
}

}  // namespace
}  // namespace server
