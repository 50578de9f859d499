/*
 * Feeds argument lists to parse_command_line and checks the CommandLine or the message that comes
 * back, without starting a server or opening a database. Accepted forms are checked field by
 * field, while refused ones sit in one table that asks only for failure. Several values lie
 * exactly on a limit or one step beyond it, so a changed range in the parser shows up here. The
 * file also covers the help hint and the masking of passwords in database URIs.
 */
#include "options.h"

#include "core/base64.h"
#include "core/protocol.h"
#include "models/models.h"
#include "store/open_note_store.h"

#include <gtest/gtest.h>

namespace server {
namespace {

TEST(CommandLine, DefaultsServeOnLoopbackWithAFileDatabase) {
  auto parsed = parse_command_line({});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->action, CommandLine::Action::serve);
  const Options& options = parsed->options;
  EXPECT_EQ(options.http.host, "127.0.0.1");
  EXPECT_EQ(options.http.port, 8080);
  // 96M for one body and 512M for all in flight; the parser requires the second to be no smaller
  // than the first, so the defaults have to satisfy that too.
  EXPECT_EQ(options.http.max_body, 96u * 1024 * 1024);
  EXPECT_EQ(options.http.max_in_flight, 512u * 1024 * 1024);
  EXPECT_EQ(options.db_path, "quorrel.db");
  EXPECT_FALSE(options.http.tls_cert);
  EXPECT_EQ(options.clock_offset, 0);
}

// Mixes "--name value" with "--name=value" on purpose. "-86400" stands as an argument of its own,
// so the parser has to take it as a value although it starts with a dash. "2G" is above the limit
// for a single body and passes only because --max-in-flight has a wider one.
TEST(CommandLine, ReadsEveryOption) {
  auto parsed =
      parse_command_line({"--listen", "[::1]:0", "--db=:memory:", "--max-body", "64K", "--tls-cert",
                          "cert.pem", "--tls-key=key.pem", "--purge-interval", "5",
                          "--clock-offset", "-86400", "--max-in-flight", "2G"});
  ASSERT_TRUE(parsed) << parsed.error().message;
  const Options& options = parsed->options;
  EXPECT_EQ(options.http.host, "::1");
  EXPECT_EQ(options.http.port, 0);
  EXPECT_EQ(options.db_path, ":memory:");
  EXPECT_EQ(options.http.max_body, 64u * 1024);
  EXPECT_EQ(options.http.tls_cert, "cert.pem");
  EXPECT_EQ(options.http.tls_key, "key.pem");
  EXPECT_EQ(options.purge_interval, std::chrono::seconds(5));
  EXPECT_EQ(options.clock_offset, -86400);
  EXPECT_EQ(options.http.max_in_flight, std::size_t{2} << 30);
}

// The documents promise notes of 64 MiB: the default --max-body must hold
// the whole create request of one, sealed, in Base64, with its JSON around it.
TEST(CommandLine, DefaultBodyHoldsTheLargestNoteTheDocumentsPromise) {
  constexpr std::uint64_t kPromisedNote = std::uint64_t{64} << 20;
  // The content is left empty so that only the JSON around it is measured, without building a huge
  // string; its Base64 length is added below. 2147483647 is the largest 32-bit signed value, so
  // the view limit takes up as many digits as it can.
  const models::CreateNoteRequest request{
      .encrypted_content = "",
      .salt = std::string(base64::encoded_size(protocol::kSaltBytes), 'A'),
      .nonce = std::string(base64::encoded_size(protocol::kNonceBytes), 'A'),
      .expires_in_days = 30,
      .max_views = 2147483647};
  // Base64 writes 4 characters for every 3 bytes, so 64 MiB of note, or 67108864 bytes, grow to
  // about 85.3 MiB. With the tag and the JSON that has to stay under the 96 MiB default.
  const std::uint64_t body =
      models::write(request).size() + base64::encoded_size(kPromisedNote + protocol::kTagBytes);
  const auto defaults = parse_command_line({});
  ASSERT_TRUE(defaults);
  EXPECT_GE(defaults->options.http.max_body, body);
  // Four bodies of 96 MiB make 384 MiB, within the 512 MiB default.
  EXPECT_GE(defaults->options.http.max_in_flight, 4 * defaults->options.http.max_body)
      << "a few of the largest notes must fit in flight at once";
}

// A service manager appends the administrator's options to the unit's own.
TEST(CommandLine, TheLastOfARepeatedOptionWins) {
  // Repeats --listen and --max-body, in both spellings, to show that the later value replaces the
  // earlier one whole: host and port both come from "[::]:8081". --trusted-proxy is a list and
  // collects its values instead.
  auto parsed = parse_command_line({"--listen", "127.0.0.1:8080", "--db", "/var/lib/a.db",
                                    "--listen", "[::]:8081", "--max-body", "1M", "--max-body=2M",
                                    "--trusted-proxy", "10.0.0.1", "--trusted-proxy", "::1"});
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->options.http.host, "::");
  EXPECT_EQ(parsed->options.http.port, 8081);
  EXPECT_EQ(parsed->options.db_path, "/var/lib/a.db");
  EXPECT_EQ(parsed->options.http.max_body, 2u << 20);
  EXPECT_EQ(parsed->options.http.trusted_proxies.size(), 2u);  // repeatable: both kept
}

TEST(CommandLine, ReadsTheConnectionLimits) {
  // -3162240000 is 100 * 366 * 86400 seconds back, the lowest offset allowed, so this also shows
  // that the end of the range is included.
  auto parsed = parse_command_line({"--request-timeout", "3", "--min-body-rate", "2K",
                                    "--max-connections", "50", "--max-connections-per-ip=0",
                                    "--shutdown-grace", "1", "--clock-offset", "-3162240000",
                                    "--trusted-proxy", "10.0.0.0/8", "--trusted-proxy=::1"});
  ASSERT_TRUE(parsed) << parsed.error().message;
  const HttpSettings& http = parsed->options.http;
  EXPECT_EQ(http.request_timeout, std::chrono::seconds(3));
  EXPECT_EQ(http.min_body_rate, 2048u);
  EXPECT_EQ(http.max_connections, 50u);
  // 0 is a valid value here, while --max-connections refuses it in the table further down.
  EXPECT_EQ(http.max_connections_per_ip, 0u);
  EXPECT_EQ(http.shutdown_grace, std::chrono::seconds(1));
  EXPECT_EQ(parsed->options.clock_offset, -kMaxClockOffset);
  // Compares as vectors, so the order of the ranges counts as well as their values.
  EXPECT_EQ(http.trusted_proxies,
            (std::vector{*parse_address_range("10.0.0.0/8"), *parse_address_range("::1")}));
}

TEST(CommandLine, ReadsTheAbuseLimits) {
  // An empty command line first, to tell unset limits from set ones: the three optional limits
  // hold nothing, and an empty create_from leaves creation open to everyone.
  auto defaults = parse_command_line({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->options.rate_limits.writes.per_minute, 60u);
  EXPECT_EQ(defaults->options.rate_limits.reads.per_minute, 600u);
  EXPECT_EQ(defaults->options.max_storage, std::nullopt);
  EXPECT_EQ(defaults->options.max_expiry_days, std::nullopt);
  EXPECT_EQ(defaults->options.max_views, std::nullopt);
  EXPECT_TRUE(defaults->options.create_from.empty());
  // The field counts milliseconds, and chrono converts before comparing, so 5 seconds equals 5000.
  EXPECT_EQ(defaults->options.db_timeout, std::chrono::seconds(5));

  auto parsed =
      parse_command_line({"--rate-writes", "0", "--rate-reads=5", "--max-storage", "2T",
                          "--max-expiry-days", "7", "--db-timeout", "2", "--max-views", "3",
                          "--create-from", "192.0.2.0/24", "--create-from=2001:db8::/32"});
  ASSERT_TRUE(parsed) << parsed.error().message;
  const Options& options = parsed->options;
  // A rate of 0 is accepted and stored as 0, not replaced by the default of 60.
  EXPECT_EQ(options.rate_limits.writes.per_minute, 0u);
  EXPECT_EQ(options.rate_limits.reads.per_minute, 5u);
  EXPECT_EQ(options.max_storage, std::int64_t{2} << 40);
  EXPECT_EQ(options.max_expiry_days, 7);
  EXPECT_EQ(options.max_views, 3);
  EXPECT_EQ(options.create_from, (std::vector{*parse_address_range("192.0.2.0/24"),
                                              *parse_address_range("2001:db8::/32")}));
  EXPECT_EQ(options.db_timeout, std::chrono::seconds(2));
  // Suffixes work in lower case too. 500 << 20 is 524288000, which still fits an int.
  EXPECT_EQ(parse_command_line({"--max-storage", "500m"})->options.max_storage, 500 << 20);
}

TEST(CommandLine, BodySizes) {
  // The first and last entries are the two ends of the allowed range: 1 byte and kMaxBodyLimit.
  const std::pair<const char*, std::size_t> sizes[] = {
      {"1", 1}, {"1048576", 1048576}, {"2k", 2048}, {"32M", 32u << 20}, {"512M", 512u << 20}};
  for (const auto& [text, bytes] : sizes) {
    // --max-in-flight keeps its default of 512M here, so the 512M row passes only because equal
    // values are allowed. Lowering that default would make the row fail.
    auto parsed = parse_command_line({"--max-body", text});
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->options.http.max_body, bytes) << text;
  }
}

TEST(CommandLine, RejectsWhatItCannotUse) {
  // Only failure is checked, not its reason, so a row tests its rule only if nothing else in it is
  // wrong. Some are refused by the argument parser, such as an unknown option or a missing value,
  // and others by the checks after it. 3162240001 is one second beyond the largest clock offset,
  // 1025T one step beyond the storage limit, and 16M is a valid size that is below the default
  // --max-body.
  const std::vector<std::vector<std::string>> bad = {
      {"--listen", "8080"},
      {"--listen", "localhost:"},
      {"--listen", ":8080"},
      {"--listen", "host:70000"},
      {"--listen", "::1:8080"},
      {"--listen", "host:-1"},
      {"--listen"},
      {"--db", ""},
      {"--db-connections", "0"},
      {"--trusted-proxy", "10.0.0.1/8"},
      {"--trusted-proxy", "proxy.example"},
      {"admin"},
      {"admin", "reports", "extra"},
      {"admin", "takedown", "note-id"},
      {"admin", "takedown", "--reason", "", "note-id"},
      {"admin", "takedown", "--reason", "spam"},
      {"admin", "resolve"},
      {"admin", "resolve", "--reason", "x", "report-id"},
      {"admin", "ban", "someone"},
      {"admin", "reports", "--listen", "127.0.0.1:0"},
      {"--max-body", "0"},
      {"--max-body", "1G"},
      {"--max-body", "12 M"},
      {"--max-body", "-5"},
      {"--max-in-flight", "0"},
      {"--max-in-flight", "16M"},  // below --max-body
      {"--tls-cert", "cert.pem"},
      {"--tls-key", "key.pem"},
      {"--purge-interval", "0"},
      {"--clock-offset", "1.5"},
      {"--clock-offset", "9223372036854775807"},
      {"--clock-offset", "-9223372036854775808"},
      {"--clock-offset", "3162240001"},
      {"--request-timeout", "0"},
      {"--shutdown-grace", "3601"},
      {"--min-body-rate", "0"},
      {"--max-connections", "0"},
      {"--max-connections-per-ip", "-1"},
      {"--max-connections", "100001"},
      {"--port", "80"},
      {"serve"},
      {"--log-format", "xml"},
      {"--metrics-listen", "9100"},
      {"admin", "copy", "--from", "a.db"},
      {"admin", "copy", "--from", "a.db", "--to", "a.db"},
      {"admin", "copy", "--from", "", "--to", "b.db"},
      {"--rate-writes", "-1"},
      {"--rate-reads", "1000001"},
      {"--max-storage", "0"},
      {"--max-storage", "5P"},
      {"--max-storage", "1025T"},
      {"--max-expiry-days", "0"},
      {"--max-expiry-days", "36501"},
      {"--max-views", "0"},
      {"--max-views", "1000001"},
      {"--create-from", "192.0.2.1/24"},
      {"--create-from", "intranet"},
      {"--db-timeout", "0"},
  };
  for (const auto& args : bad) {
    auto parsed = parse_command_line(args);
    // Names the failing row by its first two arguments; the size check is for rows that hold only
    // one.
    EXPECT_FALSE(parsed) << args.front() << (args.size() > 1 ? " " + args[1] : "");
  }
  // This text and the next come from the argument parser, with its "error: " and usage part
  // already removed. The third is written by the range check, which quotes the value it refused.
  EXPECT_EQ(parse_command_line({"--listen"}).error().message,
            "a value is required for '--listen <HOST:PORT>' but none was supplied");
  EXPECT_EQ(parse_command_line({"--bogus"}).error().message, "unexpected argument '--bogus' found");
  EXPECT_EQ(parse_command_line({"--db-connections", "0"}).error().message,
            "--db-connections wants a number from 1 to 1000, not '0'");
}

TEST(CommandLine, UsageErrorsPointAtTheHelpOfWhatWasRun) {
  EXPECT_EQ(help_command_for({"--bogus"}), "quorrel-server --help");
  EXPECT_EQ(help_command_for({}), "quorrel-server --help");
  EXPECT_EQ(help_command_for({"admin", "ban"}), "quorrel-server admin --help");
  // "admin" is the value of --db here, not the first argument, so the hint stays with the service.
  EXPECT_EQ(help_command_for({"--db", "admin"}), "quorrel-server --help");
}

TEST(CommandLine, HelpAndVersionWinOverEverythingElse) {
  // Help turns the outcome into a successful one: it is honoured after a complete option, and an
  // unknown option that follows it is no longer reported.
  EXPECT_EQ(parse_command_line({"--db", "x", "--help"})->action, CommandLine::Action::help);
  EXPECT_EQ(parse_command_line({"-h", "--bogus"})->action, CommandLine::Action::help);
  EXPECT_EQ(parse_command_line({"-V"})->action, CommandLine::Action::version);
  EXPECT_NE(help_text().find("--clock-offset"), std::string::npos);
}

TEST(CommandLine, TakesAPostgresUriAndAPoolSize) {
  auto parsed = parse_command_line(
      {"--db", "postgresql://quorrel@db.internal:5432/notes", "--db-connections", "16"});
  ASSERT_TRUE(parsed) << parsed.error().message;
  // The URI is kept exactly as written; nothing is split off or decoded at this stage.
  EXPECT_EQ(parsed->options.db_path, "postgresql://quorrel@db.internal:5432/notes");
  EXPECT_EQ(parsed->options.db_connections, 16u);
}

TEST(CommandLine, ReadsAdminCommands) {
  // Puts --db between "admin" and the subcommand, and --reason between two ids. The ids must come
  // out in order with the option taken from among them, and a reason with a space is one argument.
  auto takedown = parse_command_line({"admin", "--db", "postgres://h/db", "takedown", "note-a",
                                      "--reason=phishing page", "note-b"});
  ASSERT_TRUE(takedown) << takedown.error().message;
  EXPECT_EQ(takedown->action, CommandLine::Action::admin);
  EXPECT_EQ(takedown->options.db_path, "postgres://h/db");
  EXPECT_EQ(takedown->admin.kind, AdminCommand::Kind::takedown);
  EXPECT_EQ(takedown->admin.ids, (std::vector<std::string>{"note-a", "note-b"}));
  EXPECT_EQ(takedown->admin.reason, "phishing page");

  auto reports = parse_command_line({"admin", "reports"});
  ASSERT_TRUE(reports) << reports.error().message;
  EXPECT_EQ(reports->admin.kind, AdminCommand::Kind::reports);
  // Without --db the admin commands use the same default file as the service.
  EXPECT_EQ(reports->options.db_path, "quorrel.db");

  // Here --db follows the subcommand and its id, so it has to be accepted in that place too.
  auto resolve = parse_command_line({"admin", "resolve", "r1", "--db=notes.db"});
  ASSERT_TRUE(resolve) << resolve.error().message;
  EXPECT_EQ(resolve->admin.kind, AdminCommand::Kind::resolve);
  EXPECT_EQ(resolve->admin.ids, std::vector<std::string>{"r1"});
}

TEST(CommandLine, ReadsTheOperatorsOptions) {
  // The certificate and key belong to the public listener. They are given so that the check below
  // shows them being cleared from the metrics copy, not merely never set.
  auto served = parse_command_line({"--log-format", "json", "--metrics-listen", "127.0.0.1:0",
                                    "--tls-cert", "c.pem", "--tls-key", "k.pem"});
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(served->options.log_format, LogFormat::json);
  ASSERT_TRUE(served->options.metrics_http);
  // Port 0 comes from --metrics-listen; the public listener's default is 8080, so a copy that kept
  // the old port would fail here.
  EXPECT_EQ(served->options.metrics_http->port, 0);
  EXPECT_FALSE(served->options.metrics_http->tls_cert);  // private, plain HTTP
  // Without the option there is no separate listener.
  EXPECT_FALSE(parse_command_line({})->options.metrics_http);

  auto copy = parse_command_line(
      {"admin", "copy", "--from", "notes.db", "--to", "postgresql://q@db/notes", "--force"});
  ASSERT_TRUE(copy) << copy.error().message;
  EXPECT_EQ(copy->admin.kind, AdminCommand::Kind::copy);
  // Both stores are kept as text, so a file can be copied to a PostgreSQL URI.
  EXPECT_EQ(copy->admin.from, "notes.db");
  EXPECT_EQ(copy->admin.to, "postgresql://q@db/notes");
  EXPECT_TRUE(copy->admin.force);

  auto reports = parse_command_line({"admin", "reports", "--url", "https://notes.example.org"});
  ASSERT_TRUE(reports) << reports.error().message;
  EXPECT_EQ(reports->admin.public_url, "https://notes.example.org");
}

TEST(RedactedDb, HidesAPasswordWhereverTheUriCarriesIt) {
  // Each pair is the input and what may be shown. Text without a password comes back unchanged,
  // and the user name stays readable. The colons in "[::1]" come after the @ and must not be taken
  // for the start of a password, and "%40" is an encoded @ that belongs to it. In the query only
  // the value of password is masked, up to the next &, so the parameters after it survive.
  const std::pair<std::string, std::string> cases[] = {
      {"notes.db", "notes.db"},
      {"postgresql://quorrel@db/notes", "postgresql://quorrel@db/notes"},
      {"postgresql://quorrel:s3cret@db:5432/notes", "postgresql://quorrel:***@db:5432/notes"},
      {"postgres://u:p%40ss@[::1]/n?sslmode=require", "postgres://u:***@[::1]/n?sslmode=require"},
      {"postgresql://db/notes?user=u&password=s3cret&sslmode=verify-full",
       "postgresql://db/notes?user=u&password=***&sslmode=verify-full"},
  };
  for (const auto& [db, shown] : cases) EXPECT_EQ(redacted_db(db), shown) << db;
}

}  // namespace
}  // namespace server
