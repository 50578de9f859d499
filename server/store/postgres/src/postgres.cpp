#include "postgres.h"

#include <endian.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "store/store_errors.h"

namespace server::pg {

namespace {

// The first line of libpq's message, without its trailing line feed.
std::string first_line(const char* message) {
  std::string text = message ? message : "";
  if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
  return text;
}

// SQLSTATE classes meaning the server could not be reached, is going
// away, or did not finish in time (a statement or lock timeout, a
// deadlock), rather than that it refused the command.
bool is_passing_state(std::string_view state) {
  return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03" ||
         state == "57014" || state == "55P03" || state == "40P01" || state == "53300";
}

// disk_full, out_of_memory and friends: no room to keep the change.
bool is_full_state(std::string_view state) {
  return state == "53100" || state == "53200";
}

std::atomic<NoticeSink> notice_sink = nullptr;

// The longest a connection may take to be made.
constexpr std::chrono::seconds kConnectTime{5};

// Waits until `connection`'s socket is ready for `events`, or `until`
// passes; whether it became ready (or failed, which the caller then finds).
bool wait_for_socket(PGconn* connection, short events,
                     std::chrono::steady_clock::time_point until) {
  for (;;) {
    int wait_ms = -1;
    if (until != std::chrono::steady_clock::time_point::max()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    pollfd ready{.fd = PQsocket(connection), .events = events, .revents = 0};
    if (ready.fd < 0) return true;
    const int found = ::poll(&ready, 1, wait_ms);
    if (found > 0) return true;
    if (found < 0 && errno != EINTR) return true;
  }
}

void pass_notice(void*, const char* message) {
  if (const NoticeSink sink = notice_sink.load()) sink(first_line(message));
}

}  // namespace

Params& Params::add(const char* value, std::size_t length, int format) {
  values_.push_back(value);
  lengths_.push_back(static_cast<int>(length));
  formats_.push_back(format);
  return *this;
}

Params& Params::text(std::string_view value) {
  // Binary format: the bytes as they are, with their length; an empty value
  // still needs a non-null pointer.
  return add(value.data() ? value.data() : "", value.size(), 1);
}

Params& Params::optional_text(const std::optional<std::string>& value) {
  return value ? text(*value) : add(nullptr, 0, 0);
}

Params& Params::owned_text(std::string value) {
  return text(owned_.emplace_back(std::move(value)));
}

Params& Params::owned_optional_text(std::optional<std::string> value) {
  return value ? owned_text(std::move(*value)) : add(nullptr, 0, 0);
}

Params& Params::owned_bytes(std::span<const unsigned char> value) {
  return text(owned_.emplace_back(value.begin(), value.end()));
}

Params& Params::text_array(const std::vector<std::string>& values) {
  // Every element quoted, with its quotes and backslashes escaped: any
  // text, even empty or "NULL", stays itself.
  std::string literal = "{";
  for (const std::string& value : values) {
    if (literal.size() > 1) literal += ',';
    literal += '"';
    for (const char c : value) {
      if (c == '"' || c == '\\') literal += '\\';
      literal += c;
    }
    literal += '"';
  }
  literal += '}';
  const std::string& owned = owned_.emplace_back(std::move(literal));
  return add(owned.c_str(), owned.size(), 0);
}

Params& Params::integer_array(const std::vector<std::int64_t>& values) {
  std::string literal = "{";
  for (const std::int64_t value : values) {
    if (literal.size() > 1) literal += ',';
    literal += std::to_string(value);
  }
  literal += '}';
  const std::string& owned = owned_.emplace_back(std::move(literal));
  return add(owned.c_str(), owned.size(), 0);
}

Params& Params::integer(std::int64_t value) {
  const std::string& owned = owned_.emplace_back(std::to_string(value));
  return add(owned.c_str(), owned.size(), 0);
}

Params& Params::optional_integer(std::optional<std::int64_t> value) {
  return value ? integer(*value) : add(nullptr, 0, 0);
}

Params& Params::bytes(std::span<const unsigned char> value) {
  return add(value.data() ? reinterpret_cast<const char*>(value.data()) : "", value.size(), 1);
}

std::int64_t Rows::affected() const {
  const char* count = PQcmdTuples(result_.get());
  return count && *count ? std::stoll(count) : 0;
}

std::int64_t Rows::integer(int row, int column) const {
  const char* value = PQgetvalue(result_.get(), row, column);
  switch (PQgetlength(result_.get(), row, column)) {
    case 1:
      return static_cast<unsigned char>(value[0]);
    case 2: {
      std::uint16_t raw;
      std::memcpy(&raw, value, sizeof raw);
      return static_cast<std::int16_t>(be16toh(raw));
    }
    case 4: {
      std::uint32_t raw;
      std::memcpy(&raw, value, sizeof raw);
      return static_cast<std::int32_t>(be32toh(raw));
    }
    case 8: {
      std::uint64_t raw;
      std::memcpy(&raw, value, sizeof raw);
      return static_cast<std::int64_t>(be64toh(raw));
    }
    default:
      return 0;
  }
}

std::optional<std::int64_t> Rows::optional_integer(int row, int column) const {
  if (is_null(row, column)) return std::nullopt;
  return integer(row, column);
}

std::string Rows::text(int row, int column) const {
  return std::string(PQgetvalue(result_.get(), row, column),
                     static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
}

std::optional<std::string> Rows::optional_text(int row, int column) const {
  if (is_null(row, column)) return std::nullopt;
  return text(row, column);
}

std::span<const unsigned char> Rows::bytes(int row, int column) const {
  return {reinterpret_cast<const unsigned char*>(PQgetvalue(result_.get(), row, column)),
          static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}

void set_notice_sink(NoticeSink sink) {
  notice_sink = sink;
}

Result<Connection> Connection::connect(const std::string& uri, std::chrono::milliseconds timeout,
                                       std::optional<Clock::time_point> deadline) {
  // Later keywords override the URI's; earlier ones are defaults it may override.
  // A database host gone silent fails a request within seconds rather than
  // after the system's TCP retry limit (many minutes).
  const char* const keys[] = {"keepalives_idle", "tcp_user_timeout", "application_name", "dbname",
                              nullptr};
  const char* const values[] = {"30", "10000", "quorrel-server", uri.c_str(), nullptr};
  // Connecting step by step, so that it ends by the deadline: at most five
  // seconds, or less when the caller has less.
  const auto limit =
      std::min(Clock::now() + kConnectTime, deadline.value_or(Clock::time_point::max()));
  Connection connection(PQconnectStartParams(keys, values, 1));
  PGconn* raw = connection.connection_.get();
  if (!raw) return fail(unavailable_error("out of memory"));
  for (auto step = PGRES_POLLING_WRITING; step != PGRES_POLLING_OK;) {
    if (step == PGRES_POLLING_FAILED || PQstatus(raw) == CONNECTION_BAD) {
      return fail(unavailable_error(first_line(PQerrorMessage(raw))));
    }
    if (!wait_for_socket(raw, step == PGRES_POLLING_READING ? POLLIN : POLLOUT, limit)) {
      return fail(unavailable_error("database: connecting took too long"));
    }
    step = PQconnectPoll(raw);
  }
  PQsetNoticeProcessor(connection.connection_.get(), pass_notice, nullptr);
  // Notices such as "already exists, skipping" mean nothing to an operator.
  const std::string ms = std::to_string(timeout.count());
  if (auto set = connection.run_script("SET statement_timeout = " + ms + "; SET lock_timeout = " +
                                       ms + "; SET client_min_messages = warning");
      !set) {
    return fail(set.error());
  }
  return connection;
}

bool Connection::healthy() {
  if (broken_) return false;
  PGconn* connection = connection_.get();
  // Reads whatever the server sent meanwhile: a connection it closed (a
  // restart, an idle timeout) is found broken here rather than by a request.
  // Parsing it passes what came outside any command, such as the message
  // of a session ended by the server, to the notice log.
  if (PQstatus(connection) == CONNECTION_OK && PQconsumeInput(connection) == 1) {
    (void)PQisBusy(connection);
  }
  return PQstatus(connection) == CONNECTION_OK && PQtransactionStatus(connection) == PQTRANS_IDLE;
}

Result<Rows> Connection::exec(std::string_view sql, const Params& params) {
  return exec_until(sql, params, deadline_);
}

Result<Rows> Connection::exec_past_deadline(std::string_view sql, const Params& params) {
  return exec_until(sql, params, std::nullopt);
}

Result<Rows> Connection::exec_until(std::string_view sql, const Params& params,
                                    std::optional<Clock::time_point> deadline) {
  PGconn* connection = connection_.get();
  if (broken_) return fail(unavailable_error("database: the connection was abandoned"));
  const std::string command(sql);
  if (!deadline) {
    return checked(Rows(PQexecParams(connection, command.c_str(), params.count(), nullptr,
                                     params.values(), params.lengths(), params.formats(), 1)));
  }
  if (Clock::now() >= *deadline) {
    return fail(unavailable_error("database: no time was left for the command"));
  }
  if (PQsendQueryParams(connection, command.c_str(), params.count(), nullptr, params.values(),
                        params.lengths(), params.formats(), 1) == 0) {
    return checked(Rows(nullptr));
  }
  // Every result up to the end of the command, the last one kept (one
  // command gives one), as PQexecParams does.
  Rows last(nullptr);
  bool cancelled = false;
  for (;;) {
    while (PQisBusy(connection) != 0) {
      if (wait_for_socket(connection, POLLIN, cancelled ? Clock::time_point::max() : *deadline)) {
        if (PQconsumeInput(connection) == 0) break;  // PQgetResult says why
        continue;
      }
      // Out of time: the server is asked to cancel the command, which then
      // ends at once with query_canceled, a passing state.
      cancelled = true;
      std::unique_ptr<PGcancel, void (*)(PGcancel*)> cancel(PQgetCancel(connection), &PQfreeCancel);
      char reason[256];
      if (!cancel || PQcancel(cancel.get(), reason, sizeof reason) == 0) {
        broken_ = true;  // left mid-command: the pool drops it
        return fail(unavailable_error("database: the command took too long"));
      }
    }
    PGresult* result = PQgetResult(connection);
    if (result == nullptr) break;
    last = Rows(result);
  }
  return checked(std::move(last));
}

Result<Rows> Connection::checked(Rows rows) {
  PGconn* connection = connection_.get();
  const PGresult* result = rows.raw();
  const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return rows;

  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string message = primary ? primary : first_line(PQerrorMessage(connection));
  if (PQstatus(connection) != CONNECTION_OK || (state && is_passing_state(state))) {
    return fail(unavailable_error(std::move(message)));
  }
  return fail(make_error("database: " + message, state && is_full_state(state)
                                                     ? ErrorKind::storage_full
                                                     : ErrorKind::failure));
}

Result<void> Connection::run_script(const std::string& sql) {
  Rows rows(PQexec(connection_.get(), sql.c_str()));
  const PGresult* result = rows.raw();
  if (result &&
      (PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK)) {
    return {};
  }
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string message = primary ? primary : first_line(PQerrorMessage(connection_.get()));
  if (PQstatus(connection_.get()) != CONNECTION_OK) return fail(unavailable_error(message));
  return fail(make_error("database: " + message));
}

Pool::Lease::~Lease() {
  if (connection_) pool_->give_back(std::move(connection_));
}

Result<Pool::Lease> Pool::acquire(std::optional<Connection::Clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  const auto free = [&] { return closed_ || !idle_.empty() || open_ < size_; };
  for (;;) {
    if (!deadline) {
      freed_.wait(lock, free);
    } else if (!freed_.wait_until(lock, *deadline, free)) {
      return fail(unavailable_error("database: no connection came free in time"));
    }
    if (closed_) return fail(unavailable_error("the service is stopping"));
    if (idle_.empty()) break;
    auto connection = std::move(idle_.back());
    idle_.pop_back();
    if (connection->healthy()) {
      connection->set_deadline(deadline);
      return Lease(*this, std::move(connection));
    }
    --open_;  // broken while idle: dropped, and a fresh one made below
  }
  ++open_;
  lock.unlock();
  auto connection = Connection::connect(uri_, timeout_, deadline);
  if (!connection) {
    lock.lock();
    --open_;
    freed_.notify_one();
    return fail(connection.error());
  }
  connection->set_deadline(deadline);
  return Lease(*this, std::make_unique<Connection>(std::move(*connection)));
}

void Pool::give_back(std::unique_ptr<Connection> connection) {
  connection->set_deadline(std::nullopt);
  const bool keep = connection->healthy();
  if (!keep) connection.reset();
  std::lock_guard lock(mutex_);
  if (keep && !closed_) {
    idle_.push_back(std::move(connection));
  } else {
    --open_;
  }
  freed_.notify_one();
}

void Pool::close() {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    open_ -= idle_.size();
    closing.swap(idle_);
  }
  freed_.notify_all();
}

Result<Transaction> Transaction::begin(Connection& connection) {
  auto begun = connection.exec("BEGIN");
  if (!begun) return fail(begun.error());
  return Transaction(&connection);
}

Transaction::~Transaction() {
  if (connection_) (void)connection_->exec_past_deadline("ROLLBACK");
}

Result<void> Transaction::commit() {
  auto committed = connection_->exec("COMMIT");
  connection_ = nullptr;  // a failed COMMIT has ended the transaction too
  if (!committed) return fail(committed.error());
  return {};
}

}  // namespace server::pg
