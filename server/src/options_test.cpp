#include "options.h"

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
  EXPECT_EQ(options.http.max_body, 32u * 1024 * 1024);
  EXPECT_EQ(options.db_path, "quorrel.db");
  EXPECT_FALSE(options.http.tls_cert);
  EXPECT_EQ(options.clock_offset, 0);
}

TEST(CommandLine, ReadsEveryOption) {
  auto parsed = parse_command_line({"--listen", "[::1]:0", "--db=:memory:", "--max-body", "64K",
                                    "--tls-cert", "cert.pem", "--tls-key=key.pem",
                                    "--purge-interval", "5", "--clock-offset", "-86400"});
  ASSERT_TRUE(parsed) << parsed.error();
  const Options& options = parsed->options;
  EXPECT_EQ(options.http.host, "::1");
  EXPECT_EQ(options.http.port, 0);
  EXPECT_EQ(options.db_path, ":memory:");
  EXPECT_EQ(options.http.max_body, 64u * 1024);
  EXPECT_EQ(options.http.tls_cert, "cert.pem");
  EXPECT_EQ(options.http.tls_key, "key.pem");
  EXPECT_EQ(options.purge_interval, std::chrono::seconds(5));
  EXPECT_EQ(options.clock_offset, -86400);
}

TEST(CommandLine, ReadsTheConnectionLimits) {
  auto parsed = parse_command_line({"--request-timeout", "3", "--min-body-rate", "2K",
                                    "--max-connections", "50", "--max-connections-per-ip=0",
                                    "--shutdown-grace", "1", "--clock-offset", "-3162240000"});
  ASSERT_TRUE(parsed) << parsed.error();
  const HttpSettings& http = parsed->options.http;
  EXPECT_EQ(http.request_timeout, std::chrono::seconds(3));
  EXPECT_EQ(http.min_body_rate, 2048u);
  EXPECT_EQ(http.max_connections, 50u);
  EXPECT_EQ(http.max_connections_per_ip, 0u);
  EXPECT_EQ(http.shutdown_grace, std::chrono::seconds(1));
  EXPECT_EQ(parsed->options.clock_offset, -kMaxClockOffset);
}

TEST(CommandLine, BodySizes) {
  const std::pair<const char*, std::size_t> sizes[] = {
      {"1", 1}, {"1048576", 1048576}, {"2k", 2048}, {"32M", 32u << 20}, {"512M", 512u << 20}};
  for (const auto& [text, bytes] : sizes) {
    auto parsed = parse_command_line({"--max-body", text});
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->options.http.max_body, bytes) << text;
  }
}

TEST(CommandLine, RejectsWhatItCannotUse) {
  const std::vector<std::vector<std::string>> bad = {
      {"--listen", "8080"},
      {"--listen", "localhost:"},
      {"--listen", ":8080"},
      {"--listen", "host:70000"},
      {"--listen", "::1:8080"},
      {"--listen", "host:-1"},
      {"--listen"},
      {"--db", ""},
      {"--max-body", "0"},
      {"--max-body", "1G"},
      {"--max-body", "12 M"},
      {"--max-body", "-5"},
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
  };
  for (const auto& args : bad) {
    auto parsed = parse_command_line(args);
    EXPECT_FALSE(parsed) << args.front() << (args.size() > 1 ? " " + args[1] : "");
  }
  EXPECT_EQ(parse_command_line({"--listen"}).error(), "--listen needs a value");
  EXPECT_EQ(parse_command_line({"--bogus"}).error(), "unknown argument '--bogus'");
}

TEST(CommandLine, HelpAndVersionWinOverEverythingElse) {
  EXPECT_EQ(parse_command_line({"--db", "x", "--help"})->action, CommandLine::Action::help);
  EXPECT_EQ(parse_command_line({"-h", "--bogus"})->action, CommandLine::Action::help);
  EXPECT_EQ(parse_command_line({"-V"})->action, CommandLine::Action::version);
  EXPECT_NE(help_text().find("--clock-offset"), std::string::npos);
}

}  // namespace
}  // namespace server
