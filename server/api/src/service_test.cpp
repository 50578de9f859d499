/*
 * Exercises the note service end to end: each test sends whole requests through the service's
 * asynchronous handler and checks the status, body and error code that come back. Requests run
 * against a real SQLite store, in memory unless a test opens a file on disk, while a hand-moved
 * clock makes times exact. The fixture owns clock, random source, store and service. Tests that
 * need scripted random bytes or operator limits build a second service on the same store, so a
 * note made through one can be read through the other.
 */
#include "api/service.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <deque>
#include <fstream>
#include <iterator>

#include "handler_call.h"
#include "store/shared_texts.h"
#include "store/sqlite_note_store.h"
#include "support/temp_dir.h"

namespace server {
namespace {

using handler_calls::OwnedRequest;
using test_support::TempDir;

// A fixed start lets tests state exact timestamps: a three-day note made at once expires at
// 1,700,000,000 + 3 * 86,400 = 1,700,259,200.
constexpr std::int64_t kStart = 1'700'000'000;
constexpr std::int64_t kDay = 86400;

// Time moves only through advance(). Tests move the fixture's clock after the service was built
// and expect the service to see the new time.
class ManualClock final : public Clock {
 public:
  std::int64_t now() const override { return now_; }
  void advance(std::int64_t seconds) { now_ += seconds; }

 private:
  std::int64_t now_ = kStart;
};

// Fills each request for random bytes with the next scripted byte value.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::deque<unsigned char> values) : values_(std::move(values)) {}
  void fill(std::span<unsigned char> out) override {
    // One value is used up per call, however many bytes are asked for, so a script lists draws and
    // not bytes. Once the script is spent, every further draw is zeros, which makes an empty
    // script a source that repeats itself forever.
    const unsigned char value = values_.empty() ? 0 : values_.front();
    if (!values_.empty()) values_.pop_front();
    for (auto& byte : out) byte = value;
  }

 private:
  std::deque<unsigned char> values_;
};

// Both arguments are pasted in as raw JSON, not quoted or checked. That lets one helper make valid
// bodies ("3", "null") and broken ones: "\"7\"" puts a string where a number belongs, and "1.0" a
// fraction. The texts for content, salt and nonce are 32, 24 and 32 characters long, figures the
// storage cap test relies on.
std::string note_body(std::string_view expiry = "null", std::string_view views = "null") {
  return R"({"encrypted_content":"c2VhbGVkIGNvbnRlbnQgb2YgYSBub3Rl","salt":"AAECAwQFBgcICQoLDA0ODw==",)"
         R"("nonce":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX","content_type":"plaintext",)"
         R"("expires_in_days":)" +
         std::string(expiry) + R"(,"max_views":)" + std::string(views) + "}";
}

// Writes a well-formed body for any token. Malformed delete bodies are spelled out by hand in the
// tests that need them.
std::string delete_body(std::string_view token) {
  return models::write(models::DeleteNoteRequest{std::string(token)});
}

// The answer `service` gives to `request`, whichever thread gives it.
Response answer(Service& service, OwnedRequest request, const handler_calls::Room& room = {}) {
  // The service hands its answer to a responder and returns nothing, so the call is wrapped as a
  // handler and answer_to turns the outcome back into a plain return value.
  const Handler handler = [&service](const Request& r, Responder responder) {
    service.handle(r, std::move(responder));
  };
  return handler_calls::answer_to(handler, std::move(request), room);
}

// GoogleTest builds a new fixture for each test, so notes, clock time and service never carry over
// from one test to the next.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { open(":memory:"); }

  // Tests call this again to move from the in-memory database to one on disk. The service is built
  // on *store, so replacing the store means building a new service too. The function returns void
  // because ASSERT_TRUE needs that; a failed ASSERT leaves this function only, not the test that
  // called it.
  void open(const std::string& path) {
    auto opened = open_sqlite_note_store(path);
    ASSERT_TRUE(opened) << opened.error().message;
    store = std::move(*opened);
    service = std::make_unique<Service>(*store, clock, random);
  }

  // Hands the body over as the HTTP layer does, for the service to take.
  Response call(std::string_view method, std::string_view path, std::string_view body = "") {
    // No client address is given here. Tests that depend on where a request comes from call
    // answer() and fill in the fourth field themselves.
    return answer(*service, {std::string(method), std::string(path), std::string(body)});
  }

  // Makes a note and returns its ID and deletion token. It returns a value, so it can use only
  // EXPECT checks: a failed create is recorded, and the caller goes on with an empty response.
  models::CreateNoteResponse create(std::string_view body = note_body()) {
    Response answer = call("POST", "/api/v1/notes", body);
    EXPECT_EQ(answer.status, 201) << answer.body;
    auto created = models::read<models::CreateNoteResponse>(answer.body);
    EXPECT_TRUE(created) << answer.body;
    return created.value_or(models::CreateNoteResponse{});
  }

  static std::string note_path(std::string_view id) { return "/api/v1/notes/" + std::string(id); }

  // Members are destroyed in reverse order of declaration, so the service goes before the store,
  // random source and clock it was built on. Keep the service last.
  ManualClock clock;
  SystemRandom random;
  std::unique_ptr<NoteStore> store;
  std::unique_ptr<Service> service;
};

// The ApiError code of a failure answer, or why the body is not an ApiError.
std::string error_code(const Response& answer) {
  // A body that does not parse yields a text no real code equals, so the comparison fails and
  // prints the body itself.
  auto error = models::read<models::ApiError>(answer.body);
  return error ? error->code : "not an ApiError: " + answer.body;
}

// The token's 43 characters are the length of 32 bytes in base64 without padding: 256 bits at 6
// per character, rounded up.
TEST_F(ServiceTest, CreatedNoteIsServedWithAllTwelveFields) {
  const auto created = create(note_body("3", "5"));
  EXPECT_TRUE(looks_like_id(created.id)) << created.id;
  ASSERT_TRUE(created.deletion_token);
  EXPECT_EQ(created.deletion_token->size(), 43u);

  // Moving the clock between create and view shows that created_at and expires_at count from the
  // creation, not from the time of reading.
  clock.advance(10);
  Response answer = call("GET", note_path(created.id));
  ASSERT_EQ(answer.status, 200) << answer.body;
  // A note's answer can lie in body_pieces instead of body, so it is read through whole_body.
  // Error and create answers are read from body directly.
  auto note = models::read<models::NoteResponse>(whole_body(answer));
  ASSERT_TRUE(note) << note.error().message;
  // The view being answered is already counted, which is why the first read shows view_count 1.
  // Comparing the whole struct makes a wrong value in any field fail the test.
  EXPECT_EQ(*note, (models::NoteResponse{
                       .id = created.id,
                       .encrypted_content = "c2VhbGVkIGNvbnRlbnQgb2YgYSBub3Rl",
                       .salt = "AAECAwQFBgcICQoLDA0ODw==",
                       .nonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX",
                       .content_type = models::ContentType::plaintext,
                       .created_at = kStart,
                       .expires_at = kStart + 3 * kDay,
                       .view_count = 1,
                       .max_views = 5,
                       .image_token = "",
                       .image_token_expires = 0,
                       .deletable = true,
                   }));
}

TEST_F(ServiceTest, NoteWithoutExpiryOrLimitHasNullsForBoth) {
  const auto created = create(note_body("null", "null"));
  Response answer = call("GET", note_path(created.id));
  ASSERT_EQ(answer.status, 200);
  const std::string body = whole_body(answer);
  // The raw text is searched because the keys themselves must be there, holding null. Parsed
  // values might not tell a null from a missing key.
  EXPECT_NE(body.find(R"("expires_at":null)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("max_views":null)"), std::string::npos) << body;
}

// A used-up note answers 410, unlike a deleted or unknown one, which answers 404.
TEST_F(ServiceTest, ViewLimitOfOneLetsExactlyOneViewThrough) {
  const auto created = create(note_body("null", "1"));
  EXPECT_EQ(call("GET", note_path(created.id)).status, 200);
  Response second = call("GET", note_path(created.id));
  EXPECT_EQ(second.status, 410);
  EXPECT_EQ(error_code(second), "NOTE_GONE");
  EXPECT_EQ(models::read<models::ApiError>(second.body)->error,
            "Note has expired or reached view limit");
}

TEST_F(ServiceTest, NoteExpiresAfterItsDays) {
  const auto created = create(note_body("1"));
  // The limit is exact to the second: at 86,399 seconds the note is still served, and at 86,400,
  // the moment equal to expires_at, it is gone.
  clock.advance(kDay - 1);
  EXPECT_EQ(call("GET", note_path(created.id)).status, 200);
  clock.advance(1);
  EXPECT_EQ(call("GET", note_path(created.id)).status, 410);
}

TEST_F(ServiceTest, DeleteAnswersByToken) {
  const auto created = create();
  Response wrong = call("DELETE", note_path(created.id), delete_body("not-the-token"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(error_code(wrong), "INVALID_TOKEN");
  // A refused delete must leave the note in place, so it is read again before the right token is
  // tried.
  EXPECT_EQ(call("GET", note_path(created.id)).status, 200);

  Response right = call("DELETE", note_path(created.id), delete_body(*created.deletion_token));
  EXPECT_EQ(right.status, 204);
  EXPECT_EQ(right.body, "");
  // Deletion leaves no trace in the answers: the note is 404 and not 410, and repeating the delete
  // with the right token is also 404, not 204.
  EXPECT_EQ(call("GET", note_path(created.id)).status, 404);
  EXPECT_EQ(call("DELETE", note_path(created.id), delete_body(*created.deletion_token)).status,
            404);
}

TEST_F(ServiceTest, ReportAndContactAreAnsweredWithTheirRecords) {
  // The reported IDs belong to no note in the store, yet the report is taken. A report answers 201
  // and a contact message 200.
  Response report = call("POST", "/api/v1/reports",
                         R"({"note_ids":["abc","def"],"reason":"spam",)"
                         R"("description":"Password: x","reporter_email":null})");
  EXPECT_EQ(report.status, 201);
  auto report_answer = models::read<models::AbuseReportResponse>(report.body);
  ASSERT_TRUE(report_answer) << report.body;
  EXPECT_TRUE(looks_like_id(report_answer->id));
  EXPECT_FALSE(report_answer->message.empty());

  Response contact = call("POST", "/api/v1/contact",
                          R"({"name":"Ann","email":"ann@example.org","subject":"Hi",)"
                          R"("message":"Hello"})");
  EXPECT_EQ(contact.status, 200);
  auto contact_answer = models::read<models::ContactResponse>(contact.body);
  ASSERT_TRUE(contact_answer) << contact.body;
  EXPECT_FALSE(contact_answer->message.empty());
}

// The table separates two kinds of 400. INVALID_REQUEST means the body could not be read as the
// expected object: bad JSON, a wrong type, a missing field, an unknown content type.
// VALIDATION_ERROR means it was read but a value breaks a rule: an expiry of 2 days, a salt of 20
// characters instead of 24, an empty list of notes, a blank name.
TEST_F(ServiceTest, BadRequestsGetApiErrors) {
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    const char* code;
  };
  // Order of checks shows in the delete rows: with an unknown ID, a bad body is still 400, and
  // only a readable one gets as far as 404. Paths below /api/v1/notes/ that hold no usable ID
  // answer NOTE_NOT_FOUND, while unknown routes answer NOT_FOUND. HEAD is refused with 405 and not
  // treated as a GET.
  const Case cases[] = {
      {"POST", "/api/v1/notes", "", 400, "INVALID_REQUEST"},
      {"POST", "/api/v1/notes", "{\"encrypted_content\":", 400, "INVALID_REQUEST"},
      {"POST", "/api/v1/notes", "[1,2,3]", 400, "INVALID_REQUEST"},
      // Every field of a valid note, in order, but not as an object.
      {"POST", "/api/v1/notes",
       R"(["c2VhbGVkIGNvbnRlbnQgb2YgYSBub3Rl","AAECAwQFBgcICQoLDA0ODw==",)"
       R"("AAECAwQFBgcICQoLDA0ODxAREhMUFRYX","plaintext",7,null])",
       400, "INVALID_REQUEST"},
      {"POST", "/api/v1/notes", "\"a note\"", 400, "INVALID_REQUEST"},
      {"POST", "/api/v1/notes", note_body("\"7\""), 400, "INVALID_REQUEST"},
      {"POST", "/api/v1/notes", note_body("-1"), 400, "INVALID_REQUEST"},
      {"POST", "/api/v1/notes", note_body("7", "1.0"), 400, "INVALID_REQUEST"},
      {"POST", "/api/v1/notes", note_body("2"), 400, "VALIDATION_ERROR"},
      {"POST", "/api/v1/notes", note_body("7", "2"), 400, "VALIDATION_ERROR"},
      {"POST", "/api/v1/notes",
       R"({"encrypted_content":"x","salt":"y","nonce":"z","content_type":"Markdown"})", 400,
       "INVALID_REQUEST"},
      {"POST", "/api/v1/notes",
       R"({"encrypted_content":"c2VhbGVkIGNvbnRlbnQgb2YgYSBub3Rl","salt":"AAECAwQFBgcICQoLDA0O",)"
       R"("nonce":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX","content_type":"markdown"})",
       400, "VALIDATION_ERROR"},
      {"POST", "/api/v1/reports", R"({"note_ids":[],"reason":"spam"})", 400, "VALIDATION_ERROR"},
      {"POST", "/api/v1/reports", R"({"note_ids":"abc","reason":"spam"})", 400, "INVALID_REQUEST"},
      {"POST", "/api/v1/contact", R"({"name":" ","email":"a","subject":"b","message":"c"})", 400,
       "VALIDATION_ERROR"},
      {"POST", "/api/v1/contact", R"({"name":"a","email":"a","subject":"b"})", 400,
       "INVALID_REQUEST"},
      {"DELETE", "/api/v1/notes/AAAAAAAAAAAAAAAAAAAAAA", "", 400, "INVALID_REQUEST"},
      {"DELETE", "/api/v1/notes/AAAAAAAAAAAAAAAAAAAAAA", R"({"deletion_token":7})", 400,
       "INVALID_REQUEST"},
      {"DELETE", "/api/v1/notes/AAAAAAAAAAAAAAAAAAAAAA", delete_body("t"), 404, "NOTE_NOT_FOUND"},
      {"GET", "/api/v1/notes/AAAAAAAAAAAAAAAAAAAAAA", "", 404, "NOTE_NOT_FOUND"},
      {"GET", "/api/v1/notes/", "", 404, "NOTE_NOT_FOUND"},
      {"GET", "/api/v1/notes/abc/def", "", 404, "NOTE_NOT_FOUND"},
      {"GET", "/api/v1/notes/../../etc/passwd", "", 404, "NOTE_NOT_FOUND"},
      {"GET", "/", "", 404, "NOT_FOUND"},
      {"GET", "/api/v1/note", "", 404, "NOT_FOUND"},
      {"GET", "/api/v1/notes", "", 405, "METHOD_NOT_ALLOWED"},
      {"HEAD", "/api/v1/notes/AAAAAAAAAAAAAAAAAAAAAA", "", 405, "METHOD_NOT_ALLOWED"},
      {"HEAD", "/api/v1/notes", "", 405, "METHOD_NOT_ALLOWED"},
      {"HEAD", "/api/v1/reports", "", 405, "METHOD_NOT_ALLOWED"},
      {"HEAD", "/api/v1/contact", "", 405, "METHOD_NOT_ALLOWED"},
      {"PUT", "/api/v1/reports", "{}", 405, "METHOD_NOT_ALLOWED"},
      {"GET", "/api/v1/contact", "", 405, "METHOD_NOT_ALLOWED"},
  };
  for (const auto& c : cases) {
    Response answer = call(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(error_code(answer), c.code) << c.method << " " << c.path << " " << c.body;
  }
}

TEST_F(ServiceTest, ValidationAnswerSaysWhatIsWrong) {
  // Two days is a readable whole number but not one of the offered choices, so the message has to
  // list them.
  Response answer = call("POST", "/api/v1/notes", note_body("2"));
  auto error = models::read<models::ApiError>(answer.body);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->error, "expires_in_days must be null, 1, 3, 7 or 30");
}

// The operator's limits on new notes: the most views a note may allow (and
// that it must allow a limited number), and who may create at all.
TEST_F(ServiceTest, OperatorLimitsRefuseNotesBeforeStoringThem) {
  struct Case {
    ServiceLimits limits;
    std::string client;
    std::string body;
    int status;
    std::string error;  // the ApiError's message; empty for a created note
  };
  const auto range = [](const char* text) { return *parse_address_range(text); };
  const ServiceLimits three_views{.max_views = 3};
  const ServiceLimits one_view{.max_views = 1};
  const ServiceLimits local_only{.create_from = {range("10.0.0.0/8"), range("2001:db8::/32")}};
  const std::string forbidden = "This service takes new notes only from its own network";
  // An empty client address is refused once networks are set, since it lies in none of them, but
  // accepted under default limits, where creating is open to all. The one-view rows also pin the
  // singular "view" in the message.
  const Case cases[] = {
      {three_views, "192.0.2.1", note_body("7", "null"), 400,
       "This service keeps notes for at most 3 views"},
      {three_views, "192.0.2.1", note_body("7", "5"), 400,
       "This service keeps notes for at most 3 views"},
      {three_views, "192.0.2.1", note_body("7", "3"), 201, ""},
      {three_views, "192.0.2.1", note_body("7", "1"), 201, ""},
      {one_view, "192.0.2.1", note_body("7", "3"), 400,
       "This service keeps notes for at most 1 view"},
      {one_view, "192.0.2.1", note_body("7", "1"), 201, ""},
      {local_only, "10.20.30.40", note_body(), 201, ""},
      {local_only, "2001:db8::7", note_body(), 201, ""},
      {local_only, "::ffff:10.0.0.1", note_body(), 201, ""},
      {local_only, "192.0.2.1", note_body(), 403, forbidden},
      {local_only, "11.0.0.1", note_body(), 403, forbidden},
      {local_only, "2001:db9::7", note_body(), 403, forbidden},
      {local_only, "", note_body(), 403, forbidden},
      // Refused before the body is read: what it holds does not matter.
      {local_only, "192.0.2.1", "not json", 403, forbidden},
      {ServiceLimits{}, "", note_body(), 201, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client + " " + c.body);
    // Limits belong to a service and not to the store, so each case gets its own service over the
    // shared store.
    Service limited(*store, clock, random, c.limits);
    const Response answered = answer(limited, {"POST", "/api/v1/notes", c.body, c.client});
    EXPECT_EQ(answered.status, c.status) << answered.body;
    if (c.error.empty()) continue;
    auto error = models::read<models::ApiError>(answered.body);
    ASSERT_TRUE(error) << answered.body;
    EXPECT_EQ(error->error, c.error);
    // Among the refusals in this table, 403 is a matter of who asks and 400 of what is asked, so
    // the expected code follows from the status.
    EXPECT_EQ(error->code, c.status == 403 ? "CREATE_FORBIDDEN" : "VALIDATION_ERROR");
  }
}

// Only creating is closed to other networks: a note made inside is viewed,
// reported and deleted from anywhere.
TEST_F(ServiceTest, ClientsOutsideTheCreateNetworksStillViewReportAndDelete) {
  // Replaces the fixture's service but keeps its store, clock and random source.
  service = std::make_unique<Service>(
      *store, clock, random, ServiceLimits{.create_from = {*parse_address_range("10.0.0.0/8")}});
  const Response made = answer(*service, {"POST", "/api/v1/notes", note_body(), "10.0.0.9"});
  ASSERT_EQ(made.status, 201) << made.body;
  const auto created = *models::read<models::CreateNoteResponse>(made.body);
  const std::string outside = "192.0.2.1";
  const std::string path = note_path(created.id);
  EXPECT_EQ(answer(*service, {"GET", path, "", outside}).status, 200);
  const std::string report = R"({"note_ids":[")" + created.id + R"("],"reason":"spam"})";
  EXPECT_EQ(answer(*service, {"POST", "/api/v1/reports", report, outside}).status, 201);
  const std::string contact =
      R"({"name":"Ann","email":"ann@example.org","subject":"Hi","message":"Hello"})";
  EXPECT_EQ(answer(*service, {"POST", "/api/v1/contact", contact, outside}).status, 200);
  const std::string removal = delete_body(*created.deletion_token);
  // The delete comes last because it removes the note that the view and the report before it refer
  // to.
  EXPECT_EQ(answer(*service, {"DELETE", path, removal, outside}).status, 204);
}

TEST_F(ServiceTest, MethodNotAllowedNamesTheAllowedMethods) {
  // The allowed methods depend on the path: the collection takes only POST, a single note GET and
  // DELETE. The order within the text is checked as well.
  EXPECT_EQ(call("PATCH", "/api/v1/notes").allow, "POST");
  EXPECT_EQ(call("POST", "/api/v1/notes/AAAAAAAAAAAAAAAAAAAAAA", "{}").allow, "GET, DELETE");
}

// A view asks the HTTP layer's budget for room by its note's size before
// the view is counted: refused, it is answered 503 at once, and the note's
// one view is still there to be had. Answers that are not a note's ask for
// nothing.
TEST_F(ServiceTest, AViewAsksRoomForItsAnswerBeforeItIsCounted) {
  // With a single view allowed, a refused request that was counted by mistake would turn the later
  // 200 into a 410.
  const auto created = create(note_body("null", "1"));
  std::vector<std::size_t> asked;
  bool room = false;
  // The callback captures by reference, so changing room below switches the answer from refusing
  // to granting without a new callback, and asked records every size requested.
  const handler_calls::Room reserve = [&](std::size_t bytes) {
    asked.push_back(bytes);
    return room;
  };
  const std::string path = note_path(created.id);
  const Response refused = answer(*service, {"GET", path}, reserve);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(error_code(refused), "SERVICE_UNAVAILABLE");
  ASSERT_EQ(refused.headers.size(), 1u);
  EXPECT_EQ(refused.headers[0], std::make_pair(std::string("Retry-After"), std::string("1")))
      << "busy for a moment, not a database out of reach";
  ASSERT_EQ(asked.size(), 1u);

  room = true;
  const Response shown = answer(*service, {"GET", path}, reserve);
  ASSERT_EQ(shown.status, 200) << shown.body;
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], asked[1]) << "asked for room by the note's size";
  // The room asked for must cover the whole answer, so it may be larger than the body but never
  // smaller.
  EXPECT_GE(asked[1], body_size(shown));
  // The 410 shows that the granted view did count, using up the one the refusal had left.
  EXPECT_EQ(call("GET", path).status, 410);

  // Room is refused from here on, so a request that asked for it would leave an entry in asked.
  // The note is now used up, the second ID was never stored, and the last request has a wrong
  // method: none of them has a note to send.
  asked.clear();
  room = false;
  for (const std::string& other : {path, note_path("AAAAAAAAAAAAAAAAAAAAAA")}) {
    EXPECT_NE(answer(*service, {"GET", other}, reserve).status, 200);
  }
  EXPECT_EQ(answer(*service, {"GET", "/api/v1/notes"}, reserve).status, 405);
  EXPECT_TRUE(asked.empty());
}

TEST_F(ServiceTest, IdCollisionDrawsAnotherId) {
  // The collision costs one extra draw for the ID alone; the second note keeps the token drawn
  // from 3.
  ScriptedRandom scripted({1, 2, 3, 2, 4});  // token, id | token, taken id, fresh id
  Service scripted_service(*store, clock, scripted);
  Response first = answer(scripted_service, {"POST", "/api/v1/notes", note_body()});
  Response second = answer(scripted_service, {"POST", "/api/v1/notes", note_body()});
  ASSERT_EQ(first.status, 201);
  ASSERT_EQ(second.status, 201) << second.body;
  const auto first_id = models::read<models::CreateNoteResponse>(first.body)->id;
  const auto second_id = models::read<models::CreateNoteResponse>(second.body)->id;
  EXPECT_EQ(first_id, "AgICAgICAgICAgICAgICAg");   // sixteen 0x02 bytes
  EXPECT_EQ(second_id, "BAQEBAQEBAQEBAQEBAQEBA");  // sixteen 0x04 bytes
  // The note tried again under the fresh ID is the one sent, whole.
  Response shown = call("GET", note_path(second_id));
  // Read through the fixture's own service, which sees the note because both services share the
  // store.
  ASSERT_EQ(shown.status, 200) << shown.body;
  auto note = models::read<models::NoteResponse>(whole_body(shown));
  ASSERT_TRUE(note) << note.error().message;
  EXPECT_EQ(note->encrypted_content, "c2VhbGVkIGNvbnRlbnQgb2YgYSBub3Rl");
  EXPECT_EQ(note->salt, "AAECAwQFBgcICQoLDA0ODw==");
}

TEST_F(ServiceTest, BrokenRandomSourceEndsInAnInternalError) {
  ScriptedRandom stuck({});  // every draw is all zeros
  Service stuck_service(*store, clock, stuck);
  // The first create succeeds because no note holds the all-zero ID yet. The second draws that
  // same ID every time, so the service has to give up with an error instead of trying forever.
  ASSERT_EQ(answer(stuck_service, {"POST", "/api/v1/notes", note_body()}).status, 201);
  Response failed = answer(stuck_service, {"POST", "/api/v1/notes", note_body()});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(error_code(failed), "INTERNAL_ERROR");
  // The cause is kept for the log, while the client sees just the general code.
  EXPECT_FALSE(failed.log_detail.empty());
}

// A failed create gives its room back: a cap of two notes still takes a
// second after a create that ended in an error, and refuses a third.
TEST_F(ServiceTest, AFailedCreateGivesItsRoomUnderTheCapBack) {
  constexpr std::int64_t kNoteBytes = 32 + 24 + 32;  // note_body()'s content, salt and nonce
  // The cap is 2 * 88 = 176 bytes. The first note takes 88, and the failed create must return its
  // 88, so the next note just fits at 176. One more would need 264 and is refused with 507.
  StorageGauge gauge(2 * kNoteBytes);
  ScriptedRandom stuck({});  // every draw is all zeros: the second ID is always taken
  Service stuck_service(*store, clock, stuck, {.max_expiry_days = {}, .storage = &gauge});
  ASSERT_EQ(answer(stuck_service, {"POST", "/api/v1/notes", note_body()}).status, 201);
  ASSERT_EQ(answer(stuck_service, {"POST", "/api/v1/notes", note_body()}).status, 500);
  // Both services point to the same gauge, so what the stuck one took and gave back counts for
  // this one. A working random source is needed here, or the create would fail on its ID and not
  // reach the cap.
  Service capped(*store, clock, random, {.max_expiry_days = {}, .storage = &gauge});
  EXPECT_EQ(answer(capped, {"POST", "/api/v1/notes", note_body()}).status, 201);
  Response full = answer(capped, {"POST", "/api/v1/notes", note_body()});
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(error_code(full), "STORAGE_FULL");
}

// Views of a large note in flight answer with the one copy of its text the
// store shares, not a copy each.
TEST_F(ServiceTest, ViewsOfALargeNoteShareOneCopyOfItsText) {
  // The length is set from the store's own threshold, so the text stays just above it if the
  // threshold changes. A single repeated base64 letter gets it past validation.
  const std::string text(SharedTexts::kMinBytes + 4, 'Q');
  const auto created = create(R"({"encrypted_content":")" + text +
                              R"(","salt":"AAECAwQFBgcICQoLDA0ODw==",)"
                              R"("nonce":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX",)"
                              R"("content_type":"plaintext","expires_in_days":null,)"
                              R"("max_views":null})");
  // Both answers are kept alive to the end of the test, so the two views overlap, which is when
  // the text can be shared.
  Response first = call("GET", note_path(created.id));
  Response second = call("GET", note_path(created.id));
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 200);
  ASSERT_FALSE(first.body_pieces.empty());
  EXPECT_EQ(first.body_pieces.front(), second.body_pieces.front());
  auto note = models::read<models::NoteResponse>(whole_body(second));
  ASSERT_TRUE(note) << note.error().message;
  // Sharing must not cost content: the second answer still has to hold the full text.
  EXPECT_EQ(note->encrypted_content, text);
}

// Reads bytes unchanged, without newline translation. A file that cannot be opened gives an empty
// string, so the caller can add a companion file that may not exist.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ServiceTest, DatabaseHoldsNoDeletionToken) {
  TempDir dir;
  const std::string path = dir.file("notes.db");
  open(path);
  const auto created = create();
  // In SQLite's write-ahead mode a fresh commit can sit in the "-wal" file before it reaches the
  // main one. Both are read while the store is still open, since closing may fold that file in and
  // remove it.
  const std::string stored = read_file(path) + read_file(path + "-wal");
  ASSERT_NE(stored.find(created.id), std::string::npos);  // the scan does see the note
  EXPECT_EQ(stored.find(*created.deletion_token), std::string::npos);
  // dir is destroyed at the end of the test body, before the fixture's members, so the store is
  // closed here while its directory still exists.
  store.reset();
}

TEST_F(ServiceTest, StorageFailureIsAnInternalErrorWithoutDetailsForTheClient) {
  TempDir dir;
  const std::string path = dir.file("notes.db");
  open(path);
  const auto created = create();
  // The same database, damaged under the running store.
  sqlite3* saboteur = nullptr;
  // A second connection makes the change, so the running store learns of it only when its next
  // query fails.
  ASSERT_EQ(sqlite3_open(path.c_str(), &saboteur), SQLITE_OK);
  // The result is kept and checked after the close, because a failed ASSERT returns at once and
  // would leave this connection open.
  const int dropped = sqlite3_exec(saboteur, "DROP TABLE notes", nullptr, nullptr, nullptr);
  sqlite3_close(saboteur);
  ASSERT_EQ(dropped, SQLITE_OK);
  Response failed = call("GET", note_path(created.id));
  EXPECT_EQ(failed.status, 500);
  // The exact body is compared, so any detail that slipped into the client's answer would fail the
  // test. SQLite's own message is expected in log_detail instead.
  EXPECT_EQ(failed.body, R"({"error":"Internal server error","code":"INTERNAL_ERROR"})");
  EXPECT_NE(failed.log_detail.find("no such table"), std::string::npos) << failed.log_detail;
  store.reset();
}

}  // namespace
}  // namespace server
