/*
 * Produces the JSON body of a create-note request in pieces, without first building the Base64
 * text as a string. The constructor fixes the head, the text size and the tail; each read goes on
 * from at_ through these parts until the room is full or the body ends.
 */
#include "sealed_body.h"

#include <algorithm>
#include <cstring>

#include "core/base64.h"

namespace client {

namespace {

// encrypted_content is the record's first field, and Base64 needs no escapes.
constexpr std::string_view kHead = R"({"encrypted_content":")";

// Copies what is left of `piece` from `offset` on, as far as `room` allows.
std::size_t copy_part(std::string_view piece, std::uint64_t offset, char* out, std::size_t room) {
  // offset must not exceed the size of piece, or the subtraction wraps around.
  const std::size_t count =
      std::min<std::uint64_t>(room, piece.size() - static_cast<std::size_t>(offset));
  std::memcpy(out, piece.data() + offset, count);
  return count;
}

}  // namespace

SealedBody::SealedBody(const models::CreateNoteRequest& fields, std::string_view sealed)
    : sealed_(sealed), text_size_(base64::encoded_size(sealed.size())) {
  models::CreateNoteRequest empty = fields;
  // With the content cleared, what follows kHead in the written record starts at the closing quote
  // and becomes the tail.
  empty.encrypted_content.clear();
  std::string written = models::write(empty);
  head_ = kHead;
  tail_ = written.substr(kHead.size());
  size_ = head_.size() + text_size_ + tail_.size();
}

std::size_t SealedBody::read(char* out, std::size_t room) noexcept {
  std::size_t written = 0;
  while (written < room && at_ < size_) {
    char* const to = out + written;
    const std::size_t left = room - written;
    std::size_t count = 0;
    if (at_ < head_.size()) {
      count = copy_part(head_, at_, to, left);
    } else if (at_ < head_.size() + text_size_) {
      const std::uint64_t text_at = at_ - head_.size();
      const std::uint64_t quad = text_at / 4;
      const std::uint64_t quads_left = (text_size_ - text_at + 3) / 4;
      if (text_at % 4 == 0 && left >= 4) {
        // Whole quads straight into the output.
        const std::uint64_t quads = std::min<std::uint64_t>(left / 4, quads_left);
        // Three bytes give four characters: at text position 8 with room for 10, bytes 6 to 11
        // fill two quads and the last 2 characters go to the other branch.
        const std::uint64_t from = quad * 3;
        const std::size_t bytes =
            static_cast<std::size_t>(std::min<std::uint64_t>(quads * 3, sealed_.size() - from));
        base64::encode_into(sealed_.substr(static_cast<std::size_t>(from), bytes), to);
        count = static_cast<std::size_t>(quads * 4);
      } else {
        // Part of one quad, when the room ends inside it.
        char group[4];
        // Text position 5 lies in quad 1, so bytes 3 to 5 are encoded again and copying starts at
        // group[1].
        const std::uint64_t from = quad * 3;
        const std::size_t bytes =
            static_cast<std::size_t>(std::min<std::uint64_t>(3, sealed_.size() - from));
        base64::encode_into(sealed_.substr(static_cast<std::size_t>(from), bytes), group);
        count = copy_part(std::string_view(group, 4), text_at % 4, to, left);
      }
    } else {
      count = copy_part(tail_, at_ - head_.size() - text_size_, to, left);
    }
    written += count;
    at_ += count;
  }
  return written;
}

}  // namespace client
