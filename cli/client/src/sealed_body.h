#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "models/models.h"

namespace client {

// The body of a note creation made while it is sent: the compact JSON of a
// CreateNoteRequest whose encrypted_content is the Base64 text of sealed
// bytes, encoded piece by piece so that the whole text never exists at once.
// The bytes are exactly models::write's for the same record.
class SealedBody {
 public:
  // `fields` without its encrypted_content, which is left out; `sealed` is
  // borrowed and must outlive the body.
  SealedBody(const models::CreateNoteRequest& fields, std::string_view sealed);

  // The body's length in bytes.
  std::uint64_t size() const { return size_; }

  // Writes the next bytes to `out` (at most `room`) and gives their count.
  std::size_t read(char* out, std::size_t room) noexcept;

 private:
  std::string head_;  // the record up to the opening quote of the text
  std::string tail_;  // the record from the closing quote of the text
  std::string_view sealed_;
  std::uint64_t text_size_;
  std::uint64_t size_;
  std::uint64_t at_ = 0;
};

}  // namespace client
