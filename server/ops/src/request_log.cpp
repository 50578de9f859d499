/*
 * Turns finished exchanges and service events into single log lines, as text or JSON, and writes
 * them to stderr. The format functions take the time as an argument and only build a string; the
 * write functions supply the current time and print the result. Method and path are escaped on the
 * way, with percent escapes in text and JSON escapes otherwise, so a request cannot start a line
 * of its own.
 */
#include "ops/request_log.h"

#include <cstdio>
#include <ctime>

#include "core/ascii.h"
#include "ops/metrics.h"

namespace server {

namespace {

// Counts bytes before escaping, so a path of 200 escaped bytes fills 600 characters. The JSON form
// applies it to the request ID and client address too.
constexpr std::size_t kMaxLoggedPath = 200;

void append_escaped(std::string& out, std::string_view text, std::size_t limit) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Reached only if there is a byte beyond the limit, so text of exactly `limit` bytes gets no
    // dots.
    if (i == limit) {
      out += "...";
      return;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    // Spaces are escaped because they separate the fields, and '%' so that a sent "%20" shows as
    // "%2520" and cannot pass for an escaped space.
    if (byte > 0x20 && byte < 0x7F && byte != '%') {
      out += static_cast<char>(byte);
    } else {
      out += '%';
      out += ascii::kUpperHex[byte >> 4];
      out += ascii::kUpperHex[byte & 0x0F];
    }
  }
}

// Milliseconds with three decimals, such as "1.500".
std::string milliseconds(std::chrono::nanoseconds duration) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  // Adding 1000 and dropping the first digit pads with zeros: 2 microseconds give "1002", then
  // "002", so "0.002".
  return std::to_string(micros / 1000) + "." + std::to_string(1000 + micros % 1000).substr(1);
}

// `text` as a JSON string, at most `limit` bytes of it.
void append_json_string(std::string& out, std::string_view text,
                        std::size_t limit = std::string_view::npos) {
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == limit) {
      out += "...";
      break;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
    } else {
      out += "\\u00";
      out += ascii::kLowerHex[byte >> 4];
      out += ascii::kLowerHex[byte & 0x0F];
    }
  }
  out += '"';
}

void write_stderr(const std::string& line) {
  // One call for the whole line, since stdio locks the stream per call and lines from several
  // threads then do not mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm parts{};
  // The reentrant form fills a local struct, so concurrent callers share no buffer.
  gmtime_r(&seconds, &parts);
  char text[32];
  const auto length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::string fraction = std::to_string(1000 + millis % 1000).substr(1);
  return std::string(text, length) + "." + fraction + "Z";
}

// An empty method or path and an absent duration are written as "-", which keeps the fields before
// the detail at fixed positions.
std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view method,
                            std::string_view path, int status,
                            std::optional<std::chrono::nanoseconds> duration,
                            std::string_view detail) {
  std::string line = utc_timestamp(when);
  line += ' ';
  append_escaped(line, method.empty() ? "-" : method, 16);
  line += ' ';
  append_escaped(line, path.empty() ? "-" : path, kMaxLoggedPath);
  line += ' ';
  line += std::to_string(status);
  line += ' ';
  line += duration ? milliseconds(*duration) + "ms" : "-";
  if (!detail.empty()) {
    line += " (";
    // The detail keeps its spaces and other characters readable; only line breaks are replaced, to
    // hold the entry on one line.
    for (char c : detail) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += ')';
  }
  line += '\n';
  return line;
}

std::string format_json_log_line(std::chrono::system_clock::time_point when,
                                 const ExchangeRecord& exchange) {
  std::string line = "{\"time\":";
  append_json_string(line, utc_timestamp(when));
  line += ",\"method\":";
  append_json_string(line, exchange.method, 16);
  line += ",\"endpoint\":";
  // The route label stands beside the raw path, so entries can be grouped without parsing ids.
  append_json_string(line, endpoint_label(exchange.path));
  line += ",\"path\":";
  append_json_string(line, exchange.path, kMaxLoggedPath);
  line += ",\"status\":" + std::to_string(exchange.status) + ",\"duration_ms\":";
  // Unquoted, so readers get a number or null. The fields below are instead left out when empty.
  line += exchange.duration ? milliseconds(*exchange.duration) : "null";
  if (!exchange.detail.empty()) {
    line += ",\"detail\":";
    append_json_string(line, exchange.detail);
  }
  if (!exchange.request_id.empty()) {
    line += ",\"request_id\":";
    append_json_string(line, exchange.request_id, kMaxLoggedPath);
  }
  if (!exchange.client_address.empty()) {
    line += ",\"client\":";
    append_json_string(line, exchange.client_address, kMaxLoggedPath);
  }
  line += "}\n";
  return line;
}

std::string format_event_line(LogFormat format, std::chrono::system_clock::time_point when,
                              LogLevel level, std::string_view event, std::string_view message) {
  // The text form carries only time and message; level and event appear in JSON alone.
  if (format == LogFormat::text) {
    std::string line = utc_timestamp(when);
    line += ' ';
    line += message;
    line += '\n';
    return line;
  }
  std::string line = "{\"time\":";
  append_json_string(line, utc_timestamp(when));
  line += ",\"level\":";
  append_json_string(line, level == LogLevel::info      ? "info"
                           : level == LogLevel::warning ? "warning"
                                                        : "error");
  line += ",\"event\":";
  append_json_string(line, event);
  line += ",\"message\":";
  append_json_string(line, message);
  line += "}\n";
  return line;
}

void write_event_line(LogFormat format, LogLevel level, std::string_view event,
                      std::string_view message) {
  write_stderr(format_event_line(format, std::chrono::system_clock::now(), level, event, message));
}

// The text line has no place for the request ID or client address; write_json_log_line records
// them.
void write_log_line(const ExchangeRecord& exchange) {
  write_stderr(format_log_line(std::chrono::system_clock::now(), exchange.method, exchange.path,
                               exchange.status, exchange.duration, exchange.detail));
}

void write_json_log_line(const ExchangeRecord& exchange) {
  write_stderr(format_json_log_line(std::chrono::system_clock::now(), exchange));
}

}  // namespace server
