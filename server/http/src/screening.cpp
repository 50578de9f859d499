#include "http/screening.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "core/ascii.h"

namespace server {

namespace {

using ascii::equals_ignoring_case;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Every value of header `name`, in arrival order.
std::vector<std::string_view> values_of(const RequestHead& head, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : head.headers) {
    if (equals_ignoring_case(key, name)) values.push_back(value);
  }
  return values;
}

std::optional<std::uint64_t> read_length(std::string_view text) {
  if (text.empty() || text.size() > 19 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t length = 0;
  std::from_chars(text.data(), text.data() + text.size(), length);
  return length;
}

bool is_known_method(std::string_view method) {
  for (std::string_view known : {"GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH", "DELETE"}) {
    if (method == known) return true;
  }
  return false;
}

}  // namespace

Response busy_answer(ErrorAnswer words) {
  Response answer = words(503, "SERVICE_UNAVAILABLE", "The service is busy; try again in a moment");
  answer.headers.emplace_back("Retry-After", "1");
  return answer;
}

std::string size_in_words(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = 1024 * kKiB;
  const auto words = [](std::size_t value, std::size_t unit, std::string_view name) {
    const std::size_t tenths = value % unit * 10 / unit;
    return std::to_string(value / unit) + (tenths != 0 ? "." + std::to_string(tenths) : "") + " " +
           std::string(name);
  };
  if (bytes >= kMiB) return words(bytes, kMiB, "MiB");
  if (bytes >= kKiB) return words(bytes, kKiB, "KiB");
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

Response too_large_answer(std::size_t max_body, ErrorAnswer words) {
  return words(413, "PAYLOAD_TOO_LARGE",
               "Request body is too large: this service takes at most " + size_in_words(max_body));
}

std::optional<std::uint64_t> declared_body_length(const RequestHead& head) {
  const auto lengths = values_of(head, "Content-Length");
  if (lengths.size() != 1) return std::nullopt;
  return read_length(lengths.front());
}

std::optional<Refusal> screen_request(const RequestHead& head, const ScreeningLimits& limits,
                                      ErrorAnswer words) {
  const auto refuse = [words](int status, std::string_view code, std::string message) {
    return Refusal{words(status, code, std::move(message))};
  };
  if (head.over_capacity) return Refusal{busy_answer(words)};
  // Where a body ends must be beyond doubt: a proxy in front that reads the
  // framing differently would take the rest of this body for a request of
  // its own.
  const auto lengths = values_of(head, "Content-Length");
  const auto encodings = values_of(head, "Transfer-Encoding");
  if (lengths.size() > 1) {
    return refuse(400, "BAD_REQUEST", "Malformed request: more than one Content-Length");
  }
  if (!lengths.empty() && !encodings.empty()) {
    return refuse(400, "BAD_REQUEST",
                  "Malformed request: both Content-Length and Transfer-Encoding");
  }
  if (!lengths.empty() && !read_length(lengths.front())) {
    return refuse(400, "BAD_REQUEST", "Malformed request: Content-Length is not a number");
  }
  // Exactly "chunked": the HTTP server reads a body as chunked only then,
  // and with trailing blanks would wait for a body it never frames.
  if (encodings.size() > 1 ||
      (!encodings.empty() && !equals_ignoring_case(encodings.front(), "chunked"))) {
    return refuse(400, "BAD_REQUEST", "Malformed request: unsupported Transfer-Encoding");
  }
  if (!is_known_method(head.method)) return refuse(400, "BAD_REQUEST", "Malformed request");
  // HTTP/1.1 names the host it asks exactly once; a proxy and this service
  // could route a request naming two differently.
  if (head.version == "HTTP/1.1" && values_of(head, "Host").size() != 1) {
    return refuse(400, "BAD_REQUEST", "Malformed request: exactly one Host is required");
  }
  // Bodies are JSON, sent as they are. Rejecting compressed bodies keeps a
  // small compressed upload from growing past the size limit in memory, and
  // rejecting other media types keeps form parsers out of the way.
  const auto content_encodings = values_of(head, "Content-Encoding");
  if (!content_encodings.empty()) {
    const std::string_view encoding = trimmed(content_encodings.back());
    if (!encoding.empty() && !equals_ignoring_case(encoding, "identity")) {
      return refuse(415, "UNSUPPORTED_MEDIA_TYPE", "Compressed request bodies are not accepted");
    }
  }
  const auto content_types = values_of(head, "Content-Type");
  if (!content_types.empty()) {
    const std::string_view type = content_types.back();
    if (!equals_ignoring_case(trimmed(type.substr(0, type.find(';'))), "application/json")) {
      return refuse(415, "UNSUPPORTED_MEDIA_TYPE", "Request bodies must be application/json");
    }
  }
  const std::uint64_t length = lengths.empty() ? 0 : *read_length(lengths.front());
  if (length > limits.max_body) return Refusal{too_large_answer(limits.max_body, words)};
  // A body is counted as its bytes arrive, within the total and the
  // client's share of it; one that could not fit now is refused before any
  // of it is read. Requests without a body never wait on this.
  const std::size_t total_room =
      limits.max_in_flight - std::min(head.bytes_in_flight, limits.max_in_flight);
  const std::size_t client_room =
      limits.max_per_client - std::min(head.client_bytes_in_flight, limits.max_per_client);
  const std::size_t room = std::min(total_room, client_room);
  if ((!encodings.empty() && room == 0) || length > room) return Refusal{busy_answer(words)};
  return std::nullopt;
}

Cut judge_slowness(Phase phase, std::chrono::nanoseconds in_phase, std::uint64_t body_received,
                   std::chrono::seconds timeout, std::size_t min_body_rate) {
  switch (phase) {
    case Phase::headers:
      return in_phase > timeout ? Cut::headers_late : Cut::none;
    case Phase::body: {
      const auto late = in_phase - timeout;
      if (late <= std::chrono::nanoseconds::zero()) return Cut::none;
      const double owed =
          std::chrono::duration<double>(late).count() * static_cast<double>(min_body_rate);
      return static_cast<double>(body_received) < owed ? Cut::body_slow : Cut::none;
    }
    case Phase::answering:
      break;
  }
  return Cut::none;
}

}  // namespace server
