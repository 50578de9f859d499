/*
 * Joins or measures the bytes of an answer, `body` first and then each of `body_pieces` in order,
 * leaving the answer unchanged.
 */
#include "http/handler.h"

namespace server {

std::string whole_body(const Response& answer) {
  std::string whole = answer.body;
  for (const BodyPiece& piece : answer.body_pieces) whole += *piece;
  return whole;
}

std::size_t body_size(const Response& answer) {
  std::size_t size = answer.body.size();
  for (const BodyPiece& piece : answer.body_pieces) size += piece->size();
  return size;
}

}  // namespace server
