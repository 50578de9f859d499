#include "platform/http.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/huge_pages.h"
#include "progress_line.h"
#include "url/redaction.h"
#include "url/url.h"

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
  std::uint64_t header_bytes = 0;  // every header and trailer line so far
  bool headers_too_large = false;
  bool stopped_after_headers = false;
  int status = 0;
  std::string body{};
  std::uint64_t body_limit = 0;  // set once the final headers are in
  bool body_too_large = false;
  bool out_of_memory = false;
  ProgressLine progress = ProgressLine::on_standard_error();
};

// The memory of the machine: no body larger than this can be held.
std::uint64_t machine_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

// Fixes the largest body this answer may have and makes room for a declared
// one at once; false when the declared size is already too large.
bool prepare_body(Transfer& transfer) {
  const bool success = transfer.status >= 200 && transfer.status <= 299;
  transfer.body_limit = success ? std::min(kMaxSuccessBody, machine_memory()) : kMaxFailureBody;
  curl_off_t declared = -1;
  curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  if (declared < 0) return true;
  if (static_cast<std::uint64_t>(declared) > transfer.body_limit) {
    transfer.body_too_large = true;
    return false;
  }
  try {
    transfer.body.reserve(static_cast<std::size_t>(declared));
  } catch (...) {
    transfer.out_of_memory = true;
    return false;
  }
  huge_pages::advise(transfer.body.data(), transfer.body.capacity());
  return true;
}

// Called once per header line, the trailers after a chunked body included.
// An empty line ends a header block; blocks of interim 1xx answers come
// before the final one. libcurl keeps every line it is given, so all of them
// count against one cap.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  transfer.header_bytes += length;
  if (transfer.header_bytes > kMaxHeaderBytes) {
    transfer.headers_too_large = true;
    return 0;
  }
  const std::string_view line(data, length);
  if (line != "\r\n" && line != "\n") return length;
  if (transfer.headers_complete) return length;  // the end of the trailers
  long code = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return length;
  transfer.headers_complete = true;
  transfer.status = static_cast<int>(code);
  if (!transfer.read_success_body && code < 300) {
    transfer.stopped_after_headers = true;
    return 0;  // makes libcurl end the transfer here
  }
  if (!prepare_body(transfer)) return 0;
  return length;
}

std::size_t on_body_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer.body.size() + length > transfer.body_limit) {
    transfer.body_too_large = true;
    return 0;
  }
  try {
    transfer.body.append(data, length);
  } catch (...) {
    transfer.out_of_memory = true;
    return 0;  // no exception may cross libcurl's C frames
  }
  return length;
}

std::size_t on_body_request(char* buffer, std::size_t size, std::size_t count, void* user) {
  return static_cast<const BodySource*>(user)->read(buffer, size * count);
}

int on_progress(void* user, curl_off_t download_total, curl_off_t download_done,
                curl_off_t upload_total, curl_off_t upload_done) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.headers_complete) {
    transfer.progress.update("Downloading", static_cast<std::uint64_t>(download_done),
                             static_cast<std::uint64_t>(download_total));
  } else if (upload_total > 0) {
    transfer.progress.update("Uploading", static_cast<std::uint64_t>(upload_done),
                             static_cast<std::uint64_t>(upload_total));
  }
  return 0;
}

Error headers_too_large() {
  return make_error("the answer's headers and trailers are larger than " +
                    std::to_string(kMaxHeaderBytes) + " bytes");
}

// Why a body was not read to its end, when it was left unread on purpose.
std::optional<Error> unread_body(const Transfer& transfer) {
  if (transfer.headers_too_large) return headers_too_large();
  if (transfer.body_too_large) {
    return make_error("the answer's body is larger than " + std::to_string(transfer.body_limit) +
                      " bytes");
  }
  if (transfer.out_of_memory) return make_error("out of memory for the answer's body");
  return std::nullopt;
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
  if (request.json_body || request.json_stream) {
    list = curl_slist_append(list, "content-type: application/json");
  }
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
    // Large answers come in larger pieces.
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    if (request.json_stream) {
      curl_easy_setopt(handle, CURLOPT_POST, 1L);
      curl_easy_setopt(handle, CURLOPT_READFUNCTION, on_body_request);
      curl_easy_setopt(handle, CURLOPT_READDATA, &*request.json_stream);
      curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, 1024L * 1024);
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.json_stream->size));
    } else if (request.json_body) {
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.json_body->data());
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.json_body->size()));
    }
    const bool has_body = request.json_body || request.json_stream;
    // With a body libcurl sends POST, without one GET; any other method is named.
    if (request.method != (has_body ? "POST" : "GET")) {
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const CURLcode code = curl_easy_perform(handle);
    if (!transfer.headers_complete) {
      // libcurl takes a connection that closes inside the headers for a
      // complete answer and reports no error of its own.
      Error cause = transfer.headers_too_large ? headers_too_large()
                    : code == CURLE_OK
                        ? make_error("connection closed before the end of the answer's headers")
                        : curl_error(code, error_buffer_);
      return fail(with_context("error sending request for url (" + redact_password(target) + ")",
                               std::move(cause)));
    }
    if (auto unread = unread_body(transfer)) {
      Response response{.status = transfer.status};
      response.body = fail(with_context("error reading response body", std::move(*unread)));
      return response;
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
