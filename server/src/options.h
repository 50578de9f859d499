#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "http/http_server.h"
#include "ops/admin.h"
#include "ops/rate_limits.h"
#include "ops/request_log.h"

namespace server {

// Everything the command line sets.
struct Options {
  HttpSettings http;
  // An SQLite file path, or a postgresql:// or postgres:// connection URI.
  std::string db_path = "quorrel.db";
  // PostgreSQL connections serving requests: each commits one group of
  // writes at a time, so about one per client writing at once serves best.
  std::size_t db_connections = 16;
  std::chrono::seconds purge_interval{60};
  std::int64_t clock_offset = 0;  // seconds; for tests that need time to pass
  LogFormat log_format = LogFormat::text;
  // Where /metrics is served instead of the public listener, when set.
  std::optional<HttpSettings> metrics_http;
  RateLimits rate_limits;
  std::optional<std::int64_t> max_storage;  // bytes of sealed notes; none: no cap
  std::optional<std::int32_t> max_expiry_days;
  std::optional<std::int32_t> max_views;  // notes must have a view limit of at most this
  // Networks whose clients may create notes; empty: everyone.
  std::vector<AddressRange> create_from;
  std::chrono::milliseconds db_timeout{5000};
};

// What the command line asks for.
struct CommandLine {
  enum class Action { serve, help, version, admin };
  Action action = Action::serve;
  std::string text;  // what help and version print
  Options options;
  AdminCommand admin;  // for Action::admin
};

// Largest --max-body accepted: a body must still fit in one database value.
inline constexpr std::size_t kMaxBodyLimit = 512 * 1024 * 1024;

// Largest --clock-offset either way: 100 years of seconds.
inline constexpr std::int64_t kMaxClockOffset = std::int64_t{100} * 366 * 86400;

// Reads the arguments after the program name, or says what is wrong with them.
Result<CommandLine> parse_command_line(const std::vector<std::string>& args);

// The command whose --help a usage error in `args` should point at: the
// admin commands' own, or the service's.
std::string help_command_for(const std::vector<std::string>& args);

// The --help text, final line feed included.
std::string help_text();

}  // namespace server
