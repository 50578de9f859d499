#include "answer_queue.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "core/ascii.h"

namespace server {

namespace {

// Answers up to this size are joined into one buffer, which the server
// sends together with the headers in one write (and one packet); a larger
// body is sent from where it lies, without the copy.
constexpr std::size_t kJoinedBodyLimit = 64 * 1024;

bool names_header(const Response& answer, std::string_view name) {
  return std::any_of(answer.headers.begin(), answer.headers.end(), [&](const auto& header) {
    return ascii::equals_ignoring_case(header.first, name);
  });
}

// An answer's body as the server sends it: its storage, freed once sent.
struct SentBody {
  std::string head;
  std::vector<BodyPiece> pieces;
};

void free_body(void* body) {
  delete static_cast<SentBody*>(body);
}

// The server's answer for `answer`.
MHD_Response* make_response(Response& answer) {
  const std::size_t size = body_size(answer);
  auto body = std::make_unique<SentBody>(std::move(answer.body), std::move(answer.body_pieces));
  MHD_Response* response = nullptr;
  if (size <= kJoinedBodyLimit) {
    body->head.reserve(size);
    for (const BodyPiece& piece : body->pieces) body->head += *piece;
    body->pieces.clear();
    response = MHD_create_response_from_buffer_with_free_callback_cls(
        body->head.size(), body->head.data(), free_body, body.get());
  } else {
    std::vector<MHD_IoVec> pieces;
    if (!body->head.empty()) pieces.push_back({body->head.data(), body->head.size()});
    for (const BodyPiece& piece : body->pieces) {
      if (!piece->empty()) pieces.push_back({piece->data(), piece->size()});
    }
    response = MHD_create_response_from_iovec(pieces.data(), static_cast<unsigned>(pieces.size()),
                                              free_body, body.get());
  }
  if (response != nullptr) body.release();
  return response;
}

}  // namespace

MHD_Result queue_answer(MHD_Connection* connection, Response& answer, const std::string& request_id,
                        bool close) {
  const bool has_body = body_size(answer) > 0;
  MHD_Response* response = make_response(answer);
  if (response == nullptr) return MHD_NO;
  if (close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  if (!names_header(answer, "Cache-Control")) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  }
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "X-Request-Id", request_id.c_str());
  for (const auto& [name, value] : answer.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  if (!answer.allow.empty()) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, answer.allow.c_str());
  }
  if (has_body) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type.c_str());
  }
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace server
