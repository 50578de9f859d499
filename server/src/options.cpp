/*
 * Turns the argument list into a CommandLine, or into an error that says what the option wants.
 * parse_command_line chooses the admin or the service definition by the first argument; parse_with
 * runs the argument parser on it and either returns help or version text or hands the matches to a
 * reader. The readers convert and range-check the values in turn and stop at the first bad one,
 * dropping what was filled in so far. An option read without a presence check needs a default in
 * its definition, since an absent one reads as empty text, which the number parsers refuse.
 */
#include "options.h"

#include "args/args_text.h"
#include "command_line.h"

#include <charconv>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "core/ascii.h"

namespace server {

namespace {

// The whole text has to be the number. from_chars skips no leading spaces, takes no plus sign, and
// takes a minus only for signed types, so "12 ", "+5" and, for an unsigned T, "-5" all give
// nullopt. So do empty text and a value too large for T.
template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "HOST:PORT" or "[IPV6]:PORT".
Result<void> parse_listen(std::string_view text, HttpSettings& http,
                          std::string_view name = "--listen") {
  const std::string problem = std::string(name) +
                              " wants HOST:PORT or [IPV6]:PORT with a port up to 65535, not '" +
                              std::string(text) + "'";
  // Splitting at the last colon keeps the colons of a bracketed address in the host: "[::1]:0"
  // gives "[::1]" and "0", and the brackets come off next.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(problem);
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // Without brackets it is unclear where an IPv6 address ends: "::1:8080" could be a host and
    // port or one address, so it is refused rather than guessed at.
    return fail(problem);
  }
  const auto port = parse_number<int>(text.substr(colon + 1));
  // Port 0 is allowed. An int has room for 70000 and -1, which the range check then turns down.
  if (host.empty() || !port || *port < 0 || *port > 65535) return fail(problem);
  // Written only after every check has passed, so a refused text leaves `http` as it was.
  http.host = std::string(host);
  http.port = *port;
  return {};
}

// Bytes, or a number with a K, M or G suffix (powers of 1024).
Result<std::size_t> parse_size(std::string_view text, std::string_view name = "--max-body",
                               std::size_t most = kMaxBodyLimit,
                               std::string_view most_text = "512M") {
  const std::string problem = std::string(name) + " wants a size from 1 byte to " +
                              std::string(most_text) + ", such as 1048576 or 32M, not '" +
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
    // Only a recognised suffix is cut off. "K" alone leaves empty text and "12 M" leaves "12 ",
    // and both then fail as numbers.
    if (unit != 1) text.remove_suffix(1);
  }
  const auto count = parse_number<std::size_t>(text);
  // Dividing the limit instead of multiplying the count keeps the test from overflowing. With the
  // default limit of 512M, "32M" compares 32 with 512 and passes; for "1G" the division gives 0,
  // so any count is refused.
  if (!count || *count == 0 || *count > most / unit) return fail(problem);
  return *count * unit;
}

// Reads the integer `text` into [min, max], or says what `name` wants.
template <class T>
Result<T> parse_bounded(std::string_view text, T min, T max, const std::string& wants) {
  const auto value = parse_number<T>(text);
  // Both ends are allowed values. Text that is no number, or does not fit T, gets the same message
  // as one out of range.
  if (!value || *value < min || *value > max) {
    return fail(wants + ", not '" + std::string(text) + "'");
  }
  return *value;
}

// Looks only for empty text. Whether the path or URI can be opened is not tried here.
Result<void> check_db(std::string_view text) {
  if (text.empty())
    return fail("--db wants a file path, :memory:, or a postgresql:// connection URI");
  return {};
}

// The message of a usage error the argument parser made: its first line,
// without the "error: " the parser puts before it.
Error usage_message(const args::Exit& exit) {
  std::string_view text = exit.text;
  if (text.starts_with("error: ")) text.remove_prefix(7);
  // When no usage part follows, find returns npos and substr keeps the whole text.
  return make_error(std::string(text.substr(0, text.find("\n\nUsage:"))));
}

// Bytes with an optional K, M, G or T suffix, up to 1024T.
Result<std::int64_t> parse_storage(std::string_view text) {
  const std::string problem =
      "--max-storage wants a size such as 500M or 20G, not '" + std::string(text) + "'";
  std::int64_t unit = 1;
  const std::string_view suffixes = "kmgt";
  if (!text.empty()) {
    // The place in "kmgt" gives the power of 1024: g is at 2, so the shift below is 10 * 3 = 30
    // bits. An unknown letter, as in "5P", stays in the text and makes the number parse fail.
    const auto at = suffixes.find(ascii::to_lower(text.back()));
    if (at != std::string_view::npos) {
      unit = std::int64_t{1} << (10 * (at + 1));
      text.remove_suffix(1);
    }
  }
  const auto count = parse_number<std::int64_t>(text);
  // 1 << 50 is 1024T. For "1025T" the limit divided by the unit is 1024, so it is refused before
  // the multiplication, which therefore cannot overflow.
  if (!count || *count <= 0 || *count > (std::int64_t{1} << 50) / unit) return fail(problem);
  return *count * unit;
}

// The abuse limits: rate budgets, storage cap, longest expiry, fewest views,
// who may create, database time.
Result<void> read_limits(const args::Matches& matches, Options& options) {
  const auto text = [&](std::string_view id) { return matches.text(id).value_or(""); };
  // Both budgets share one check, and 0 is accepted. Wrapping the id in a string_view makes the
  // comparison below compare the text; two plain char pointers would compare addresses.
  for (const auto* id : {"rate-writes", "rate-reads"}) {
    auto budget = parse_bounded<std::uint32_t>(
        text(id), 0, 1000000, "--" + std::string(id) + " wants a count a minute from 0 to 1000000");
    if (!budget) return fail(budget.error());
    (std::string_view(id) == "rate-writes" ? options.rate_limits.writes : options.rate_limits.reads)
        .per_minute = *budget;
  }
  // This cap and the two limits after it stay unset when the option is absent, which is different
  // from any value that can be given, as 0 is refused for all three.
  if (auto cap = matches.text("max-storage")) {
    auto bytes = parse_storage(*cap);
    if (!bytes) return fail(bytes.error());
    options.max_storage = *bytes;
  }
  if (auto days = matches.text("max-expiry-days")) {
    auto most = parse_bounded<std::int32_t>(*days, 1, 36500,
                                            "--max-expiry-days wants days from 1 to 36500");
    if (!most) return fail(most.error());
    options.max_expiry_days = *most;
  }
  if (auto views = matches.text("max-views")) {
    auto most = parse_bounded<std::int32_t>(*views, 1, 1000000,
                                            "--max-views wants a count from 1 to 1000000");
    if (!most) return fail(most.error());
    options.max_views = *most;
  }
  // The option may be repeated, and each range is added in the order given. One bad entry fails
  // the whole command line.
  for (const std::string& cidr : matches.list("create-from")) {
    auto range = parse_address_range(cidr);
    if (!range) {
      return fail("--create-from wants an IP address or network such as 192.0.2.0/24, not '" +
                  cidr + "'");
    }
    options.create_from.push_back(*range);
  }
  auto timeout = parse_bounded<std::int64_t>(text("db-timeout"), 1, 3600,
                                             "--db-timeout wants seconds from 1 to 3600");
  if (!timeout) return fail(timeout.error());
  // db_timeout counts milliseconds; the conversion from whole seconds is exact, so 2 becomes 2000.
  options.db_timeout = std::chrono::seconds(*timeout);
  return {};
}

// The order of the steps matters in two places: max_body has to be known before --max-in-flight is
// compared with it, and the metrics settings are copied from `http`, so they come after everything
// that fills it.
Result<Options> read_serve_options(const args::Matches& matches) {
  Options options;
  HttpSettings& http = options.http;
  const auto text = [&](std::string_view id) { return matches.text(id).value_or(""); };
  if (auto parsed = parse_listen(text("listen"), http); !parsed) return fail(parsed.error());
  if (auto checked = check_db(text("db")); !checked) return fail(checked.error());
  options.db_path = text("db");
  auto connections = parse_bounded<std::size_t>(text("db-connections"), 1, 1000,
                                                "--db-connections wants a number from 1 to 1000");
  if (!connections) return fail(connections.error());
  options.db_connections = *connections;
  auto max_body = parse_size(text("max-body"));
  if (!max_body) return fail(max_body.error());
  http.max_body = *max_body;
  // Passes its own limit of 1 << 40 bytes, or 1024G, because the default one is meant for a single
  // body and would refuse a total such as 2G.
  auto in_flight =
      parse_size(text("max-in-flight"), "--max-in-flight", std::size_t{1} << 40, "1024G");
  if (!in_flight) return fail(in_flight.error());
  // A body of the largest accepted size has to fit within the total. Equal values pass.
  if (*in_flight < http.max_body) return fail("--max-in-flight must be at least --max-body");
  http.max_in_flight = *in_flight;
  // An absent option is skipped and leaves its setting unset; one given with empty text is an
  // error.
  for (const auto* id : {"tls-cert", "tls-key"}) {
    auto file = matches.text(id);
    if (!file) continue;
    if (file->empty()) return fail("--" + std::string(id) + " wants a file path");
    (std::string_view(id) == "tls-cert" ? http.tls_cert : http.tls_key) = *file;
  }
  if (auto priorities = matches.text("tls-priorities")) {
    if (priorities->empty()) return fail("--tls-priorities wants a GnuTLS priority string");
    http.tls_priorities = *priorities;
  }
  // Either both are set or neither is; a certificate without its key, or the reverse, stops here.
  if (http.tls_cert.has_value() != http.tls_key.has_value()) {
    return fail("--tls-cert and --tls-key go together");
  }
  auto purge = parse_bounded<std::int64_t>(text("purge-interval"), 1, 86400,
                                           "--purge-interval wants seconds from 1 to 86400");
  if (!purge) return fail(purge.error());
  options.purge_interval = std::chrono::seconds(*purge);
  // Bounded so that the shifted clock and every expiry computed from it stay
  // far inside the range of a 64-bit count of seconds.
  auto offset =
      parse_bounded<std::int64_t>(text("clock-offset"), -kMaxClockOffset, kMaxClockOffset,
                                  "--clock-offset wants a whole number of seconds within " +
                                      std::to_string(kMaxClockOffset) + " either way");
  if (!offset) return fail(offset.error());
  options.clock_offset = *offset;
  for (const auto* id : {"request-timeout", "shutdown-grace"}) {
    auto seconds = parse_bounded<std::int64_t>(
        text(id), 1, 3600, "--" + std::string(id) + " wants seconds from 1 to 3600");
    if (!seconds) return fail(seconds.error());
    (std::string_view(id) == "request-timeout" ? http.request_timeout : http.shutdown_grace) =
        std::chrono::seconds(*seconds);
  }
  // Read as a size, so "2K" means 2048 and 0 is refused.
  auto rate = parse_size(text("min-body-rate"), "--min-body-rate");
  if (!rate) return fail(rate.error());
  http.min_body_rate = *rate;
  auto total = parse_bounded<unsigned>(text("max-connections"), 1, 100000,
                                       "--max-connections wants a count from 1 to 100000");
  if (!total) return fail(total.error());
  http.max_connections = *total;
  // Unlike --max-connections above, this one accepts 0.
  auto per_ip = parse_bounded<unsigned>(text("max-connections-per-ip"), 0, 100000,
                                        "--max-connections-per-ip wants a count from 0 to 100000");
  if (!per_ip) return fail(per_ip.error());
  http.max_connections_per_ip = *per_ip;
  if (auto limits = read_limits(matches, options); !limits) return fail(limits.error());
  for (const std::string& cidr : matches.list("trusted-proxy")) {
    auto range = parse_address_range(cidr);
    if (!range) {
      return fail("--trusted-proxy wants an IP address or network such as 10.0.0.0/8, not '" +
                  cidr + "'");
    }
    http.trusted_proxies.push_back(*range);
  }
  const std::string log_format = text("log-format");
  if (log_format != "text" && log_format != "json") {
    return fail("--log-format wants text or json, not '" + log_format + "'");
  }
  options.log_format = log_format == "json" ? LogFormat::json : LogFormat::text;
  if (auto address = matches.text("metrics-listen")) {
    // The metrics listener starts as a copy of the public one, so it takes over its timeouts and
    // limits. Certificate and key are cleared, which makes it plain HTTP even when the public side
    // uses TLS, and parse_listen then replaces host and port.
    HttpSettings metrics_http = http;
    metrics_http.tls_cert.reset();
    metrics_http.tls_key.reset();
    if (auto parsed = parse_listen(*address, metrics_http, "--metrics-listen"); !parsed) {
      return fail(parsed.error());
    }
    options.metrics_http = std::move(metrics_http);
  }
  return options;
}

Result<CommandLine> read_admin_command(const args::Matches& matches) {
  CommandLine command;
  command.action = CommandLine::Action::admin;
  const std::string db = matches.text("db").value_or("");
  if (auto checked = check_db(db); !checked) return fail(checked.error());
  command.options.db_path = db;
  using Kind = AdminCommand::Kind;
  const std::string name = matches.command.value_or("");
  // A name that matches none of the four becomes resolve, so a new admin subcommand needs a branch
  // of its own here or it would run as resolve.
  command.admin.kind = name == "reports"    ? Kind::reports
                       : name == "messages" ? Kind::messages
                       : name == "takedown" ? Kind::takedown
                       : name == "copy"     ? Kind::copy
                                            : Kind::resolve;
  command.admin.ids = matches.list("ids");
  command.admin.public_url = matches.text("url").value_or("");
  if (command.admin.kind == Kind::copy) {
    command.admin.from = matches.text("from").value_or("");
    command.admin.to = matches.text("to").value_or("");
    command.admin.force = matches.flag("force");
    // The check of --db above does not cover these two, so each gets the same one. Its message
    // names --db here too.
    for (const auto* store : {&command.admin.from, &command.admin.to}) {
      if (auto checked = check_db(*store); !checked) return fail(checked.error());
    }
    // Compares the two texts as they were given, without resolving paths.
    if (command.admin.from == command.admin.to)
      return fail("admin copy wants two different stores");
  }
  if (command.admin.kind == Kind::takedown) {
    command.admin.reason = matches.text("reason").value_or("");
    // An absent reason has become empty text, so this one test covers both a missing and an empty
    // one.
    if (command.admin.reason.empty()) {
      return fail("admin takedown wants --reason TEXT, kept with the takedown");
    }
  }
  return command;
}

// Parses `args` against `program`; the help or version it asks for becomes
// that action with its text.
Result<CommandLine> parse_with(const args::Program& program, std::span<const std::string> args,
                               Result<CommandLine> (*read)(const args::Matches&)) {
  // The parser expects the program name as the first element, as in main's argv, and `args` comes
  // without it.
  std::vector<std::string> argv{program.name};
  argv.insert(argv.end(), args.begin(), args.end());
  auto outcome = args::parse(program, argv);
  if (auto* exit = std::get_if<args::Exit>(&outcome)) {
    // Exit covers both outcomes that end the parse early: a nonzero status is a usage error, zero
    // is help or version.
    if (exit->status != 0) return fail(usage_message(*exit));
    CommandLine shown;
    // Exit does not say which of the two was asked for, so version is recognised by its exact
    // text, name, space, version and line feed. Anything else counts as help, so this has to match
    // the parser's format.
    const bool version = exit->text == program.name + " " + program.version + "\n";
    shown.action = version ? CommandLine::Action::version : CommandLine::Action::help;
    shown.text = exit->text;
    return shown;
  }
  // With Exit ruled out the outcome must hold Matches; std::get would throw on anything else.
  return read(std::get<args::Matches>(outcome));
}

// Leaves the action at its default, serve.
Result<CommandLine> read_serve_command(const args::Matches& matches) {
  auto options = read_serve_options(matches);
  if (!options) return fail(options.error());
  CommandLine command;
  command.options = std::move(*options);
  return command;
}

}  // namespace

Result<CommandLine> parse_command_line(const std::vector<std::string>& args) {
  if (!args.empty() && args.front() == "admin") {
    // The word "admin" is cut off, since the admin definition starts after it. It is recognised
    // only in first place: in "--db admin" it is a value, and the service definition is used.
    return parse_with(admin_command_line(), std::span(args).subspan(1), read_admin_command);
  }
  return parse_with(serve_command_line(), args, read_serve_command);
}

std::string help_command_for(const std::vector<std::string>& args) {
  // Has to stay the same test as in parse_command_line, so that the hint names the command that
  // refused the arguments.
  const bool admin = !args.empty() && args.front() == "admin";
  return admin ? admin_command_line().name + " --help" : serve_command_line().name + " --help";
}

std::string help_text() {
  return args::help_text(serve_command_line(), serve_command_line().name, nullptr);
}

}  // namespace server
