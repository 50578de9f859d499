/*
 * Builds two command lines as data for the argument library: one for running the service, one for
 * its moderation commands. Every option starts in option(), which sets its name, value
 * placeholder, help and default; those that need more, such as repetition or a required value, are
 * made as locals first and then placed in a list. The two accessors at the end build their program
 * on the first call and return the same object from then on. Nothing is parsed or checked here, so
 * a limit named in a help text is only words: changing it changes no check.
 */
#include "command_line.h"

#include "build_config.h"

namespace server {

namespace {

// Columns for the help of both programs. The after_help texts are broken by hand and have to fit
// it too.
constexpr std::size_t kHelpWidth = 80;

args::Option option(std::string id, std::string value_name, std::string help,
                    std::optional<std::string> default_value = std::nullopt) {
  args::Option option;
  // Copied before the next line moves `id` away; in the other order the long name would be read
  // from a moved-from string.
  option.long_name = id;
  option.id = std::move(id);
  option.value_name = std::move(value_name);
  option.help = std::move(help);
  option.default_value = std::move(default_value);
  return option;
}

// How a PostgreSQL --db names its password, for the service and admin alike.
const std::string kPostgresDbHelp =
    "a PostgreSQL connection URI, postgresql://USER@HOST:PORT/NAME, with the password from "
    "PGPASSWORD or ~/.pgpass (never on the command line, where others see it)";

// Has to stay below kPostgresDbHelp: strings in one file are constructed in the order they are
// defined, and this one reads the other while it is being built. The same goes for kAdminDbHelp.
const std::string kDbHelp =
    "SQLite database file, created if missing; \":memory:\" keeps everything in memory and "
    "loses it on exit; or " +
    kPostgresDbHelp;

// admin refuses a database that does not exist rather than creating an empty one.
const std::string kAdminDbHelp = "the service's SQLite database file, which must exist; or " +
                                 kPostgresDbHelp + " the service has run on";

args::Program make_serve_command_line() {
  args::Program program;
  program.name = "quorrel-server";
  program.version = kVersion;
  program.about =
      "The reference note service: keeps sealed notes, abuse reports and contact messages in an "
      "SQLite database or a PostgreSQL database shared by several instances, and answers the "
      "quorrel API over HTTP or HTTPS. Moderation: quorrel-server admin --help.";
  // The service is started with options alone; no commands are defined for this program.
  program.command_required = false;
  program.help_width = kHelpWidth;
  // A service manager appends the administrator's options to its own
  // (--listen, --db): the later value of a single-valued option is the one used.
  program.last_value_wins = true;
  args::Option clock_offset = option(
      "clock-offset", "SECS",
      "for tests only: run the service's clock this many seconds ahead (negative: behind) of "
      "the system's, at most 100 years either way",
      "0");
  // An offset may be negative, such as -3600 for an hour behind, and its leading dash would
  // otherwise look like the start of another option.
  clock_offset.negative_values = true;
  args::Option trusted_proxy =
      option("trusted-proxy", "CIDR",
             "a reverse proxy's address or network (repeatable): for connections from it, the "
             "client address comes from X-Forwarded-For or Forwarded and the request ID from "
             "X-Request-Id; from anyone else those headers are ignored");
  // Repeated values add up to a list, unlike those of the single-valued options, where
  // last_value_wins keeps only the last one.
  trusted_proxy.multiple = true;
  args::Option create_from =
      option("create-from", "CIDR",
             "a network whose clients may create notes (repeatable); others are answered 403, "
             "and the page says so before sealing. Viewing, deleting, reports and the contact "
             "form stay open to all. Behind a --trusted-proxy, the address it names counts. By "
             "default everyone may create");
  // Also collects its values. There is no default, so leaving the option out gives no networks at
  // all, which the help defines as everyone may create.
  create_from.multiple = true;
  // Defaults are strings in the form a user would type, such as "96M". Some limits are switched
  // off by leaving the option out (max-storage, max-expiry-days, max-views), while the rates and
  // max-connections-per-ip have a default and take 0 for no limit. The note size in the help of
  // max-body follows from Base64, which carries 3 bytes in 4 characters: 96M * 3/4 = 72M, less a
  // little for the JSON around it. Change that default and the figures in its help need working
  // out again.
  program.global_options = {
      option("listen", "HOST:PORT",
             "address to listen on; port 0 picks a free port; IPv6 as [::1]:8080",
             "127.0.0.1:8080"),
      option("db", "DB", kDbHelp, "quorrel.db"),
      option("db-connections", "N",
             "PostgreSQL connections that serve requests, each committing one group of writes "
             "at a time: about one per client writing at once (an instance keeps up to four more "
             "of its own)",
             "16"),
      option("max-body", "SIZE",
             "largest request body accepted, in bytes or with a K, M or G suffix, at most 512M; "
             "a note travels in Base64 inside JSON, so the largest note is about three "
             "quarters of it: 96M holds a note of just under 72 MiB",
             "96M"),
      option("max-in-flight", "SIZE",
             "memory for request and answer bodies held at once; requests past it are "
             "answered 503",
             "512M"),
      option("tls-cert", "FILE", "PEM certificate chain: serve HTTPS (with --tls-key)"),
      option("tls-key", "FILE", "PEM private key of --tls-cert"),
      option("tls-priorities", "PRIORITIES",
             "TLS versions and cipher suites offered, as a GnuTLS priority string, for operators "
             "who must change them; by default TLS 1.3 and 1.2 with forward-secret AEAD suites "
             "only. SIGHUP reloads --tls-cert and --tls-key"),
      option("purge-interval", "SECS", "how often expired notes are erased", "60"),
      clock_offset,
      option("request-timeout", "SECS",
             "a request's headers must arrive within this of its connection opening, and its "
             "body within this plus its size at --min-body-rate; also how long a connection may "
             "stay silent",
             "10"),
      option("min-body-rate", "SIZE",
             "slowest body upload kept, in bytes per second, with a K or M suffix", "16K"),
      option("max-connections", "N", "connections served at once; later ones are answered 503",
             "1000"),
      option("max-connections-per-ip", "N",
             "connections one client address may hold open; later ones are refused; 0 for no "
             "limit. A --trusted-proxy is not held to it (the total cap still holds)",
             "64"),
      trusted_proxy,
      option("shutdown-grace", "SECS",
             "on SIGINT or SIGTERM, how long requests in progress may take to finish", "10"),
      option("log-format", "FORMAT",
             "text: one line per request for people; json: one JSON object per line for a log "
             "shipper",
             "text"),
      option("metrics-listen", "HOST:PORT",
             "serve /metrics (and /healthz) on this address, plain HTTP, instead of on --listen; "
             "the public listener then answers /metrics with 404"),
      option("rate-writes", "N",
             "notes, reports and contact messages one client address (an IPv6 one by its /64) "
             "may send a minute, in bursts up to N; past it 429 with Retry-After; 0 for no "
             "limit. A person never sends 60; a script flooding the service soon does. Each "
             "instance counts on its own: behind a proxy spreading clients over N instances, "
             "give each the budget divided by N",
             "60"),
      option("rate-reads", "N",
             "note views and deletions one client address may make a minute, likewise (per "
             "instance); 0 for no limit",
             "600"),
      option("max-storage", "SIZE",
             "most bytes of sealed notes kept, with a K, M, G or T suffix; past it new notes "
             "answer 507; no cap by default (a full disk answers 507 too)"),
      option("max-expiry-days", "N",
             "refuse notes that would live longer than N days, or forever; by default any "
             "expiry the clients offer, and none"),
      option("max-views", "N",
             "refuse notes that allow more than N views, or any number; the page offers only "
             "the limits taken. By default any view limit the clients offer, and none"),
      create_from,
      option("db-timeout", "SECS",
             "longest a database statement or lock wait may take before the request answers "
             "503",
             "5"),
  };
  // The line breaks are part of the text, unlike in the option helps, which contain none; an edit
  // here means breaking the lines again by hand. The two reasons quoted for /healthz repeat the
  // strings that StoreWatch::problem returns, so they should change together.
  program.after_help =
      "The first line on standard output is the base URL being served, such as\n"
      "\"http://127.0.0.1:8080\"; clients take it as their --server value. Standard\n"
      "error gets one line per request: time, method, path, status and duration.\n"
      "SIGINT or SIGTERM stops the service: it stops accepting, answers the\n"
      "requests in progress (until the grace period ends; a second signal stops it\n"
      "at once), and closes its database connections. SIGHUP reads --tls-cert and\n"
      "--tls-key again.\n"
      "An option given twice takes its last value (--trusted-proxy adds to the\n"
      "list instead), so options appended to a service manager's command line win.\n"
      "\n"
      "Operator endpoints:\n"
      "  GET /healthz  200 \"ok\" when the database answers and has room, else 503\n"
      "                saying why: \"database unavailable\" or \"storage full\"\n"
      "  GET /metrics  requests by endpoint and status, their latency, notes stored\n"
      "                and purge runs, refusals by reason (Prometheus text format)\n";
  return program;
}

args::Program make_admin_command_line() {
  using args::Positional;
  args::Program program;
  program.name = "quorrel-server admin";
  program.version = kVersion;
  program.about =
      "Moderation on the service's database (the same --db forms as the service; it may run "
      "while the service serves). Text that came from the public is shown with control "
      "characters escaped.";
  program.help_width = kHelpWidth;
  // The default is the same as that of the service's --db, so that both, started in one directory
  // without the option, name the same SQLite file.
  program.global_options = {option("db", "DB", kAdminDbHelp, "quorrel.db")};
  args::Option reason = option("reason", "TEXT", "why the notes are taken down; kept with them");
  // The reason goes to the store with every ID that take_down handles, so the command insists on
  // one.
  reason.required = true;
  args::Option from = option("from", "DB", "the store copied from, in any --db form");
  // Both ends of a copy must be named; neither has the default that --db has.
  from.required = true;
  args::Option to = option("to", "DB", "the store copied into, created if missing");
  to.required = true;
  args::Option force =
      option("force", "", "copy even while another process has the destination open");
  // A flag takes no value, hence the empty value name above. This is the option copy_store names
  // in its refusal; forcing skips its check for another process holding the destination open.
  force.flag = true;
  // Each entry gives, in order, the command's name, its help, its own options and its positional
  // arguments, with nullopt where it takes none. The initialisers are matched by position, so a
  // field left out in the middle would shift the ones after it.
  program.commands = {
      {"reports",
       "open abuse reports: ID, time, reason, note IDs, description, reporter email, and a "
       "command that opens each note with the password the reporter gave",
       {option("url", "URL", "the service's public address, as in its share links",
               "https://SERVICE")},
       std::nullopt},
      {"messages", "contact messages", {}, std::nullopt},
      {"takedown",
       "erase these notes; their IDs answer 410 from then on, and the reason is kept",
       {reason},
       Positional{"ids", "NOTE_IDS", "the notes to take down", true, true}},
      {"resolve",
       "close reports that were dealt with",
       {},
       Positional{"ids", "REPORT_IDS", "the reports to close", true, true}},
      {"copy",
       "copy every note, tombstone, report and contact message into another store, keeping "
       "rows already there (safe to run again, and to resume); refused while another process "
       "has the destination open",
       {from, to, force},
       std::nullopt},
  };
  // Broken by hand like the text after the service's help, and held to the same width.
  program.after_help =
      "A moderator opens a reported note with the command \"reports\" prints (a\n"
      "view counts like any other); a takedown then erases it for every instance\n"
      "at once.\n";
  return program;
}

}  // namespace

// The static is built on the first call, once even if several threads arrive together, and callers
// share it by reference without owning it. Do not call this while another file's globals are being
// initialised: the help strings above may not have been constructed yet.
const args::Program& serve_command_line() {
  static const args::Program program = make_serve_command_line();
  return program;
}

// Keeps a static of its own, so asking for one program does not build the other. The same caution
// about calls during start-up applies.
const args::Program& admin_command_line() {
  static const args::Program program = make_admin_command_line();
  return program;
}

}  // namespace server
