/*
 * Sends one HTTP request per operation and turns the answer into a record or an Error. Each
 * operation goes through exchange, which sorts answers by status; those that return a record then
 * go through read_record, and post_record joins the two steps for bodies held as a string. The
 * streamed create_note and get_note call both steps themselves, while delete_note stops after
 * exchange. The Fallback handed to exchange supplies the wording when a failure answer brings none
 * of its own.
 */
#include "client/client.h"

#include <utility>

#include "sealed_body.h"
#include "url/url.h"

namespace client {

namespace {

// The message shown for a failure answer that carries no readable ApiError.
using Fallback = std::string_view (*)(int status);

// The other two fallbacks end here too, so a status they do not name, such as 500, reads the same
// for every operation.
std::string_view any_operation_fallback(int) {
  return "Unknown error";
}

std::string_view get_note_fallback(int status) {
  if (status == 404) return "Note not found";
  if (status == 410) return "Note has expired or reached view limit";
  return any_operation_fallback(status);
}

// 410 has no wording here, unlike in get_note_fallback, so a delete answered with 410 reads
// "Unknown error".
std::string_view delete_note_fallback(int status) {
  if (status == 401) return "Invalid deletion token";
  if (status == 404) return "Note not found or already deleted";
  return any_operation_fallback(status);
}

// "Server error (404 Not Found): <message>": the answer's own ApiError message
// when its body reads as one, whatever the status, else the fallback.
Error server_error(const http::Response& answer, Fallback fallback) {
  std::string message(fallback(answer.status));
  // The body is itself a result: one that broke off on the way is skipped here and the fallback
  // text stays.
  if (answer.body) {
    // A body that is not JSON, or lacks a field ApiError needs, leaves the fallback in place as
    // well.
    if (auto api_error = models::read<models::ApiError>(*answer.body)) {
      message = std::move(api_error->error);
    }
  }
  return make_error("Server error (" + http::status_line(answer.status) + "): " + message);
}

// Sends one request; no answer and answers outside 200-299 become failures.
Result<http::Response> exchange(http::Transport& transport, const http::Request& request,
                                Fallback fallback) {
  auto answer = transport.send(request);
  if (!answer) {
    // The transport's error becomes the cause beneath this message, so the reason for the failed
    // connection is kept.
    return fail(with_context("Failed to send request to server", std::move(answer.error())));
  }
  // A redirect such as 302 counts as a failure here, since only 200 to 299 pass.
  if (answer->status < 200 || answer->status > 299) return fail(server_error(*answer, fallback));
  return answer;
}

// The success answer's body read as the record T; `failure_message` heads
// the error when the body did not arrive whole or does not read. The body is
// given up to the record, whose largest text may take over its memory.
template <class T>
Result<T> read_record(Result<http::Response> answer, const char* failure_message) {
  // An error from exchange passes through unchanged; failure_message is only for answers that had
  // a success status.
  if (!answer) return fail(std::move(answer.error()));
  if (!answer->body) return fail(with_context(failure_message, std::move(answer->body.error())));
  // The body is moved out, so answer->body must not be read after this line.
  auto record = models::read_owned<T>(std::move(*answer->body));
  if (!record) {
    // Builds two layers: failure_message on top, then "error decoding response body", then the
    // reader's own reason.
    return fail(with_context(
        failure_message, with_context("error decoding response body", std::move(record.error()))));
  }
  return std::move(*record);
}

// POSTs `body` to `url` and reads the success answer as the record T.
template <class T>
Result<T> post_record(http::Transport& transport, std::string url, std::string body,
                      const char* failure_message) {
  return read_record<T>(
      exchange(transport, {.method = "POST", .url = std::move(url), .json_body = std::move(body)},
               any_operation_fallback),
      failure_message);
}

}  // namespace

ApiClient::ApiClient(std::string_view server) : ApiClient(server, http::make_curl_transport()) {}

// The paths added below begin with "/", so a base that kept its slash would give "//api/v1/notes".
ApiClient::ApiClient(std::string_view server, std::unique_ptr<http::Transport> transport)
    : base_url_(url::without_trailing_slashes(server)), transport_(std::move(transport)) {}

Result<models::CreateNoteResponse> ApiClient::create_note(
    const models::CreateNoteRequest& request) {
  return post_record<models::CreateNoteResponse>(*transport_, base_url_ + "/api/v1/notes",
                                                 models::write(request),
                                                 "Failed to parse create note response");
}

Result<models::CreateNoteResponse> ApiClient::create_note(const models::CreateNoteRequest& fields,
                                                          std::string_view sealed) {
  SealedBody body(fields, sealed);
  // The lambda holds body by reference, so body has to outlive the exchange call that pulls the
  // bytes through it. The size is given up front, before any byte is produced.
  http::BodySource source{.size = body.size(), .read = [&body](char* out, std::size_t room) {
                            return body.read(out, room);
                          }};
  return read_record<models::CreateNoteResponse>(
      exchange(*transport_,
               {.method = "POST", .url = base_url_ + "/api/v1/notes", .json_stream = source},
               any_operation_fallback),
      "Failed to parse create note response");
}

Result<models::NoteResponse> ApiClient::get_note(std::string_view note_id) {
  auto answer = exchange(
      *transport_, {.method = "GET", .url = base_url_ + "/api/v1/notes/" + std::string(note_id)},
      get_note_fallback);
  return read_record<models::NoteResponse>(std::move(answer), "Failed to parse note response");
}

Result<void> ApiClient::delete_note(std::string_view note_id, std::string_view deletion_token) {
  // With read_success_body off, a success status alone decides the outcome, and a broken or
  // non-JSON body cannot turn a completed delete into an error. Failure bodies are still read for
  // their message.
  auto answer =
      exchange(*transport_,
               {.method = "DELETE",
                .url = base_url_ + "/api/v1/notes/" + std::string(note_id),
                .json_body = models::write(models::DeleteNoteRequest{std::string(deletion_token)}),
                .read_success_body = false},
               delete_note_fallback);
  if (!answer) return fail(std::move(answer.error()));
  return {};
}

Result<models::AbuseReportResponse> ApiClient::report_abuse(
    const models::AbuseReportRequest& request) {
  return post_record<models::AbuseReportResponse>(*transport_, base_url_ + "/api/v1/reports",
                                                  models::write(request),
                                                  "Failed to parse abuse report response");
}

Result<models::ContactResponse> ApiClient::contact(const models::ContactRequest& request) {
  return post_record<models::ContactResponse>(*transport_, base_url_ + "/api/v1/contact",
                                              models::write(request),
                                              "Failed to parse contact response");
}

}  // namespace client
