// The service's checks on request records. The first input byte picks one of
// the four request records and what the rest is:
// - a body, read as the service reads it; a record that reads is checked;
// - the makings of a record whose fields sit near the checks' edges (sizes
//   at the limits, blank texts, Base64 of sizes around the expected ones,
//   values beside the offered ones), which is then checked.
// Every check must agree with a reference written here from the rules
// themselves: the same records pass, and a refusal names the first faulty
// field with the same message. Base64 sizes come from the full decoder, so
// the size-only pass the service uses is checked against it too.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/validation.h"
#include "core/base64.h"
#include "fuzz_check.h"
#include "models/models.h"

namespace {

using Problem = std::optional<std::string>;

// The limits the rules give, in bytes.
constexpr std::size_t kShortText = 320;
constexpr std::size_t kLongText = 10000;
constexpr std::size_t kNoteId = 256;
constexpr std::size_t kReportedNotes = 100;

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// Within `limit` bytes and free of U+0000, which no store keeps alike.
Problem too_long(std::string_view field, std::string_view text, std::size_t limit) {
  if (text.find('\0') != std::string_view::npos) {
    return std::string(field) + " cannot contain U+0000";
  }
  if (text.size() <= limit) return std::nullopt;
  return std::string(field) + " is longer than " + std::to_string(limit) + " bytes";
}

Problem required(std::string_view field, std::string_view text, std::size_t limit) {
  if (blank(text)) return std::string(field) + " cannot be empty";
  return too_long(field, text, limit);
}

// Strict Base64 of exactly `size` bytes, or at least `size` when `at_least`.
Problem sealed_field(std::string_view field, std::string_view text, std::size_t size,
                     bool at_least = false) {
  const auto bytes = base64::decode(text);
  if (!bytes) return std::string(field) + " is not valid Base64: " + bytes.error();
  if (at_least && bytes->size() < size) {
    return std::string(field) + " must encode at least " + std::to_string(size) + " bytes";
  }
  if (!at_least && bytes->size() != size) {
    return std::string(field) + " must encode " + std::to_string(size) + " bytes";
  }
  return std::nullopt;
}

Problem reference(const models::CreateNoteRequest& r) {
  if (auto p = sealed_field("encrypted_content", r.encrypted_content, 16, true)) return p;
  if (auto p = sealed_field("salt", r.salt, 16)) return p;
  if (auto p = sealed_field("nonce", r.nonce, 24)) return p;
  const auto days = r.expires_in_days.value_or(1);
  if (days != 1 && days != 3 && days != 7 && days != 30) {
    return "expires_in_days must be null, 1, 3, 7 or 30";
  }
  const auto views = r.max_views.value_or(1);
  if (views != 1 && views != 3 && views != 5) return "max_views must be null, 1, 3 or 5";
  return std::nullopt;
}

Problem reference(const models::DeleteNoteRequest&) {
  return std::nullopt;
}

Problem reference(const models::AbuseReportRequest& r) {
  if (r.note_ids.empty() || r.note_ids.size() > kReportedNotes) {
    return "note_ids must name between 1 and 100 notes";
  }
  for (const auto& id : r.note_ids) {
    if (id.empty()) return "note_ids cannot hold an empty ID";
    if (id.size() > kNoteId) return "note_ids holds an ID longer than 256 bytes";
    if (auto p = too_long("note_ids", id, kNoteId)) return p;
  }
  if (auto p = required("reason", r.reason, kShortText)) return p;
  if (r.description) {
    if (auto p = too_long("description", *r.description, kLongText)) return p;
  }
  if (r.reporter_email) {
    if (auto p = too_long("reporter_email", *r.reporter_email, kShortText)) return p;
  }
  return std::nullopt;
}

Problem reference(const models::ContactRequest& r) {
  if (auto p = required("name", r.name, kShortText)) return p;
  if (auto p = required("email", r.email, kShortText)) return p;
  if (auto p = required("subject", r.subject, kShortText)) return p;
  return required("message", r.message, kLongText);
}

template <class T>
void check_against_reference(const T& record) {
  const auto checked = server::check(record);
  const Problem found = checked ? Problem() : checked.error().message;
  const Problem expected = reference(record);
  fuzz::require(found.has_value() == expected.has_value(),
                found ? "a record the rules accept is refused" : "a record the rules refuse passes",
                found ? *found : *expected);
  if (found) fuzz::require(*found == *expected, "the refusal names the first fault", *found);
}

// A text near the edges of the checks: blank, around `limit` bytes long, or short and arbitrary.
std::string edge_text(FuzzedDataProvider& p, std::size_t limit) {
  switch (p.ConsumeIntegralInRange(0, 3)) {
    case 0: {
      std::string text(p.ConsumeIntegralInRange<std::size_t>(0, 4), ' ');
      for (char& c : text) c = p.PickValueInArray({' ', '\t', '\n', '\r', '\f', '\v', '\0'});
      return text;
    }
    case 1: {
      const std::size_t size = limit - 1 + p.ConsumeIntegralInRange<std::size_t>(0, 2);
      std::string text(size, p.PickValueInArray({'x', ' ', '\t'}));
      text[p.ConsumeIntegralInRange<std::size_t>(0, size - 1)] = p.ConsumeIntegral<char>();
      return text;
    }
    default:
      return p.ConsumeRandomLengthString(48);
  }
}

// Base64 of a size around `size` bytes, perhaps with one symbol changed or
// its padding cut, or an arbitrary short text.
std::string edge_base64(FuzzedDataProvider& p, std::size_t size) {
  if (p.ConsumeIntegralInRange(0, 7) == 0) return p.ConsumeRandomLengthString(40);
  const std::size_t length = size - 2 + p.ConsumeIntegralInRange<std::size_t>(0, 4);
  std::string bytes = p.ConsumeBytesAsString(length);
  bytes.resize(length);
  std::string text = base64::encode(bytes);
  switch (p.ConsumeIntegralInRange(0, 3)) {
    case 0:
      text[p.ConsumeIntegralInRange<std::size_t>(0, text.size() - 1)] = p.ConsumeIntegral<char>();
      break;
    case 1:
      while (text.ends_with('=')) text.pop_back();
      break;
    default:
      break;
  }
  return text;
}

// Absent, one of `offered`, or one beside it.
template <class T>
std::optional<T> value_near(FuzzedDataProvider& p, const std::vector<T>& offered) {
  if (p.ConsumeBool()) return std::nullopt;
  const T base = offered[p.ConsumeIntegralInRange<std::size_t>(0, offered.size() - 1)];
  return static_cast<T>(static_cast<std::int64_t>(base) + p.ConsumeIntegralInRange(-1, 1));
}

models::CreateNoteRequest edge_note(FuzzedDataProvider& p) {
  models::CreateNoteRequest r;
  r.encrypted_content = edge_base64(p, 16);
  r.salt = edge_base64(p, 16);
  r.nonce = edge_base64(p, 24);
  r.content_type = p.ConsumeBool() ? models::ContentType::markdown : models::ContentType::plaintext;
  r.expires_in_days = value_near<std::uint32_t>(p, {0, 1, 3, 7, 30, UINT32_MAX});
  r.max_views = value_near<std::int32_t>(p, {0, 1, 3, 5, INT32_MIN, INT32_MAX});
  return r;
}

models::AbuseReportRequest edge_report(FuzzedDataProvider& p) {
  models::AbuseReportRequest r;
  const std::size_t count = p.PickValueInArray<std::size_t>({0, 1, 2, 3, 99, 100, 101});
  for (std::size_t i = 0; i < count; ++i) {
    r.note_ids.push_back(p.ConsumeBool() ? std::string("id") : edge_text(p, kNoteId));
  }
  r.reason = edge_text(p, kShortText);
  if (p.ConsumeBool()) r.description = edge_text(p, kLongText);
  if (p.ConsumeBool()) r.reporter_email = edge_text(p, kShortText);
  return r;
}

models::ContactRequest edge_contact(FuzzedDataProvider& p) {
  models::ContactRequest r;
  // Mostly valid fields, so that the later ones are reached.
  auto field = [&](std::size_t limit) { return p.ConsumeBool() ? "text" : edge_text(p, limit); };
  r.name = field(kShortText);
  r.email = field(kShortText);
  r.subject = field(kShortText);
  r.message = field(kLongText);
  return r;
}

template <class T>
void read_and_check(std::string_view body) {
  if (const auto record = models::read<T>(body)) check_against_reference(*record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned pick = data[0] & 0x03;
  if (data[0] & 0x80) {
    FuzzedDataProvider p(data + 1, size - 1);
    switch (pick) {
      case 0:
        check_against_reference(edge_note(p));
        break;
      case 1:
        check_against_reference(models::DeleteNoteRequest{p.ConsumeRandomLengthString()});
        break;
      case 2:
        check_against_reference(edge_report(p));
        break;
      default:
        check_against_reference(edge_contact(p));
        break;
    }
    return 0;
  }
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (pick) {
    case 0:
      read_and_check<models::CreateNoteRequest>(body);
      break;
    case 1:
      read_and_check<models::DeleteNoteRequest>(body);
      break;
    case 2:
      read_and_check<models::AbuseReportRequest>(body);
      break;
    default:
      read_and_check<models::ContactRequest>(body);
      break;
  }
  return 0;
}
