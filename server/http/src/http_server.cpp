#include "http/http_server.h"

#include "http/client_address.h"
#include "memory_budget.h"
#include "tls_credentials.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "core/ascii.h"
#include "core/huge_pages.h"
#include "core/os_error.h"
#include "core/percent_decoding.h"
#include "core/waiting.h"
#include "http/error_answer.h"
#include "http/screening.h"
#include "worker_pool.h"

namespace server {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Threads that each watch their share of the connections with poll() and
// run the handler for reads read in full. A slow client costs a socket and a
// little memory, never a thread. They never wait for the disk: a thread
// that waited would hold up every other connection it serves.
constexpr unsigned kThreads = 8;
// Threads that run the handler again, with the connection suspended, for
// the requests that turn out to wait for the disk (core/waiting.h): every
// write except a create (the store answers a create later without holding a
// thread), and reads that need a durable write first. Writes get enough that one
// group commit can take many; reads as many as the connections' threads,
// which bounds the large answers made at once. The SQLite store opens as
// many read connections (kReaders in its sqlite_note_store.cpp): one for
// each thread that may read at once.
constexpr unsigned kWriteThreads = 32;
constexpr unsigned kWaitingReadThreads = kThreads;
// Memory for one connection's request line, headers and read buffer; larger
// headers are answered 431.
constexpr std::size_t kConnectionMemory = 32 * 1024;
constexpr int kListenBacklog = 512;
// How much of a chunked body past the size limit is read to answer 413.
constexpr std::size_t kMaxDiscarded = 1024 * 1024;
// The largest answer is the largest body and the JSON around it: a client
// address's share of the budget is never less.
constexpr std::size_t kAnswerBeyondBody = 16 * 1024;
// How long a read called again waits for answers in the making to leave
// room for its own before it is answered 503.
constexpr auto kRoomWait = std::chrono::seconds(5);
// How often the deadlines are checked.
constexpr auto kSweepInterval = std::chrono::milliseconds(200);
// The status the log shows for an answer the client did not get in full,
// the figure operators know for "client closed request".
constexpr int kCutShortStatus = 499;

// One open connection. The fields the sweep reads are atomic: the
// connection's thread writes them while the sweep runs.
struct Connection {
  int fd = -1;
  std::string peer_address;  // the client's IP address as text
  bool over_capacity = false;
  bool counted_per_address = false;  // holds one of its address's connections
  bool refused = false;              // past its address's cap: closed unanswered
  // The phase of its current request (or of waiting for one), and when it began.
  std::atomic<Phase> phase = Phase::headers;
  std::atomic<SteadyClock::rep> phase_began{};
  std::atomic<std::uint64_t> received = 0;  // body bytes of the current request
  std::atomic<bool> in_request = false;     // a request line is in, its answer not yet sent
  std::atomic<Cut> cut = Cut::none;

  void enter(Phase next) {
    phase_began = SteadyClock::now().time_since_epoch().count();
    phase = next;
  }
};

// One request, from its request line to its log line.
struct Exchange {
  Connection* connection = nullptr;
  std::string path;  // percent-decoded, without the query
  std::string method;
  bool headers_read = false;
  SteadyClock::time_point started;
  std::string body;
  std::size_t body_received = 0;  // bytes of the body read, kept or dropped
  bool too_large = false;         // the body passed the size limit
  bool no_room = false;           // the body met the memory budget; the rest is dropped
  std::string version;            // "HTTP/1.1", "HTTP/1.0"
  MemoryBudget::Holding holding;  // its bodies counted in memory
  int status = 0;                 // of the answer queued; 0 while none is
  std::string detail;
  // Why the connection was closed without an answer, and the status the
  // log shows for it.
  int closed_status = 0;
  std::string_view closed_detail;
  std::string client_address;
  std::string request_id;
  // Set while the handler runs on a pool and until the connection is back
  // from suspension with the handler's `answer`.
  bool suspended = false;
  // Its answer, made while it was suspended, is queued and not yet sent.
  bool delivering = false;
  Response answer;
  bool called_again = false;  // the handler asked to be called where it may wait
  // A handler that answers later calls this, from any thread: it leaves the
  // answer in `answer`, and resumes the connection if it is suspended by then.
  std::function<void(Response)> answer_later;
  // Reserves room in the budget for an answer of a known size, from any
  // thread until the answer is given.
  std::function<bool(std::size_t)> reserve_answer;
  std::mutex later_mutex;  // guards the two below
  bool answered_later = false;
  bool waiting_for_later = false;
};

}  // namespace

// The running server and everything its callbacks share.
struct HttpDaemon {
  Handler handler;
  HttpSettings settings;
  MHD_Daemon* mhd = nullptr;

  std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  // Wakes settle() once no exchange is suspended. Kept apart from `wake`:
  // an exchange comes back from suspension after nearly every create, and
  // would wake the sweeping thread for nothing each time.
  std::condition_variable settled;
  std::unordered_set<Connection*> connections;
  // Connections each client address holds, for max_connections_per_ip.
  std::unordered_map<std::string, unsigned> per_address;
  // Request and answer bodies held in memory right now, by every connection.
  std::unique_ptr<MemoryBudget> budget;
  // Read without the mutex by every ending request: only a stopping server
  // waits for requests to end, so only then is it woken for each.
  std::atomic<bool> stopping = false;
  bool stop_now = false;
  // Exchanges that are suspended, or resumed and not yet seen again by
  // their connection's thread. The server must not stop while any is.
  std::size_t suspended = 0;
  // Exchanges back from suspension whose answer is queued but not yet
  // sent: a stop lets them go out, since the work behind them is done.
  std::size_t delivering = 0;
  // Last: their jobs use everything above.
  WorkerPool writes{kWriteThreads};
  WorkerPool waiting_reads{kWaitingReadThreads};

  ~HttpDaemon() {
    if (mhd == nullptr) return;
    settle();
    MHD_stop_daemon(mhd);
  }

  // Waits until no exchange is suspended: their handlers are done and
  // their connections back in the server's hands.
  void settle() {
    std::unique_lock lock(mutex);
    settled.wait(lock, [this] { return suspended == 0; });
  }

  // Waits, at most until `deadline`, for the answers made while their
  // exchanges were suspended to be sent.
  void deliver(SteadyClock::time_point deadline) {
    std::unique_lock lock(mutex);
    settled.wait_until(lock, deadline, [this] { return delivering == 0; });
  }

  void count_delivering(Exchange& exchange, bool now) {
    std::lock_guard lock(mutex);
    if (exchange.delivering == now) return;
    exchange.delivering = now;
    if (now) {
      ++delivering;
    } else if (--delivering == 0) {
      settled.notify_all();
    }
  }

  void count_suspended(Exchange& exchange, bool now) {
    std::lock_guard lock(mutex);
    exchange.suspended = now;
    if (now) {
      ++suspended;
    } else if (--suspended == 0) {
      settled.notify_all();
    }
  }

  // Closes every connection past its deadline. Called with the mutex held,
  // which keeps every listed socket open: a connection leaves the list
  // before the server closes its socket.
  void sweep(SteadyClock::time_point now) {
    const auto timeout = settings.request_timeout;
    for (Connection* c : connections) {
      if (c->cut != Cut::none) continue;
      const SteadyClock::time_point began{SteadyClock::duration(c->phase_began)};
      const Cut cut =
          judge_slowness(c->phase, now - began, c->received, timeout, settings.min_body_rate);
      if (cut != Cut::none) {
        c->cut = cut;
        // The server notices the closed socket and drops the connection.
        ::shutdown(c->fd, SHUT_RDWR);
      }
    }
  }

  // Counts `c` against its address's cap, or says it is past it. A trusted
  // proxy carries many clients' connections and limits them itself; the
  // total cap still holds for it.
  bool admit(Connection& c) {
    const unsigned cap = settings.max_connections_per_ip;
    if (cap == 0 || in_ranges(c.peer_address, settings.trusted_proxies)) return true;
    unsigned& held = per_address[c.peer_address];
    if (held >= cap) return false;
    ++held;
    c.counted_per_address = true;
    return true;
  }

  void forget(const Connection& c) {
    if (!c.counted_per_address) return;
    const auto held = per_address.find(c.peer_address);
    if (--held->second == 0) per_address.erase(held);
  }

  // Requests whose request line is in and whose answer is not yet sent.
  std::size_t requests_in_progress() const {
    return static_cast<std::size_t>(
        std::count_if(connections.begin(), connections.end(),
                      [](Connection* c) { return c->in_request.load(); }));
  }
};

namespace {

bool names_header(const Response& answer, std::string_view name) {
  return std::any_of(answer.headers.begin(), answer.headers.end(), [&](const auto& header) {
    return ascii::equals_ignoring_case(header.first, name);
  });
}

// The path of a request target: everything before the query, with %XX
// decoded (a decoded path may hold any byte, NUL and line breaks included).
std::string decode_path(std::string_view target) {
  return percent::decode(target.substr(0, target.find('?')));
}

// A peer's IP address as text: dotted for IPv4 (also when mapped into
// IPv6), RFC 5952 form for IPv6.
std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address == nullptr) return {};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
  }
  return text;
}

// A short random name for one exchange, for matching log lines with the
// answer a client saw. Not a secret: it only has to be unlikely to repeat.
std::string make_request_id() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uint64_t bits = generator();
  std::string id(16, '0');
  for (char& digit : id) {
    digit = ascii::kLowerHex[bits & 15];
    bits >>= 4;
  }
  return id;
}

// The headers by which a trusted proxy names the client and the request.
struct Forwarding {
  std::vector<std::string> forwarded_for;
  std::vector<std::string> forwarded;
  std::vector<std::string> request_ids;
};

Forwarding forwarding_of(const RequestHead& head) {
  Forwarding forwarding;
  for (const auto& [name, value] : head.headers) {
    if (ascii::equals_ignoring_case(name, "X-Forwarded-For")) {
      forwarding.forwarded_for.emplace_back(value);
    } else if (ascii::equals_ignoring_case(name, "Forwarded")) {
      forwarding.forwarded.emplace_back(value);
    } else if (ascii::equals_ignoring_case(name, "X-Request-Id")) {
      forwarding.request_ids.emplace_back(value);
    }
  }
  return forwarding;
}

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<RequestHead*>(cls)->headers.emplace_back(key != nullptr ? key : "",
                                                       value != nullptr ? value : "");
  return MHD_YES;
}

bool carries_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// An answer's body as the server sends it: its storage, freed once sent.
struct SentBody {
  std::string head;
  std::vector<BodyPiece> pieces;
};

void free_body(void* body) {
  delete static_cast<SentBody*>(body);
}

// Answers up to this size are joined into one buffer, which the server
// sends together with the headers in one write (and one packet); a larger
// body is sent from where it lies, without the copy.
constexpr std::size_t kJoinedBodyLimit = 64 * 1024;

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

// Sends `answer`, then closes the connection when `close` says so.
MHD_Result queue(MHD_Connection* mhd_connection, Exchange& exchange, Response answer, bool close) {
  const bool has_body = body_size(answer) > 0;
  MHD_Response* response = make_response(answer);
  if (response == nullptr) return MHD_NO;
  if (close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  if (!names_header(answer, "Cache-Control")) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  }
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "X-Request-Id", exchange.request_id.c_str());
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
      MHD_queue_response(mhd_connection, static_cast<unsigned>(answer.status), response);
  MHD_destroy_response(response);
  if (queued == MHD_YES) {
    exchange.status = answer.status;
    exchange.detail = std::move(answer.log_detail);
  }
  if (exchange.connection != nullptr) exchange.connection->enter(Phase::answering);
  return queued;
}

// Behind a trusted proxy, the client and the request's ID are the ones the
// proxy names; anyone else's forwarding headers are ignored.
void identify_client(const HttpSettings& settings, const Forwarding& framing, Exchange& exchange) {
  if (settings.trusted_proxies.empty() || exchange.connection == nullptr) return;
  const std::string& peer = exchange.connection->peer_address;
  if (!in_ranges(peer, settings.trusted_proxies)) return;
  exchange.client_address = resolve_client_address(peer, settings.trusted_proxies,
                                                   framing.forwarded_for, framing.forwarded);
  if (framing.request_ids.size() == 1 && is_well_formed_request_id(framing.request_ids.front())) {
    exchange.request_id = framing.request_ids.front();
  }
}

// A refusal by the HTTP layer itself closes the connection: the request's
// body may be unread, and must never be taken for the next request.
MHD_Result refuse(MHD_Connection* mhd_connection, Exchange& exchange, Response answer) {
  return queue(mhd_connection, exchange, std::move(answer), true);
}

// Drops the request body read so far, and gives back its memory.
void drop_body(HttpDaemon& daemon, Exchange& exchange) {
  std::string().swap(exchange.body);
  daemon.budget->release(exchange.holding);
}

MHD_Result begin_request(HttpDaemon& daemon, MHD_Connection* mhd_connection, Exchange& exchange,
                         const char* method, const char* version) {
  if (exchange.connection != nullptr && exchange.connection->refused) return MHD_NO;
  exchange.headers_read = true;
  exchange.started = SteadyClock::now();
  exchange.method = method != nullptr ? method : "";
  exchange.version = version != nullptr ? version : "";
  if (Connection* c = exchange.connection) c->enter(Phase::body);
  RequestHead head;
  head.method = exchange.method;
  head.version = exchange.version;
  MHD_get_connection_values(mhd_connection, MHD_HEADER_KIND, collect_header, &head);
  head.over_capacity = exchange.connection != nullptr && exchange.connection->over_capacity;
  identify_client(daemon.settings, forwarding_of(head), exchange);
  // Behind a trusted proxy, the share is the client's the proxy names.
  exchange.holding.client = exchange.client_address;
  const MemoryBudget& budget = *daemon.budget;
  head.bytes_in_flight = budget.held();
  head.client_bytes_in_flight = budget.held_by(exchange.holding.client);
  if (auto refusal =
          screen_request(head, {daemon.settings.max_body, budget.total(), budget.per_client()})) {
    return refuse(mhd_connection, exchange, std::move(refusal->answer));
  }
  // The body goes into one buffer of its declared size, copied no further.
  // Only the bytes that arrive are counted: pages never written to are not
  // resident, and a client that declares much and sends nothing holds nothing.
  if (const auto length = declared_body_length(head)) {
    exchange.body.reserve(*length);
    huge_pages::advise(exchange.body.data(), exchange.body.capacity());
  }
  return MHD_YES;
}

MHD_Result take_body(HttpDaemon& daemon, Exchange& exchange, const char* data, std::size_t* size) {
  const std::size_t length = *size;
  *size = 0;
  if (exchange.connection != nullptr) exchange.connection->received += length;
  exchange.body_received += length;
  // Chunked bodies have no declared size: the limit is checked as they
  // come. The server takes an answer only before or after a body, so the
  // rest of an oversized one is read and dropped for the 413, up to a bound
  // past which the connection is closed unanswered.
  const std::size_t max_body = daemon.settings.max_body;
  if (exchange.body_received > max_body) {
    if (!exchange.too_large) drop_body(daemon, exchange);
    exchange.too_large = true;
    if (exchange.body_received - max_body <= kMaxDiscarded) return MHD_YES;
    exchange.closed_status = 413;
    exchange.closed_detail = "closed unanswered: body past the size limit";
    return MHD_NO;
  }
  // A body that meets the memory budget on its way in is dropped at once
  // and the rest of it read into nothing (it is within the size limit),
  // to answer 503 once it ends.
  if (exchange.no_room) return MHD_YES;
  if (!daemon.budget->add_body(exchange.holding, length)) {
    exchange.no_room = true;
    drop_body(daemon, exchange);
    return MHD_YES;
  }
  exchange.body.append(data, length);
  return MHD_YES;
}

// HEAD reaches the handler as HEAD: what answers it like GET does so, and
// nothing that changes state takes it for GET. The server sends the
// headers alone.
Response call_handler(const HttpDaemon& daemon, Exchange& exchange, bool may_answer_later) {
  try {
    const bool with_body = carries_body(exchange.method);
    const std::string_view body = with_body ? std::string_view(exchange.body) : std::string_view();
    Request request{exchange.method,
                    exchange.path,
                    body,
                    exchange.client_address,
                    exchange.request_id,
                    with_body ? &exchange.body : nullptr,
                    exchange.called_again,
                    may_answer_later ? &exchange.answer_later : nullptr,
                    &exchange.reserve_answer};
    return daemon.handler(request);
  } catch (...) {
    Response answer = error_answer(500, "INTERNAL_ERROR", "Internal server error");
    answer.log_detail = "unexpected exception";
    return answer;
  }
}

// Sends the handler's answer in place of the request body held so far,
// counting what it holds in place of the body and of the room reserved.
MHD_Result answer_with(HttpDaemon& daemon, MHD_Connection* mhd_connection, Exchange& exchange,
                       Response answer) {
  std::string().swap(exchange.body);
  daemon.budget->hold_answer(exchange.holding, answer);
  return queue(mhd_connection, exchange, std::move(answer), false);
}

// Suspends the connection while a pool thread calls the handler again, where
// it may wait.
MHD_Result call_again_on_pool(HttpDaemon& daemon, MHD_Connection* mhd_connection,
                              Exchange& exchange) {
  exchange.called_again = true;
  daemon.count_suspended(exchange, true);
  MHD_suspend_connection(mhd_connection);
  const bool write = carries_body(exchange.method);
  (write ? daemon.writes : daemon.waiting_reads).submit([&daemon, &exchange, mhd_connection] {
    exchange.answer = call_handler(daemon, exchange, false);
    MHD_resume_connection(mhd_connection);
  });
  return MHD_YES;
}

// Acts on the handler's answer: calls it again on a pool where it asked to
// be, once, or sends the answer.
MHD_Result act_on(HttpDaemon& daemon, MHD_Connection* mhd_connection, Exchange& exchange,
                  Response answer) {
  if (answer.call_again && !exchange.called_again) {
    return call_again_on_pool(daemon, mhd_connection, exchange);
  }
  return answer_with(daemon, mhd_connection, exchange, std::move(answer));
}

// Suspends the connection until the handler's later answer comes, unless
// it has come already.
MHD_Result await_later_answer(HttpDaemon& daemon, MHD_Connection* mhd_connection,
                              Exchange& exchange) {
  std::lock_guard lock(exchange.later_mutex);
  // It may have found before it returned that it would wait after all.
  if (exchange.answered_later) {
    return act_on(daemon, mhd_connection, exchange, std::move(exchange.answer));
  }
  // The server calls finish_request again for the exchange once it is resumed.
  exchange.waiting_for_later = true;
  daemon.count_suspended(exchange, true);
  MHD_suspend_connection(mhd_connection);
  return MHD_YES;
}

MHD_Result finish_request(HttpDaemon& daemon, MHD_Connection* mhd_connection, Exchange& exchange) {
  if (exchange.status != 0) return MHD_YES;  // answered already
  if (exchange.suspended) {
    // Back from a pool, or answered later; resuming the connection made
    // the handler's answer visible to this thread. Counted as delivering
    // before it stops counting as suspended, so that a stop never sees
    // neither and closes the connection under its answer.
    daemon.count_delivering(exchange, true);
    daemon.count_suspended(exchange, false);
    const MHD_Result acted = act_on(daemon, mhd_connection, exchange, std::move(exchange.answer));
    if (exchange.status == 0) daemon.count_delivering(exchange, false);  // suspended again
    return acted;
  }
  if (exchange.too_large) {
    return refuse(mhd_connection, exchange, too_large_answer(daemon.settings.max_body));
  }
  if (exchange.no_room) {
    Response busy = busy_answer();
    busy.log_detail = "no memory for the body";
    return refuse(mhd_connection, exchange, std::move(busy));
  }
  // An answer that may be large is made only once the handler has
  // reserved room for its size (memory_budget.h). Where it may wait
  // (core/waiting.h), it waits a while for answers in the making to leave room.
  exchange.reserve_answer = [&daemon, &exchange](std::size_t bytes) {
    if (!waiting::allowed()) return daemon.budget->reserve_answer(exchange.holding, bytes);
    return daemon.budget->reserve_answer_waiting(exchange.holding, bytes,
                                                 SteadyClock::now() + kRoomWait);
  };
  // The body is in: from here on the time is the service's.
  if (exchange.connection != nullptr) exchange.connection->enter(Phase::answering);
  exchange.answer_later = [&exchange, mhd_connection](Response answer) {
    std::unique_lock lock(exchange.later_mutex);
    exchange.answer = std::move(answer);
    exchange.answered_later = true;
    if (!exchange.waiting_for_later) return;  // the handler has not yet returned
    lock.unlock();
    MHD_resume_connection(mhd_connection);
  };
  Response answer;
  {
    const waiting::Forbidden here;
    answer = call_handler(daemon, exchange, true);
  }
  if (answer.later) return await_later_answer(daemon, mhd_connection, exchange);
  return act_on(daemon, mhd_connection, exchange, std::move(answer));
}

MHD_Result answer_request(void* cls, MHD_Connection* mhd_connection, const char* url,
                          const char* method, const char* version, const char* upload_data,
                          std::size_t* upload_data_size, void** request_context) {
  auto& daemon = *static_cast<HttpDaemon*>(cls);
  auto* exchange = static_cast<Exchange*>(*request_context);
  try {
    if (exchange == nullptr) {  // not seen by the request-line callback
      exchange = new Exchange;
      exchange->path = url != nullptr ? url : "";
      exchange->request_id = make_request_id();
      *request_context = exchange;
    }
    if (!exchange->headers_read)
      return begin_request(daemon, mhd_connection, *exchange, method, version);
    if (*upload_data_size > 0) {
      return take_body(daemon, *exchange, upload_data, upload_data_size);
    }
    return finish_request(daemon, mhd_connection, *exchange);
  } catch (...) {
    return MHD_NO;  // out of memory: drop the connection
  }
}

void* on_request_line(void* cls, const char* uri, MHD_Connection* mhd_connection) {
  (void)cls;
  auto* exchange = new Exchange;
  exchange->path = decode_path(uri != nullptr ? uri : "");
  exchange->request_id = make_request_id();
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(mhd_connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (info != nullptr && info->socket_context != nullptr) {
    exchange->connection = static_cast<Connection*>(info->socket_context);
    exchange->connection->in_request = true;
    exchange->client_address = exchange->connection->peer_address;
  }
  return exchange;
}

void report(const HttpDaemon& daemon, const Exchange& exchange, int status, std::string_view detail,
            bool timed) {
  if (!daemon.settings.on_exchange) return;
  std::optional<std::chrono::nanoseconds> duration;
  if (timed && exchange.headers_read) duration = SteadyClock::now() - exchange.started;
  daemon.settings.on_exchange({exchange.method, exchange.path, status, duration, detail,
                               exchange.client_address, exchange.request_id});
}

// The log's word for an answer the client did not get in full.
std::string_view cut_short(MHD_RequestTerminationCode code) {
  switch (code) {
    case MHD_REQUEST_TERMINATED_TIMEOUT_REACHED:
      return "answer cut short: the client stopped reading";
    case MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN:
      return "answer cut short: the service stopped";
    default:
      return "answer cut short: the connection broke";
  }
}

void on_completed(void* cls, MHD_Connection* mhd_connection, void** request_context,
                  MHD_RequestTerminationCode code) {
  auto& daemon = *static_cast<HttpDaemon*>(cls);
  std::unique_ptr<Exchange> exchange(static_cast<Exchange*>(*request_context));
  *request_context = nullptr;
  if (!exchange) return;
  // Resumed, but dropped before its thread saw it again.
  if (exchange->suspended) daemon.count_suspended(*exchange, false);
  daemon.count_delivering(*exchange, false);
  daemon.budget->release(exchange->holding);
  Connection* c = exchange->connection;
  if (exchange->status != 0 && code == MHD_REQUEST_TERMINATED_COMPLETED_OK) {
    report(daemon, *exchange, exchange->status, exchange->detail, true);
  } else if (exchange->status != 0) {
    // Logged apart from answers given: the client did not get this one.
    std::string detail(cut_short(code));
    if (!exchange->detail.empty()) detail += "; " + exchange->detail;
    report(daemon, *exchange, kCutShortStatus, detail, true);
  } else if (exchange->closed_status != 0) {
    report(daemon, *exchange, exchange->closed_status, exchange->closed_detail, true);
  } else if (const MHD_ConnectionInfo* info =
                 MHD_get_connection_info(mhd_connection, MHD_CONNECTION_INFO_HTTP_STATUS);
             info != nullptr && info->http_status != 0) {
    // The server's own answer to a request it could not parse.
    report(daemon, *exchange, static_cast<int>(info->http_status), {}, false);
  } else if (c != nullptr && c->cut == Cut::headers_late) {
    report(daemon, *exchange, 408, "closed unanswered: headers not in time", false);
  } else if (c != nullptr && c->cut == Cut::body_slow) {
    report(daemon, *exchange, 408, "closed unanswered: body slower than the minimum rate", true);
  } else if (code == MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN) {
    report(daemon, *exchange, 503, "closed unanswered: the service stopped", true);
  }
  // A client that went away before its answer was sent leaves no log line.
  if (c != nullptr) {
    // A kept-alive connection waits for its next request's headers from now.
    c->received = 0;
    c->enter(Phase::headers);
    c->in_request = false;
    if (daemon.stopping) {
      std::lock_guard lock(daemon.mutex);
      daemon.wake.notify_all();
    }
  }
}

void on_connection(void* cls, MHD_Connection* mhd_connection, void** socket_context,
                   MHD_ConnectionNotificationCode code) {
  auto& daemon = *static_cast<HttpDaemon*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* c = new Connection;
    c->enter(Phase::headers);
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(mhd_connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    c->fd = info != nullptr ? info->connect_fd : -1;
    const MHD_ConnectionInfo* peer =
        MHD_get_connection_info(mhd_connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (peer != nullptr) c->peer_address = address_text(peer->client_addr);
    *socket_context = c;
    std::lock_guard lock(daemon.mutex);
    if (!daemon.admit(*c)) {
      // Closed at once, as if never accepted; anything it sent is dropped.
      c->refused = true;
      ::shutdown(c->fd, SHUT_RDWR);
      return;
    }
    c->over_capacity = daemon.connections.size() >= daemon.settings.max_connections;
    daemon.connections.insert(c);
    return;
  }
  auto* c = static_cast<Connection*>(*socket_context);
  if (c == nullptr) return;
  {
    std::lock_guard lock(daemon.mutex);
    daemon.forget(*c);
    daemon.connections.erase(c);
    if (daemon.stopping) daemon.wake.notify_all();
  }
  delete c;
  *socket_context = nullptr;
}

std::string url_host(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

// A listening socket on host:port, non-blocking, with its bound port.
struct Listener {
  int fd = -1;
  int port = 0;
  bool ipv6 = false;
};

Result<Listener> listen_on(const HttpSettings& settings) {
  const std::string where = url_host(settings.host) + ":" + std::to_string(settings.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(settings.port);
  if (const int status = getaddrinfo(settings.host.c_str(), port_text.c_str(), &hints, &found);
      status != 0) {
    return fail("cannot listen on " + where + ": " + gai_strerror(status));
  }
  int error = 0;
  Listener listener;
  for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
    const int fd = socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      error = errno;
      continue;
    }
    // SO_REUSEADDR lets a restart bind while old connections linger; no
    // SO_REUSEPORT, which would let a second instance silently take half
    // the requests.
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, address->ai_addr, address->ai_addrlen) != 0 ||
        ::listen(fd, kListenBacklog) != 0) {
      error = errno;
      close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t bound_size = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size);
    listener.fd = fd;
    listener.ipv6 = bound.ss_family == AF_INET6;
    listener.port = ntohs(listener.ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    break;
  }
  freeaddrinfo(found);
  if (listener.fd < 0) {
    return fail("cannot listen on " + where +
                (error != 0 ? ": " + os_error_without_number(error) : std::string()));
  }
  return listener;
}

// Every connection holds a socket: let the process hold as many as allowed.
void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

HttpServer::HttpServer(std::unique_ptr<HttpDaemon> daemon, std::string base_url)
    : daemon_(std::move(daemon)), base_url_(std::move(base_url)) {}

HttpServer::~HttpServer() = default;

Result<std::unique_ptr<HttpServer>> HttpServer::bind(Handler handler,
                                                     const HttpSettings& settings) {
  auto daemon = std::make_unique<HttpDaemon>();
  daemon->handler = std::move(handler);
  daemon->settings = settings;
  daemon->budget =
      std::make_unique<MemoryBudget>(settings.max_in_flight, settings.max_body + kAnswerBeyondBody);
  const bool tls = settings.tls_cert.has_value() && settings.tls_key.has_value();
  if (tls) {
    if (auto loaded = install_tls_credentials(*settings.tls_cert, *settings.tls_key); !loaded) {
      return fail("cannot load the TLS certificate and key: " + loaded.error().message);
    }
  }

  auto listener = listen_on(settings);
  if (!listener) return fail(listener.error().message);
  raise_open_file_limit();

  // poll(), not epoll: with epoll a thread that woke took several waiting
  // connections at once, and a burst of 16 went to one to four of the eight
  // threads while the rest idled; with poll() they spread over five or
  // six, and so does the work of making their answers.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_ALLOW_SUSPEND_RESUME;
  if (tls) flags |= MHD_USE_TLS;
  if (listener->ipv6) flags |= MHD_USE_IPv6;
  MHD_OptionItem tls_options[] = {
      {MHD_OPTION_HTTPS_CERT_CALLBACK, 0, tls_certificate_callback()},
      {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(daemon->settings.tls_priorities.c_str())},
      {MHD_OPTION_END, 0, nullptr},
  };
  MHD_OptionItem no_options[] = {{MHD_OPTION_END, 0, nullptr}};
  // Past max_connections a connection is still taken, to be answered 503;
  // past this headroom the server stops accepting until one ends, and the
  // kernel holds new ones in the listen backlog.
  const unsigned limit = settings.max_connections + settings.max_connections / 4 + kThreads * 4;
  daemon->mhd = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &answer_request, daemon.get(), MHD_OPTION_LISTEN_SOCKET,
      listener->fd, MHD_OPTION_THREAD_POOL_SIZE, kThreads, MHD_OPTION_CONNECTION_LIMIT, limit,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(settings.request_timeout.count()),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_NOTIFY_COMPLETED,
      &on_completed, daemon.get(), MHD_OPTION_NOTIFY_CONNECTION, &on_connection, daemon.get(),
      MHD_OPTION_URI_LOG_CALLBACK, &on_request_line, daemon.get(),
      MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, MHD_OPTION_ARRAY, tls ? tls_options : no_options,
      MHD_OPTION_END);
  if (daemon->mhd == nullptr) {
    close(listener->fd);
    return fail(tls ? "cannot start the HTTPS server; are the --tls-priorities '" +
                          settings.tls_priorities + "' valid?"
                    : "cannot start the HTTP server");
  }
  std::string base_url = std::string(tls ? "https://" : "http://") + url_host(settings.host) + ":" +
                         std::to_string(listener->port);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(daemon), std::move(base_url)));
}

void HttpServer::run() {
  HttpDaemon& d = *daemon_;
  std::unique_lock lock(d.mutex);
  while (!d.stopping) {
    d.wake.wait_for(lock, kSweepInterval);
    d.sweep(SteadyClock::now());
  }
  lock.unlock();
  // No new connections from here on; the kernel refuses them.
  if (const MHD_socket listening = MHD_quiesce_daemon(d.mhd); listening != MHD_INVALID_SOCKET) {
    close(listening);
  }
  lock.lock();
  const auto deadline = SteadyClock::now() + d.settings.shutdown_grace;
  while (!d.stop_now && d.requests_in_progress() > 0 && SteadyClock::now() < deadline) {
    d.wake.wait_for(lock, kSweepInterval);
    d.sweep(SteadyClock::now());
  }
  lock.unlock();
  // A suspended connection must be back before the server stops: the
  // handlers still running are waited for, however long they take.
  d.settle();
  // Their answers go out before the connections close, unless a client
  // leaves one unread for longer than it may.
  d.deliver(SteadyClock::now() + d.settings.request_timeout);
  // Closes every connection left; their callbacks take the mutex.
  MHD_stop_daemon(d.mhd);
  d.mhd = nullptr;
}

Result<void> HttpServer::reload_tls() {
  const HttpSettings& settings = daemon_->settings;
  if (!settings.tls_cert || !settings.tls_key) return fail("not serving HTTPS");
  return install_tls_credentials(*settings.tls_cert, *settings.tls_key);
}

void HttpServer::stop() {
  std::lock_guard lock(daemon_->mutex);
  daemon_->stopping = true;
  daemon_->wake.notify_all();
}

void HttpServer::stop_now() {
  std::lock_guard lock(daemon_->mutex);
  daemon_->stopping = true;
  daemon_->stop_now = true;
  daemon_->wake.notify_all();
}

}  // namespace server
