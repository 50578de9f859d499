#include "ops/request_log.h"

#include <cstdio>

#include <ctime>

namespace server {

namespace {

constexpr std::size_t kMaxLoggedPath = 200;

void append_escaped(std::string& out, std::string_view text, std::size_t limit) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == limit) {
      out += "...";
      return;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte > 0x20 && byte < 0x7F && byte != '%') {
      out += static_cast<char>(byte);
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
}

std::string milliseconds(std::chrono::nanoseconds duration) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  return std::to_string(micros / 1000) + "." + std::to_string(1000 + micros % 1000).substr(1) +
         "ms";
}

}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  const auto length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::string fraction = std::to_string(1000 + millis % 1000).substr(1);
  return std::string(text, length) + "." + fraction + "Z";
}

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
  line += duration ? milliseconds(*duration) : "-";
  if (!detail.empty()) {
    line += " (";
    for (char c : detail) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += ')';
  }
  line += '\n';
  return line;
}

void write_log_line(const ExchangeRecord& exchange) {
  const std::string line =
      format_log_line(std::chrono::system_clock::now(), exchange.method, exchange.path,
                      exchange.status, exchange.duration, exchange.detail);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace server
