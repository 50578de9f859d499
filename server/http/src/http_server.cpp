// The daemon: libmicrohttpd's callbacks, composed of the parts beside this
// file (listener, request head, body intake, answer slot and queue, the
// log's record of an ended exchange), and the server's start, run and stop.

#include "http/http_server.h"

#include <microhttpd.h>
#include <unistd.h>

#include "answer_queue.h"
#include "answer_slot.h"
#include "body_intake.h"
#include "exchange_end.h"
#include "http_daemon.h"
#include "listener.h"
#include "request_head.h"
#include "tls_credentials.h"

namespace server {

namespace {

// Threads that each watch their share of the connections with poll() and
// call the handler for requests read in full. A slow client costs a socket
// and a little memory, never a thread. They never wait for the disk:
// a handler hands such work on and answers later, and a thread that waited
// would hold up every other connection it serves.
constexpr unsigned kThreads = 8;
// Memory for one connection's request line, headers and read buffer; larger
// headers are answered 431.
constexpr std::size_t kConnectionMemory = 32 * 1024;
// The largest answer is the largest body and the JSON around it: a client
// address's share of the budget is never less.
constexpr std::size_t kAnswerBeyondBody = 16 * 1024;
// How often the deadlines are checked.
constexpr auto kSweepInterval = std::chrono::milliseconds(200);

bool carries_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Queues `answer` and records it for the log.
MHD_Result queue(MHD_Connection* mhd_connection, Exchange& exchange, Response answer, bool close) {
  const MHD_Result queued = queue_answer(mhd_connection, answer, exchange.request_id, close);
  if (queued == MHD_YES) {
    exchange.status = answer.status;
    exchange.detail = std::move(answer.log_detail);
  }
  if (exchange.connection != nullptr) exchange.connection->enter(Phase::answering);
  return queued;
}

// A refusal by the HTTP layer itself closes the connection: the request's
// body may be unread, and must never be taken for the next request.
MHD_Result refuse(MHD_Connection* mhd_connection, Exchange& exchange, Response answer) {
  return queue(mhd_connection, exchange, std::move(answer), true);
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
  head.headers = headers_of(mhd_connection);
  head.over_capacity = exchange.connection != nullptr && exchange.connection->over_capacity;
  if (exchange.connection != nullptr) {
    identify_client(daemon.settings.trusted_proxies, exchange.connection->peer_address, head,
                    exchange.client_address, exchange.request_id);
  }
  // Behind a trusted proxy, the share is the client's the proxy names.
  exchange.holding.client = exchange.client_address;
  const MemoryBudget& budget = *daemon.budget;
  head.bytes_in_flight = budget.held();
  head.client_bytes_in_flight = budget.held_by(exchange.holding.client);
  if (auto refusal =
          screen_request(head, {daemon.settings.max_body, budget.total(), budget.per_client()},
                         daemon.settings.error_answer)) {
    return refuse(mhd_connection, exchange, std::move(refusal->answer));
  }
  expect_body(exchange, declared_body_length(head));
  return MHD_YES;
}

// Calls the handler with a Responder for the exchange's slot. HEAD reaches
// the handler as HEAD: what answers it like GET does so, and nothing that
// changes state takes it for GET. The server sends the headers alone.
void call_handler(const HttpDaemon& daemon, Exchange& exchange) {
  const bool with_body = carries_body(exchange.method);
  const Request request{exchange.method,
                        exchange.path,
                        with_body ? std::string_view(exchange.body) : std::string_view(),
                        exchange.client_address,
                        exchange.request_id,
                        with_body ? &exchange.body : nullptr};
  // Gone at the end of this scope: unless the handler kept a copy, the
  // slot has its answer by then, the handler's or the dropped request's.
  const Responder responder(exchange.slot);
  try {
    daemon.handler(request, responder);
  } catch (...) {
    responder(unexpected_exception_answer(daemon.settings.error_answer));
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

MHD_Result finish_request(HttpDaemon& daemon, MHD_Connection* mhd_connection, Exchange& exchange) {
  if (exchange.status != 0) return MHD_YES;  // answered already
  if (exchange.suspended) {
    // Resumed by the answer, which resuming made visible to this thread.
    // Counted as delivering before it stops counting as awaited, so that a
    // stop never sees neither and closes the connection under its answer.
    exchange.suspended = false;
    daemon.count_delivering(exchange, true);
    daemon.answer_came(exchange);
    return answer_with(daemon, mhd_connection, exchange, exchange.slot->take());
  }
  const ErrorAnswer words = daemon.settings.error_answer;
  if (exchange.too_large) {
    return refuse(mhd_connection, exchange, too_large_answer(daemon.settings.max_body, words));
  }
  if (exchange.no_room) {
    Response busy = busy_answer(words);
    busy.log_detail = "no memory for the body";
    return refuse(mhd_connection, exchange, std::move(busy));
  }
  // A stop that waits for the answers awaited calls no more handlers: one
  // whose answer came after the server had stopped would be lost.
  if (!daemon.await_answer(exchange)) {
    Response busy = busy_answer(words);
    busy.log_detail = "the service is stopping";
    return refuse(mhd_connection, exchange, std::move(busy));
  }
  // The body is in: from here on the time is the service's.
  if (exchange.connection != nullptr) exchange.connection->enter(Phase::answering);
  exchange.slot =
      std::make_shared<AnswerSlot>(mhd_connection, *daemon.budget, exchange.holding, words);
  call_handler(daemon, exchange);
  // An answer given before the handler returned goes out at once; else the
  // connection waits, holding no thread, and the server calls this again
  // once the answer has resumed it.
  auto answer = exchange.slot->take_or_suspend([&] {
    exchange.suspended = true;
    MHD_suspend_connection(mhd_connection);
  });
  if (!answer) return MHD_YES;
  daemon.answer_came(exchange);
  return answer_with(daemon, mhd_connection, exchange, std::move(*answer));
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
      const std::size_t size = std::exchange(*upload_data_size, 0);
      return take_body(*daemon.budget, daemon.settings.max_body, *exchange, upload_data, size)
                 ? MHD_YES
                 : MHD_NO;
    }
    return finish_request(daemon, mhd_connection, *exchange);
  } catch (...) {
    return MHD_NO;  // out of memory: drop the connection
  }
}

void* on_request_line(void* /*cls*/, const char* uri, MHD_Connection* mhd_connection) {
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

void report(const HttpDaemon& daemon, const Exchange& exchange, const LoggedEnd& end) {
  std::optional<std::chrono::nanoseconds> duration;
  if (end.timed && exchange.headers_read) duration = SteadyClock::now() - exchange.started;
  daemon.settings.on_exchange({exchange.method, exchange.path, end.status, duration, end.detail,
                               exchange.client_address, exchange.request_id});
}

void on_completed(void* cls, MHD_Connection* mhd_connection, void** request_context,
                  MHD_RequestTerminationCode code) {
  auto& daemon = *static_cast<HttpDaemon*>(cls);
  std::unique_ptr<Exchange> exchange(static_cast<Exchange*>(*request_context));
  *request_context = nullptr;
  if (!exchange) return;
  // Resumed, but dropped before its thread saw it again.
  daemon.answer_came(*exchange);
  daemon.count_delivering(*exchange, false);
  // Nothing more is reserved for it, before what it holds is given back.
  if (exchange->slot) exchange->slot->close();
  daemon.budget->release(exchange->holding);
  if (daemon.settings.on_exchange) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(mhd_connection, MHD_CONNECTION_INFO_HTTP_STATUS);
    const unsigned server_status = info != nullptr ? info->http_status : 0;
    if (const auto end = logged_end(*exchange, code, server_status)) {
      report(daemon, *exchange, *end);
    }
  }
  if (Connection* c = exchange->connection) {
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

}  // namespace

HttpServer::HttpServer(std::unique_ptr<HttpDaemon> daemon, std::string base_url)
    : daemon_(std::move(daemon)), base_url_(std::move(base_url)) {}

HttpServer::~HttpServer() = default;

Result<std::unique_ptr<HttpServer>> HttpServer::bind(Handler handler,
                                                     const HttpSettings& settings) {
  auto daemon = std::make_unique<HttpDaemon>();
  daemon->handler = std::move(handler);
  daemon->settings = settings;
  if (daemon->settings.error_answer == nullptr) daemon->settings.error_answer = plain_error_answer;
  daemon->budget =
      std::make_unique<MemoryBudget>(settings.max_in_flight, settings.max_body + kAnswerBeyondBody);
  const bool tls = settings.tls_cert.has_value() && settings.tls_key.has_value();
  if (tls) {
    if (auto loaded = install_tls_credentials(*settings.tls_cert, *settings.tls_key); !loaded) {
      return fail("cannot load the TLS certificate and key: " + loaded.error().message);
    }
  }

  auto listener = listen_on(settings.host, settings.port);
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
  // A suspended connection must be back before the server stops: no more
  // handlers are called, and the answers still awaited are waited for,
  // however long they take.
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
  // No handler is called from here on, not even within the stop's grace.
  daemon_->closing = true;
  daemon_->wake.notify_all();
}

}  // namespace server
