#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace server {

enum class LogFormat { text, json };

// `when` as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string utc_timestamp(std::chrono::system_clock::time_point when);

// The operator's line for one request, line feed included:
// "<UTC time> <method> <path> <status> <duration>ms[ (<detail>)]".
// Method and path are printed with every byte outside printable ASCII (and
// "%") percent-encoded, so a request cannot forge log lines, and a long path
// is cut short. Bodies never reach this function.
std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view method,
                            std::string_view path, int status,
                            std::optional<std::chrono::nanoseconds> duration,
                            std::string_view detail = {});

// The same for a log shipper: one JSON object, line feed included, with
// "time", "method", "endpoint" (the path with note IDs folded, as /metrics
// counts it), "path", "status", "duration_ms" (null when unmeasured) and
// "detail", "request_id" (as in the answer's X-Request-Id) and "client" (the
// client's address) when there are such. Every byte outside printable ASCII is written
// as a \u00XX escape, so each line parses whatever a request sent.
std::string format_json_log_line(std::chrono::system_clock::time_point when,
                                 const ExchangeRecord& exchange);

// How much an event of the service itself needs the operator.
enum class LogLevel { info, warning, error };

// The service's own line (serving, stopping, purges, signals, the database's
// messages, a failed start), line feed included. Text: "<UTC time> <message>".
// JSON: an object with "time", "level", "event" (a fixed name such as
// "stopping", to select on) and "message", escaped as request lines are, so
// that every line of a JSON log parses on its own.
std::string format_event_line(LogFormat format, std::chrono::system_clock::time_point when,
                              LogLevel level, std::string_view event, std::string_view message);

// Writes the line for an event of the service to standard error, in one write.
void write_event_line(LogFormat format, LogLevel level, std::string_view event,
                      std::string_view message);

// Writes the operator's line for `exchange` to standard error, in one write
// so that lines of concurrent requests never interleave.
void write_log_line(const ExchangeRecord& exchange);
void write_json_log_line(const ExchangeRecord& exchange);

}  // namespace server
