// The HTTP layer's screening of a request head. The input is read as a
// request head: the first line's method and version, then "name: value"
// lines; the first two bytes also set the connection's state (past the
// connection cap, bodies in flight, the client's share of them). Whatever
// arrives, the screening must answer only with the statuses it is meant to
// give, every refusal must be an ApiError body (worded, as the service's
// composition has it, by a function that writes one), a request it lets through
// with a declared length must declare a number within the size limit and
// the room left, and a request without a body is never refused for memory.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ascii.h"
#include "fuzz_check.h"
#include "http/screening.h"
#include "models/models.h"

namespace {

// The API's wording of an error answer, as the service sets it.
server::Response api_error(int status, std::string_view code, std::string message) {
  server::Response answer;
  answer.status = status;
  answer.body = models::write(models::ApiError{std::move(message), std::string(code)});
  return answer;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const server::ScreeningLimits limits{
      .max_body = 1000, .max_in_flight = 100'000, .max_per_client = 25'000};
  server::RequestHead head;
  head.over_capacity = (data[0] & 1) != 0;
  head.bytes_in_flight = static_cast<std::size_t>(data[1]) * 512;
  head.client_bytes_in_flight = static_cast<std::size_t>(data[0] >> 1) * 256;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto lines = lines_of(text);
  if (!lines.empty()) {
    const std::string_view first = lines.front();
    const std::size_t space = first.find(' ');
    head.method = first.substr(0, space);
    if (space != std::string_view::npos) head.version = first.substr(space + 1);
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    head.headers.emplace_back(lines[i].substr(0, colon), lines[i].substr(colon + 1));
  }

  const auto refusal = server::screen_request(head, limits, &api_error);
  // No body: no Content-Length but 0, and no Transfer-Encoding.
  const bool bodiless = std::none_of(head.headers.begin(), head.headers.end(), [](const auto& h) {
    return ascii::equals_ignoring_case(h.first, "Transfer-Encoding") ||
           (ascii::equals_ignoring_case(h.first, "Content-Length") && h.second != "0");
  });
  if (refusal) {
    const int status = refusal->answer.status;
    fuzz::require(status == 400 || status == 413 || status == 415 || status == 503,
                  "a refusal has one of the screening's statuses", text);
    fuzz::require(models::read<models::ApiError>(refusal->answer.body).has_value(),
                  "a refusal carries an ApiError", text);
    fuzz::require(status != 503 || head.over_capacity || !bodiless,
                  "a request without a body is never refused for memory", text);
    return 0;
  }
  fuzz::require(!head.over_capacity, "a connection past the cap is refused", text);
  if (const auto length = server::declared_body_length(head)) {
    fuzz::require(*length <= limits.max_body, "a length let through is within the limit", text);
    fuzz::require(*length == 0 || (head.bytes_in_flight + *length <= limits.max_in_flight &&
                                   head.client_bytes_in_flight + *length <= limits.max_per_client),
                  "a length let through fits in the room left", text);
  }
  return 0;
}
