#include "options.h"

#include <charconv>
#include <optional>
#include <string_view>

namespace server {

namespace {

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "HOST:PORT" or "[IPV6]:PORT".
std::expected<void, std::string> parse_listen(std::string_view text, HttpSettings& http) {
  const std::string problem =
      "--listen wants HOST:PORT or [IPV6]:PORT with a port up to 65535, not '" + std::string(text) +
      "'";
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(problem);
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::unexpected(problem);
  }
  const auto port = parse_number<int>(text.substr(colon + 1));
  if (host.empty() || !port || *port < 0 || *port > 65535) return std::unexpected(problem);
  http.host = std::string(host);
  http.port = *port;
  return {};
}

// Bytes, or a number with a K, M or G suffix (powers of 1024).
std::expected<std::size_t, std::string> parse_size(std::string_view text,
                                                   std::string_view name = "--max-body") {
  const std::string problem = std::string(name) +
                              " wants a size from 1 byte to 512M, such as 1048576 or "
                              "32M, not '" +
                              std::string(text) + "'";
  std::size_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
      case 'k':
        unit = std::size_t{1} << 10;
        break;
      case 'M':
      case 'm':
        unit = std::size_t{1} << 20;
        break;
      case 'G':
      case 'g':
        unit = std::size_t{1} << 30;
        break;
      default:
        break;
    }
    if (unit != 1) text.remove_suffix(1);
  }
  const auto count = parse_number<std::size_t>(text);
  if (!count || *count == 0 || *count > kMaxBodyLimit / unit) return std::unexpected(problem);
  return *count * unit;
}

std::expected<void, std::string> check_db(std::string_view text) {
  if (text.empty()) {
    return std::unexpected(
        std::string("--db wants a file path, :memory:, or a postgresql:// connection URI"));
  }
  return {};
}

// "admin [--db DB] SUBCOMMAND [--reason TEXT] [ID...]".
std::expected<CommandLine, std::string> parse_admin(const std::vector<std::string>& args) {
  CommandLine command;
  command.action = CommandLine::Action::admin;
  std::optional<std::string> subcommand;
  bool has_reason = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") return CommandLine{CommandLine::Action::help, {}, {}};
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    if (const auto equals = arg.find('='); arg.starts_with("--") && equals != arg.npos) {
      name = arg.substr(0, equals);
      inline_value = arg.substr(equals + 1);
    }
    if (name == "--db" || name == "--reason") {
      if (!inline_value && i + 1 >= args.size()) {
        return std::unexpected(std::string(name) + " needs a value");
      }
      const std::string value(inline_value ? *inline_value : std::string_view(args[++i]));
      if (name == "--db") {
        if (auto checked = check_db(value); !checked) return std::unexpected(checked.error());
        command.options.db_path = value;
      } else {
        command.admin.reason = value;
        has_reason = true;
      }
    } else if (arg.starts_with("-")) {
      return std::unexpected("unknown admin option '" + std::string(arg) + "'");
    } else if (!subcommand) {
      subcommand = std::string(arg);
    } else {
      command.admin.ids.emplace_back(arg);
    }
  }
  using Kind = AdminCommand::Kind;
  if (!subcommand) {
    return std::unexpected(
        std::string("admin wants a command: reports, messages, takedown or resolve"));
  }
  if (*subcommand == "reports" || *subcommand == "messages") {
    command.admin.kind = *subcommand == "reports" ? Kind::reports : Kind::messages;
    if (!command.admin.ids.empty()) {
      return std::unexpected("admin " + *subcommand + " takes no arguments");
    }
  } else if (*subcommand == "takedown") {
    command.admin.kind = Kind::takedown;
    if (command.admin.ids.empty())
      return std::unexpected(std::string("admin takedown wants note IDs"));
    if (!has_reason || command.admin.reason.empty()) {
      return std::unexpected(
          std::string("admin takedown wants --reason TEXT, kept with the takedown"));
    }
  } else if (*subcommand == "resolve") {
    command.admin.kind = Kind::resolve;
    if (command.admin.ids.empty())
      return std::unexpected(std::string("admin resolve wants report IDs"));
  } else {
    return std::unexpected("unknown admin command '" + *subcommand +
                           "' (reports, messages, takedown, resolve)");
  }
  if (has_reason && command.admin.kind != Kind::takedown) {
    return std::unexpected(std::string("--reason goes with admin takedown only"));
  }
  return command;
}

}  // namespace

std::expected<CommandLine, std::string> parse_command_line(const std::vector<std::string>& args) {
  if (!args.empty() && args.front() == "admin") return parse_admin(args);
  CommandLine command;
  Options& options = command.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") return CommandLine{CommandLine::Action::help, {}, {}};
    if (arg == "-V" || arg == "--version") return CommandLine{CommandLine::Action::version, {}, {}};

    // "--name value" and "--name=value" both work.
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    if (const auto equals = arg.find('='); arg.starts_with("--") && equals != arg.npos) {
      name = arg.substr(0, equals);
      inline_value = arg.substr(equals + 1);
    }
    auto value = [&]() -> std::expected<std::string_view, std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return std::unexpected(std::string(name) + " needs a value");
      return std::string_view(args[++i]);
    };

    if (name == "--listen") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      if (auto parsed = parse_listen(*text, options.http); !parsed) {
        return std::unexpected(parsed.error());
      }
    } else if (name == "--db") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      if (auto checked = check_db(*text); !checked) return std::unexpected(checked.error());
      options.db_path = std::string(*text);
    } else if (name == "--db-connections") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      const auto count = parse_number<std::size_t>(*text);
      if (!count || *count < 1 || *count > 1000) {
        return std::unexpected("--db-connections wants a number from 1 to 1000, not '" +
                               std::string(*text) + "'");
      }
      options.db_connections = *count;
    } else if (name == "--max-body") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      auto size = parse_size(*text);
      if (!size) return std::unexpected(size.error());
      options.http.max_body = *size;
    } else if (name == "--tls-cert" || name == "--tls-key") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      if (text->empty()) return std::unexpected(std::string(name) + " wants a file path");
      (name == "--tls-cert" ? options.http.tls_cert : options.http.tls_key) = std::string(*text);
    } else if (name == "--purge-interval") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      const auto seconds = parse_number<std::int64_t>(*text);
      if (!seconds || *seconds < 1 || *seconds > 86400) {
        return std::unexpected("--purge-interval wants seconds from 1 to 86400, not '" +
                               std::string(*text) + "'");
      }
      options.purge_interval = std::chrono::seconds(*seconds);
    } else if (name == "--clock-offset") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      // Bounded so that the shifted clock and every expiry computed from it
      // stay far inside the range of a 64-bit count of seconds.
      const auto seconds = parse_number<std::int64_t>(*text);
      if (!seconds || *seconds < -kMaxClockOffset || *seconds > kMaxClockOffset) {
        return std::unexpected("--clock-offset wants a whole number of seconds within " +
                               std::to_string(kMaxClockOffset) + " either way, not '" +
                               std::string(*text) + "'");
      }
      options.clock_offset = *seconds;
    } else if (name == "--request-timeout" || name == "--shutdown-grace") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      const auto seconds = parse_number<std::int64_t>(*text);
      if (!seconds || *seconds < 1 || *seconds > 3600) {
        return std::unexpected(std::string(name) + " wants seconds from 1 to 3600, not '" +
                               std::string(*text) + "'");
      }
      (name == "--request-timeout" ? options.http.request_timeout : options.http.shutdown_grace) =
          std::chrono::seconds(*seconds);
    } else if (name == "--min-body-rate") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      auto rate = parse_size(*text, name);
      if (!rate) return std::unexpected(rate.error());
      options.http.min_body_rate = *rate;
    } else if (name == "--max-connections" || name == "--max-connections-per-ip") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      const bool per_ip = name == "--max-connections-per-ip";
      const auto count = parse_number<unsigned>(*text);
      if (!count || *count > 100000 || (!per_ip && *count == 0)) {
        return std::unexpected(std::string(name) + " wants a count from " + (per_ip ? "0" : "1") +
                               " to 100000, not '" + std::string(*text) + "'");
      }
      (per_ip ? options.http.max_connections_per_ip : options.http.max_connections) = *count;
    } else {
      return std::unexpected("unknown argument '" + std::string(arg) + "'");
    }
  }
  if (options.http.tls_cert.has_value() != options.http.tls_key.has_value()) {
    return std::unexpected(std::string("--tls-cert and --tls-key go together"));
  }
  return command;
}

std::string help_text() {
  return R"(Usage: quorrel-server [OPTIONS]
       quorrel-server admin [--db DB] COMMAND [ARGS]

The reference note service: keeps sealed notes, abuse reports and contact
messages in an SQLite database or a PostgreSQL database shared by several
instances, and answers the quorrel API over HTTP or HTTPS.

Options:
  --listen HOST:PORT     address to listen on [default: 127.0.0.1:8080];
                         port 0 picks a free port; IPv6 as [::1]:8080
  --db DB                SQLite database file, created if missing
                         [default: quorrel.db]; ":memory:" keeps everything
                         in memory and loses it on exit; or a PostgreSQL
                         connection URI, postgresql://USER@HOST:PORT/NAME,
                         with the password from PGPASSWORD or ~/.pgpass
                         (never on the command line, where others see it)
  --db-connections N     most PostgreSQL connections kept open, best one
                         per HTTP worker thread [default: 8]
  --max-body SIZE        largest request body accepted, in bytes or with a
                         K, M or G suffix [default: 32M, at most 512M]
  --tls-cert FILE        PEM certificate chain: serve HTTPS (with --tls-key)
  --tls-key FILE         PEM private key of --tls-cert
  --purge-interval SECS  how often expired notes are erased [default: 60]
  --clock-offset SECS    for tests only: run the service's clock this many
                         seconds ahead (negative: behind) of the system's,
                         at most 100 years either way
  --request-timeout SECS a request's headers must arrive within this of
                         its connection opening, and its body within this
                         plus its size at --min-body-rate; also how long a
                         connection may stay silent [default: 10]
  --min-body-rate SIZE   slowest body upload kept, in bytes per second,
                         with a K or M suffix [default: 16K]
  --max-connections N    connections served at once; later ones are
                         answered 503 [default: 1000]
  --max-connections-per-ip N
                         connections one client address may hold open;
                         later ones are refused; 0 for no limit, behind a
                         reverse proxy [default: 64]
  --shutdown-grace SECS  on SIGINT or SIGTERM, how long requests in
                         progress may take to finish [default: 10]
  -h, --help             print this help
  -V, --version          print the version

The first line on standard output is the base URL being served, such as
"http://127.0.0.1:8080"; clients take it as their --server value. Standard
error gets one line per request: time, method, path, status and duration.
SIGINT or SIGTERM stops the service: it stops accepting, answers the
requests in progress (until the grace period ends; a second signal stops it
at once), and closes its database connections.

Operator endpoints:
  GET /healthz           200 "ok" when the database answers, else 503
  GET /metrics           requests by endpoint and status, their latency,
                         notes stored and purge runs (Prometheus text format)

Moderation (same --db forms; text from the public is shown with control
characters escaped):
  admin reports                    open abuse reports: ID, time, reason,
                                   note IDs, description, reporter email
  admin messages                   contact messages
  admin takedown --reason TEXT ID...
                                   erase these notes; their IDs answer 410
                                   from then on, and the reason is kept
  admin resolve REPORT-ID...       close reports that were dealt with
A moderator opens a reported note with "quorrel view" and the link the
reporter gave; a takedown then erases it for every instance at once.
)";
}

}  // namespace server
