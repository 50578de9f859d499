#include "models/models.h"

#include <nlohmann/json.hpp>

#include <bitset>
#include <charconv>
#include <limits>
#include <tuple>
#include <type_traits>

#include "core/huge_pages.h"
#include "json_reader.h"
#include "json_writer.h"

namespace models {
namespace {

// One field of a record: its JSON key and the member that holds it.
template <class Record, class Value>
struct Field {
  using Type = Value;
  std::string_view name;
  Value Record::*member;
};

template <class Record, class Value>
constexpr Field<Record, Value> field(std::string_view name, Value Record::*member) {
  return {name, member};
}

// The name of each record and its fields in wire order; both directions are
// driven by these tables. `positional` says whether an array of every field
// in that order reads as the record too: answers, which the client reads,
// may come in that form; requests, which the service reads, are objects only.
template <class Record>
struct Schema;

template <>
struct Schema<CreateNoteRequest> {
  static constexpr std::string_view name = "CreateNoteRequest";
  static constexpr bool positional = false;
  static constexpr auto fields =
      std::tuple{field("encrypted_content", &CreateNoteRequest::encrypted_content),
                 field("salt", &CreateNoteRequest::salt),
                 field("nonce", &CreateNoteRequest::nonce),
                 field("content_type", &CreateNoteRequest::content_type),
                 field("expires_in_days", &CreateNoteRequest::expires_in_days),
                 field("max_views", &CreateNoteRequest::max_views)};
};

template <>
struct Schema<DeleteNoteRequest> {
  static constexpr std::string_view name = "DeleteNoteRequest";
  static constexpr bool positional = false;
  static constexpr auto fields =
      std::tuple{field("deletion_token", &DeleteNoteRequest::deletion_token)};
};

template <>
struct Schema<AbuseReportRequest> {
  static constexpr std::string_view name = "AbuseReportRequest";
  static constexpr bool positional = false;
  static constexpr auto fields =
      std::tuple{field("note_ids", &AbuseReportRequest::note_ids),
                 field("reason", &AbuseReportRequest::reason),
                 field("description", &AbuseReportRequest::description),
                 field("reporter_email", &AbuseReportRequest::reporter_email)};
};

template <>
struct Schema<ContactRequest> {
  static constexpr std::string_view name = "ContactRequest";
  static constexpr bool positional = false;
  static constexpr auto fields = std::tuple{
      field("name", &ContactRequest::name), field("email", &ContactRequest::email),
      field("subject", &ContactRequest::subject), field("message", &ContactRequest::message)};
};

template <>
struct Schema<CreateNoteResponse> {
  static constexpr std::string_view name = "CreateNoteResponse";
  static constexpr bool positional = true;
  static constexpr auto fields =
      std::tuple{field("id", &CreateNoteResponse::id),
                 field("deletion_token", &CreateNoteResponse::deletion_token)};
};

template <>
struct Schema<NoteResponse> {
  static constexpr std::string_view name = "NoteResponse";
  static constexpr bool positional = true;
  static constexpr auto fields =
      std::tuple{field("id", &NoteResponse::id),
                 field("encrypted_content", &NoteResponse::encrypted_content),
                 field("salt", &NoteResponse::salt),
                 field("nonce", &NoteResponse::nonce),
                 field("content_type", &NoteResponse::content_type),
                 field("created_at", &NoteResponse::created_at),
                 field("expires_at", &NoteResponse::expires_at),
                 field("view_count", &NoteResponse::view_count),
                 field("max_views", &NoteResponse::max_views),
                 field("image_token", &NoteResponse::image_token),
                 field("image_token_expires", &NoteResponse::image_token_expires),
                 field("deletable", &NoteResponse::deletable)};
};

template <>
struct Schema<AbuseReportResponse> {
  static constexpr std::string_view name = "AbuseReportResponse";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{field("id", &AbuseReportResponse::id),
                                            field("message", &AbuseReportResponse::message)};
};

template <>
struct Schema<ContactResponse> {
  static constexpr std::string_view name = "ContactResponse";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{field("message", &ContactResponse::message)};
};

template <>
struct Schema<ApiError> {
  static constexpr std::string_view name = "ApiError";
  static constexpr bool positional = true;
  static constexpr auto fields =
      std::tuple{field("error", &ApiError::error), field("code", &ApiError::code)};
};

template <class Record>
constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(Schema<Record>::fields)>;

// Calls visit(field, index) for each field in wire order until one returns false.
template <class Record, class Visit>
bool for_each_field(Visit&& visit) {
  return std::apply(
      [&](const auto&... fields) {
        std::size_t index = 0;
        return (visit(fields, index++) && ...);
      },
      Schema<Record>::fields);
}

template <class Value>
constexpr bool kOptional = false;
template <class Value>
constexpr bool kOptional<std::optional<Value>> = true;

template <class Int>
concept Integer = std::is_integral_v<Int> && !std::is_same_v<Int, bool>;

// ---- Writing ----

// Appends `text` as a JSON string. Plain text is copied as it is; anything
// else takes nlohmann-json's escapes and its replacement of bytes that are
// not UTF-8, so that every record reads the same on both sides.
void append(std::string& out, const std::string& text) {
  if (json::plain_prefix(text) == text.size()) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += json::dump(nlohmann::ordered_json(text));
  }
}
void append(std::string& out, bool value) {
  out += value ? "true" : "false";
}
void append(std::string& out, Integer auto value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}
void append(std::string& out, ContentType value) {
  out += '"';
  out += to_string(value);
  out += '"';
}
void append(std::string& out, const std::vector<std::string>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    append(out, values[i]);
  }
  out += ']';
}
// An absent optional is written as null; its key is never left out.
template <class Value>
void append(std::string& out, const std::optional<Value>& value) {
  if (value) {
    append(out, *value);
  } else {
    out += "null";
  }
}

// Room for a field's value, so that a large text is copied only once.
std::size_t room(const std::string& text) {
  return text.size() + 2;
}
template <class Value>
std::size_t room(const Value&) {
  return 24;
}

template <class Record>
std::string write_record(const Record& record) {
  std::size_t size = 2;
  for_each_field<Record>([&](const auto& field, std::size_t) {
    size += field.name.size() + 4 + room(record.*field.member);
    return true;
  });
  std::string out;
  out.reserve(size);
  huge_pages::advise(out.data(), out.capacity());
  out += '{';
  for_each_field<Record>([&](const auto& field, std::size_t index) {
    if (index > 0) out += ',';
    out += '"';
    out += field.name;
    out += "\":";
    append(out, record.*field.member);
    return true;
  });
  out += '}';
  return out;
}

// ---- Reading ----

template <Integer Int>
constexpr json::IntegerType integer_type() {
  using Limits = std::numeric_limits<Int>;
  const std::string_view name = std::is_same_v<Int, std::int32_t>    ? "i32"
                                : std::is_same_v<Int, std::uint32_t> ? "u32"
                                                                     : "i64";
  static_assert(std::is_same_v<Int, std::int32_t> || std::is_same_v<Int, std::uint32_t> ||
                std::is_same_v<Int, std::int64_t>);
  return {name, static_cast<std::int64_t>(Limits::min()), static_cast<std::int64_t>(Limits::max())};
}

// Stores a converted value in `field`, or passes on why there is none.
template <class Field, class Taken>
json::Step store(Field& field, Result<Taken>&& taken) {
  if (!taken) return fail(std::move(taken.error()));
  field = static_cast<Field>(std::move(*taken));
  return {};
}

json::Step take(std::string& field, json::Value& value) {
  return store(field, json::take_string(value, "a string"));
}
json::Step take(bool& field, json::Value& value) {
  return store(field, json::take_bool(value, "a boolean"));
}
template <Integer Int>
json::Step take(Int& field, json::Value& value) {
  return store(field, json::take_integer(value, integer_type<Int>()));
}
json::Step take(ContentType& field, json::Value& value) {
  auto name = json::take_string(value, "variant identifier");
  if (!name) return fail(std::move(name.error()));
  const auto type = from_string(*name);
  if (!type) {
    return fail("unknown variant `" + json::printable(*name) +
                "`, expected `markdown` or `plaintext`");
  }
  field = *type;
  return {};
}

bool is_container(const json::Value& value) {
  return value.kind == json::Kind::object || value.kind == json::Kind::array;
}

// Fills one record from the events of a body in either of its forms: an
// object keyed by field name, or, where the record allows it, an array
// holding every field in wire order.
template <class Record>
class RecordReader final : public json::Handler {
 public:
  explicit RecordReader(Record& record) : record_(record) {}

  json::Step value(json::Value& value) override {
    if (skipping_ > 0) {
      if (is_container(value)) ++skipping_;
      return {};
    }
    if (list_ != nullptr) return store(list_->emplace_back(), json::take_string(value, "a string"));
    switch (form_) {
      case Form::none:
        if (value.kind == json::Kind::object) {
          form_ = Form::object;
        } else if (value.kind == json::Kind::array && Schema<Record>::positional) {
          form_ = Form::array;
        } else {
          return fail(json::invalid_type(value, "struct " + std::string(Schema<Record>::name)));
        }
        return {};
      case Form::array:
        field_ = length_++;
        break;
      case Form::object:
        break;
    }
    // Unknown keys, and surplus elements that are counted at the end, are
    // skipped whatever their value.
    if (field_ >= kCount) {
      if (is_container(value)) skipping_ = 1;
      return {};
    }
    json::Step taken;
    for_each_field<Record>([&](const auto& field, std::size_t index) {
      if (index == field_) taken = take_field(record_.*field.member, value);
      return index < field_;
    });
    return taken;
  }

  json::Step key(std::string& key) override {
    if (skipping_ > 0) return {};
    field_ = kCount;
    for_each_field<Record>([&](const auto& field, std::size_t index) {
      if (field.name == key) field_ = index;
      return field_ == kCount;
    });
    if (field_ < kCount) {
      if (seen_[field_]) return fail("duplicate field `" + key + "`");
      seen_.set(field_);
    }
    return {};
  }

  json::Step end() override {
    if (skipping_ > 0) {
      --skipping_;
      return {};
    }
    if (list_ != nullptr) {
      list_ = nullptr;
      return {};
    }
    if (form_ == Form::array) {
      if (length_ == kCount) return {};
      return fail("invalid length " + std::to_string(length_) + ", expected struct " +
                  std::string(Schema<Record>::name) + " with " + std::to_string(kCount) +
                  (kCount == 1 ? " element" : " elements"));
    }
    // The first required field not seen, in wire order, is the one reported.
    std::string_view missing;
    for_each_field<Record>([&](const auto& field, std::size_t index) {
      using Value = typename std::remove_cvref_t<decltype(field)>::Type;
      if (!seen_[index] && !kOptional<Value>) missing = field.name;
      return missing.empty();
    });
    if (!missing.empty()) return fail("missing field `" + std::string(missing) + "`");
    return {};
  }

 private:
  static constexpr std::size_t kCount = kFieldCount<Record>;
  enum class Form { none, object, array };

  // Missing and null both leave an optional field absent.
  template <class Member>
  json::Step take_field(Member& member, json::Value& value) {
    if constexpr (kOptional<Member>) {
      if (value.kind == json::Kind::null) {
        member.reset();
        return {};
      }
      return take_field(member.emplace(), value);
    } else if constexpr (std::is_same_v<Member, std::vector<std::string>>) {
      if (value.kind != json::Kind::array) {
        return fail(json::invalid_type(value, "a sequence"));
      }
      member.clear();
      list_ = &member;
      return {};
    } else {
      return take(member, value);
    }
  }

  Record& record_;
  Form form_ = Form::none;
  std::bitset<kCount> seen_;
  std::size_t field_ = kCount;                // field the next value fills; kCount: none
  std::size_t length_ = 0;                    // elements met so far in the array form
  std::size_t skipping_ = 0;                  // objects and arrays open inside a skipped value
  std::vector<std::string>* list_ = nullptr;  // list whose elements are being read
};

// Reads the body in one quick pass when it is plain, as bodies written by
// write() are, and with the full reader otherwise; both give the same record
// or the same message. With `owner` a large text may take over its memory.
template <class Record>
Result<Record> read_record(std::string_view body, std::string* owner) {
  {
    Record record{};
    RecordReader<Record> reader(record);
    if (auto read = json::read_plain(body, reader, owner)) {
      if (!*read) return fail(std::move(read->error()));
      return record;
    }
  }
  Record record{};
  RecordReader<Record> reader(record);
  auto read = json::read(body, reader);
  if (!read) return fail(std::move(read.error()));
  return record;
}

}  // namespace

std::string_view to_string(ContentType type) {
  return type == ContentType::markdown ? "markdown" : "plaintext";
}

std::optional<ContentType> from_string(std::string_view name) {
  for (const ContentType type : {ContentType::markdown, ContentType::plaintext}) {
    if (name == to_string(type)) return type;
  }
  return std::nullopt;
}

std::string write(const CreateNoteRequest& record) {
  return write_record(record);
}
std::string write(const DeleteNoteRequest& record) {
  return write_record(record);
}
std::string write(const AbuseReportRequest& record) {
  return write_record(record);
}
std::string write(const ContactRequest& record) {
  return write_record(record);
}
std::string write(const CreateNoteResponse& record) {
  return write_record(record);
}
std::string write(const NoteResponse& record) {
  return write_record(record);
}
std::string write(const AbuseReportResponse& record) {
  return write_record(record);
}
std::string write(const ContactResponse& record) {
  return write_record(record);
}
std::string write(const ApiError& record) {
  return write_record(record);
}

template <class T>
Result<T> read(std::string_view body) {
  return read_record<T>(body, nullptr);
}

template <class T>
Result<T> read_owned(std::string&& body) {
  return read_record<T>(body, &body);
}

template Result<CreateNoteRequest> read<CreateNoteRequest>(std::string_view);
template Result<DeleteNoteRequest> read<DeleteNoteRequest>(std::string_view);
template Result<AbuseReportRequest> read<AbuseReportRequest>(std::string_view);
template Result<ContactRequest> read<ContactRequest>(std::string_view);
template Result<CreateNoteResponse> read<CreateNoteResponse>(std::string_view);
template Result<NoteResponse> read<NoteResponse>(std::string_view);
template Result<AbuseReportResponse> read<AbuseReportResponse>(std::string_view);
template Result<ContactResponse> read<ContactResponse>(std::string_view);
template Result<ApiError> read<ApiError>(std::string_view);
template Result<CreateNoteRequest> read_owned<CreateNoteRequest>(std::string&&);
template Result<DeleteNoteRequest> read_owned<DeleteNoteRequest>(std::string&&);
template Result<AbuseReportRequest> read_owned<AbuseReportRequest>(std::string&&);
template Result<ContactRequest> read_owned<ContactRequest>(std::string&&);
template Result<CreateNoteResponse> read_owned<CreateNoteResponse>(std::string&&);
template Result<NoteResponse> read_owned<NoteResponse>(std::string&&);
template Result<AbuseReportResponse> read_owned<AbuseReportResponse>(std::string&&);
template Result<ContactResponse> read_owned<ContactResponse>(std::string&&);
template Result<ApiError> read_owned<ApiError>(std::string&&);

}  // namespace models
