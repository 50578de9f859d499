// The wire-record readers. The first input byte picks one of the nine records
// and what the rest is:
// - a body to read, checked against a reference reader built on the JSON
//   library's document parser from the record tables: both must accept the
//   same bodies and read the same fields;
// - the makings of a valid body (field values, object form or, for an answer,
//   array form, unknown keys, layout), which must read, and whose record must
//   equal the values.
// Every record read must be written and read back to an equal record.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"
#include "fuzz_check.h"
#include "json_reader.h"
#include "models/models.h"

namespace {

using Json = nlohmann::ordered_json;

enum class Kind { text, content_type, i32, u32, i64, boolean, text_list };

struct FieldShape {
  std::string_view name;
  Kind kind;
  bool optional = false;
};

using RecordShape = std::vector<FieldShape>;

constexpr bool kOptional = true;

// The records' fields in wire order, with their types and presence.
const RecordShape kCreateNoteRequest = {{"encrypted_content", Kind::text},
                                        {"salt", Kind::text},
                                        {"nonce", Kind::text},
                                        {"content_type", Kind::content_type},
                                        {"expires_in_days", Kind::u32, kOptional},
                                        {"max_views", Kind::i32, kOptional}};
const RecordShape kDeleteNoteRequest = {{"deletion_token", Kind::text}};
const RecordShape kAbuseReportRequest = {{"note_ids", Kind::text_list},
                                         {"reason", Kind::text},
                                         {"description", Kind::text, kOptional},
                                         {"reporter_email", Kind::text, kOptional}};
const RecordShape kContactRequest = {
    {"name", Kind::text}, {"email", Kind::text}, {"subject", Kind::text}, {"message", Kind::text}};
const RecordShape kCreateNoteResponse = {{"id", Kind::text},
                                         {"deletion_token", Kind::text, kOptional}};
const RecordShape kNoteResponse = {{"id", Kind::text},
                                   {"encrypted_content", Kind::text},
                                   {"salt", Kind::text},
                                   {"nonce", Kind::text},
                                   {"content_type", Kind::content_type},
                                   {"created_at", Kind::i64},
                                   {"expires_at", Kind::i64, kOptional},
                                   {"view_count", Kind::i32},
                                   {"max_views", Kind::i32, kOptional},
                                   {"image_token", Kind::text},
                                   {"image_token_expires", Kind::i64},
                                   {"deletable", Kind::boolean}};
const RecordShape kAbuseReportResponse = {{"id", Kind::text}, {"message", Kind::text}};
const RecordShape kContactResponse = {{"message", Kind::text}};
const RecordShape kApiError = {{"error", Kind::text}, {"code", Kind::text}};

constexpr std::size_t kMaxDepth = 128;

bool fits(const Json& value, std::int64_t min, std::int64_t max) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    const auto number = value.get<std::int64_t>();
    return number >= min && number <= max;
  }
  if (value.is_number_unsigned()) {
    return max >= 0 && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(max);
  }
  return false;
}

// Whether `value` has the field's declared type (null aside).
bool has_type(const Json& value, Kind kind) {
  switch (kind) {
    case Kind::text:
      return value.is_string();
    case Kind::content_type:
      return value == "markdown" || value == "plaintext";
    case Kind::i32:
      return fits(value, std::numeric_limits<std::int32_t>::min(),
                  std::numeric_limits<std::int32_t>::max());
    case Kind::u32:
      return fits(value, 0, std::numeric_limits<std::uint32_t>::max());
    case Kind::i64:
      return fits(value, std::numeric_limits<std::int64_t>::min(),
                  std::numeric_limits<std::int64_t>::max());
    case Kind::boolean:
      return value.is_boolean();
    case Kind::text_list:
      if (!value.is_array()) return false;
      for (const Json& element : value) {
        if (!element.is_string()) return false;
      }
      return true;
  }
  return false;
}

bool acceptable(const Json& value, const FieldShape& field) {
  return (field.optional && value.is_null()) || has_type(value, field.kind);
}

// The record `body` holds as an object of every field in wire order (absent
// optional fields as null), or nothing when the body is not a valid record.
// Only a `positional` record reads from an array of its fields too.
std::optional<Json> reference_read(const RecordShape& shape, bool positional,
                                   std::string_view body) {
  // The library skips a byte order mark and stops at a NUL byte; a body
  // holds neither.
  if (body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  bool duplicate = false;
  bool too_deep = false;
  std::set<std::string> keys;
  const Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    using Event = Json::parse_event_t;
    if ((event == Event::object_start || event == Event::array_start) &&
        static_cast<std::size_t>(depth) >= kMaxDepth) {
      too_deep = true;
    }
    if (event == Event::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!keys.insert(key).second) {
        for (const FieldShape& field : shape) duplicate = duplicate || field.name == key;
      }
    }
    return true;
  };
  const Json value = Json::parse(body.begin(), body.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate || too_deep) return std::nullopt;

  Json record = Json::object();
  if (value.is_array() && positional) {
    if (value.size() != shape.size()) return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (!acceptable(value[i], shape[i])) return std::nullopt;
      record[std::string(shape[i].name)] = value[i];
    }
    return record;
  }
  if (!value.is_object()) return std::nullopt;
  for (const FieldShape& field : shape) {
    const std::string name(field.name);
    const auto found = value.find(name);
    if (found == value.end()) {
      if (!field.optional) return std::nullopt;
      record[name] = nullptr;
    } else if (!acceptable(*found, field)) {
      return std::nullopt;
    } else {
      record[name] = *found;
    }
  }
  return record;
}

// A read error states what went wrong, then " at line L column C" with a
// line of the body and a column no further than that line's end.
void check_position(std::string_view body, const std::string& error) {
  unsigned line = 0;
  unsigned column = 0;
  int used = 0;
  const std::size_t at = error.rfind(" at line ");
  const bool stated =
      at != std::string::npos && at > 0 &&
      std::sscanf(error.c_str() + at, " at line %u column %u%n", &line, &column, &used) == 2 &&
      at + static_cast<std::size_t>(used) == error.size();
  fuzz::require(stated, "a read error states what and where", error);
  std::size_t start = 0;
  for (unsigned i = 1; i < line && start != std::string_view::npos; ++i) {
    start = body.find('\n', start);
    if (start != std::string_view::npos) ++start;
  }
  fuzz::require(line >= 1 && start != std::string_view::npos, "the line is in the body", error);
  const std::size_t length = body.substr(start).find('\n');
  fuzz::require(column <= std::min(length, body.size() - start), "the column is in the line",
                error);
}

// Reads `body` as T. A record read must come back equal from its own written
// form, and is given as that form parsed.
template <class T>
std::optional<Json> read_and_write(std::string_view body) {
  const auto record = models::read<T>(body);
  if (!record) {
    check_position(body, record.error().message);
    return std::nullopt;
  }
  const std::string written = models::write(*record);
  const auto again = models::read<T>(written);
  fuzz::require(again && *again == *record, "a record written and read back is equal", written);
  return Json::parse(written);
}

struct Target {
  const RecordShape* shape;
  std::optional<Json> (*read)(std::string_view body);
  bool positional;  // answers only: requests are objects
};

const std::array<Target, 9> kTargets = {{
    {&kCreateNoteRequest, read_and_write<models::CreateNoteRequest>, false},
    {&kDeleteNoteRequest, read_and_write<models::DeleteNoteRequest>, false},
    {&kAbuseReportRequest, read_and_write<models::AbuseReportRequest>, false},
    {&kContactRequest, read_and_write<models::ContactRequest>, false},
    {&kCreateNoteResponse, read_and_write<models::CreateNoteResponse>, true},
    {&kNoteResponse, read_and_write<models::NoteResponse>, true},
    {&kAbuseReportResponse, read_and_write<models::AbuseReportResponse>, true},
    {&kContactResponse, read_and_write<models::ContactResponse>, true},
    {&kApiError, read_and_write<models::ApiError>, true},
}};

// A string from the provider with every ill-formed sequence dropped.
std::string consume_text(FuzzedDataProvider& provider) {
  std::string text = provider.ConsumeRandomLengthString(48);
  while (const auto fault = utf8::find_error(text)) {
    text.erase(fault->valid_up_to, fault->error_len.value_or(text.size()));
  }
  return text;
}

std::int64_t consume_in(FuzzedDataProvider& provider, std::int64_t min, std::int64_t max) {
  // Mostly the edges of the range and small values, where faults hide.
  switch (provider.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return min;
    case 1:
      return max;
    case 2:
      return std::clamp<std::int64_t>(provider.ConsumeIntegralInRange(-2, 2), min, max);
    default:
      return provider.ConsumeIntegralInRange(min, max);
  }
}

Json consume_value(FuzzedDataProvider& provider, const FieldShape& field) {
  if (field.optional && provider.ConsumeBool()) return nullptr;
  switch (field.kind) {
    case Kind::text:
      return consume_text(provider);
    case Kind::content_type:
      return provider.ConsumeBool() ? "markdown" : "plaintext";
    case Kind::i32:
      return consume_in(provider, std::numeric_limits<std::int32_t>::min(),
                        std::numeric_limits<std::int32_t>::max());
    case Kind::u32:
      return consume_in(provider, 0, std::numeric_limits<std::uint32_t>::max());
    case Kind::i64:
      return consume_in(provider, std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::int64_t>::max());
    case Kind::boolean:
      return provider.ConsumeBool();
    case Kind::text_list: {
      Json list = Json::array();
      const int count = provider.ConsumeIntegralInRange(0, 4);
      for (int i = 0; i < count; ++i) list.push_back(consume_text(provider));
      return list;
    }
  }
  return nullptr;
}

// A valid body made from the provider's values: the record itself as a
// document, and the body text that holds it.
void check_generated(const Target& target, FuzzedDataProvider& provider) {
  Json record = Json::object();
  for (const FieldShape& field : *target.shape) {
    record[std::string(field.name)] = consume_value(provider, field);
  }
  Json document;
  if (provider.ConsumeBool() && target.positional) {
    document = Json::array();
    for (const auto& [name, value] : record.items()) document.push_back(value);
  } else {
    // Fields in any order, optional ones left out when absent, unknown keys between.
    std::vector<std::string> names;
    for (const auto& [name, value] : record.items()) names.push_back(name);
    document = Json::object();
    while (!names.empty()) {
      const std::size_t pick = provider.ConsumeIntegralInRange<std::size_t>(0, names.size() - 1);
      const std::string name = names[pick];
      names.erase(names.begin() + static_cast<std::ptrdiff_t>(pick));
      if (provider.ConsumeBool()) document["x-" + consume_text(provider)] = record;
      if (!record[name].is_null() || provider.ConsumeBool()) document[name] = record[name];
    }
  }
  const int indent = provider.ConsumeIntegralInRange(-1, 2);
  const std::string body = document.dump(indent);
  const auto read = target.read(body);
  fuzz::require(read.has_value(), "a valid body reads", body);
  fuzz::require(*read == record, "the record holds the body's values", body);
}

// Logs every event and refuses the event numbered `refuse`.
class Recorder final : public models::json::Handler {
 public:
  explicit Recorder(std::size_t refuse) : refuse_(refuse) {}
  models::json::Step value(models::json::Value& value) override {
    std::string seen = "value " + std::to_string(static_cast<int>(value.kind));
    if (value.text != nullptr) seen += " " + *value.text;
    seen += " " + std::string(value.number) + (value.boolean ? " true" : " false");
    return note(seen);
  }
  models::json::Step key(std::string& key) override { return note("key " + key); }
  models::json::Step end() override { return note("end"); }

  std::string log;

 private:
  models::json::Step note(const std::string& event) {
    log += event + "\n";
    if (count_++ == refuse_) return fail("refused");
    return {};
  }
  std::size_t refuse_;
  std::size_t count_ = 0;
};

// The quick pass either leaves a body to the full reader untouched, or meets
// the same events and gives the same result, the same message included.
void check_plain_pass(std::string_view body, std::size_t refuse) {
  Recorder plain(refuse);
  std::string owner(body);
  const auto quick = models::json::read_plain(owner, plain, &owner);
  if (!quick) {
    fuzz::require(plain.log.empty(), "the quick pass leaves a body untouched", body);
    return;
  }
  Recorder full(refuse);
  const auto expected = models::json::read(body, full);
  fuzz::require(plain.log == full.log, "the quick pass meets the full reader's events", body);
  fuzz::require(*quick == expected, "the quick pass reads as the full reader", body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Target& target = kTargets[(data[0] & 0x7F) % kTargets.size()];
  if (data[0] & 0x80) {
    FuzzedDataProvider provider(data + 1, size - 1);
    check_generated(target, provider);
    return 0;
  }
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  check_plain_pass(body, size % 24);
  const auto read = target.read(body);
  const auto expected = reference_read(*target.shape, target.positional, body);
  fuzz::require(read.has_value() == expected.has_value(),
                read ? "the body reads, but not by the reference"
                     : "the body does not read, but does by the reference",
                body);
  if (read) fuzz::require(*read == *expected, "the fields read match the reference", body);
  return 0;
}
