#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/url.h"
#include "platform/url_redaction.h"

namespace http {

namespace {

// A transport that cannot start leaves the program nothing to do but stop.
[[noreturn]] void abort_unstartable(const char* what) {
  std::fprintf(stderr, "fatal: the HTTP client could not be started: %s\n", what);
  std::abort();
}

// libcurl's global state is set up on the first request, never at program start.
void start_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      abort_unstartable(curl_easy_strerror(code));
    }
  });
}

struct EasyHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// What the callbacks learn while one transfer runs.
struct Transfer {
  CURL* handle = nullptr;
  bool read_success_body = true;
  bool headers_complete = false;
  bool stopped_after_headers = false;
  int status = 0;
  std::string body{};
};

// Called once per header line. An empty line ends a header block; blocks of
// interim 1xx answers come before the final one.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line != "\r\n" && line != "\n") return length;
  long code = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return length;
  transfer.headers_complete = true;
  transfer.status = static_cast<int>(code);
  if (!transfer.read_success_body && code < 300) {
    transfer.stopped_after_headers = true;
    return 0;  // makes libcurl end the transfer here
  }
  return length;
}

std::size_t on_body_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  try {
    transfer.body.append(data, size * count);
  } catch (...) {
    return 0;  // no exception may cross libcurl's C frames
  }
  return size * count;
}

// libcurl's detailed message for a failed transfer, or its generic one.
Error curl_error(CURLcode code, const char* error_buffer) {
  return make_error(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code));
}

// The URL without its fragment: a fragment is never sent and never shown.
std::string without_fragment(std::string_view href) {
  return std::string(href.substr(0, href.find('#')));
}

HeaderList request_headers(const Request& request) {
  // Our own spelling replaces libcurl's "Accept" header.
  curl_slist* list = curl_slist_append(nullptr, "accept: */*");
  // An empty value stops libcurl from sending the header at all; it would
  // otherwise add "Expect: 100-continue" to large bodies.
  list = curl_slist_append(list, "Expect:");
  if (request.json_body) list = curl_slist_append(list, "content-type: application/json");
  if (list == nullptr) abort_unstartable("out of memory");
  return HeaderList(list);
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(TrustStore trust) : trust_(std::move(trust)) {}

  Result<Response> send(const Request& request) override {
    auto parsed = url::parse(request.url);
    if (!parsed) return fail(std::move(parsed.error()));
    const std::string target = without_fragment(parsed->href());

    CURL* handle = easy_handle();
    curl_easy_reset(handle);
    error_buffer_[0] = '\0';
    Transfer transfer{.handle = handle, .read_success_body = request.read_success_body};
    const HeaderList headers = request_headers(request);

    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer_);
    // The URL is already in its final form; libcurl must not normalise it again.
    curl_easy_setopt(handle, CURLOPT_URL, target.c_str());
    curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (trust_.ca_file) curl_easy_setopt(handle, CURLOPT_CAINFO, trust_.ca_file->c_str());
    if (trust_.ca_directory) curl_easy_setopt(handle, CURLOPT_CAPATH, trust_.ca_directory->c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body_data);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    if (request.json_body) {
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.json_body->data());
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.json_body->size()));
    }
    // With a body libcurl sends POST, without one GET; any other method is named.
    if (request.method != (request.json_body ? "POST" : "GET")) {
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const CURLcode code = curl_easy_perform(handle);
    if (!transfer.headers_complete) {
      // libcurl takes a connection that closes inside the headers for a
      // complete answer and reports no error of its own.
      Error cause = code == CURLE_OK
                        ? make_error("connection closed before the end of the answer's headers")
                        : curl_error(code, error_buffer_);
      return fail(with_context("error sending request for url (" + redact_password(target) + ")",
                               std::move(cause)));
    }
    Response response{.status = transfer.status, .body = std::move(transfer.body)};
    if (code != CURLE_OK && !transfer.stopped_after_headers) {
      response.body =
          fail(with_context("error reading response body", curl_error(code, error_buffer_)));
    }
    return response;
  }

 private:
  // One easy handle for the transport's whole life, made when first needed.
  CURL* easy_handle() {
    if (!handle_) {
      start_curl_once();
      handle_.reset(curl_easy_init());
      if (!handle_) abort_unstartable("no easy handle");
    }
    return handle_.get();
  }

  TrustStore trust_;
  // libcurl may write into this for as long as the handle lives.
  char error_buffer_[CURL_ERROR_SIZE] = "";
  std::unique_ptr<CURL, EasyHandleDeleter> handle_;
};

std::optional<std::string> non_empty_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The reason phrase shown after each status code, in ascending code order.
constexpr std::pair<int, std::string_view> kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};
static_assert(std::ranges::is_sorted(kReasonPhrases, {}, &std::pair<int, std::string_view>::first));

std::string_view reason_phrase(int status) {
  const auto* found = std::ranges::lower_bound(kReasonPhrases, status, {},
                                               &std::pair<int, std::string_view>::first);
  if (found == std::end(kReasonPhrases) || found->first != status) return "<unknown status code>";
  return found->second;
}

}  // namespace

TrustStore trust_store_from_environment() {
  return {.ca_file = non_empty_variable("SSL_CERT_FILE"),
          .ca_directory = non_empty_variable("SSL_CERT_DIR")};
}

std::unique_ptr<Transport> make_curl_transport(TrustStore trust) {
  return std::make_unique<CurlTransport>(std::move(trust));
}

std::string status_line(int status) {
  return std::to_string(status) + " " + std::string(reason_phrase(status));
}

}  // namespace http
