// quorrel-server: options, startup, the purge loop and a clean stop on
// SIGINT or SIGTERM.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/clock.h"
#include "api/error_response.h"
#include "api/service.h"
#include "api/tokens.h"
#include "build_config.h"
#include "core/terminal_text.h"
#include "http/http_server.h"
#include "ops/admin.h"
#include "ops/metrics.h"
#include "ops/operations.h"
#include "ops/rate_limits.h"
#include "ops/request_log.h"
#include "ops/store_copy.h"
#include "options.h"
#include "store/open_note_store.h"
#include "web/web_pages.h"

namespace {

// The format of every line the service writes to standard error, chosen once
// before any thread starts; the admin commands keep plain text.
constinit server::LogFormat log_format = server::LogFormat::text;

void log_line(server::LogLevel level, std::string_view event, const std::string& message) {
  server::write_event_line(log_format, level, event, message);
}

// The database's own messages, in the log's form.
void log_database_notice(std::string_view message) {
  log_line(server::LogLevel::warning, "database",
           "database says: " + terminal_text::escape_controls(message));
}

// Waits `interval`, or less if `stop` is requested meanwhile.
void pause(std::stop_token stop, std::chrono::seconds interval) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, interval, [] { return false; });
}

// Keeps `watch` current until `stop` is requested.
void watch_until_stopped(std::stop_token stop, server::StoreWatch& watch) {
  while (!stop.stop_requested()) {
    pause(stop, server::StoreWatch::kInterval);
    watch.check(server::StoreWatch::Clock::now());
  }
}

// Erases expired notes now and then every `interval`, until `stop` is requested.
void purge_until_stopped(std::stop_token stop, server::ModerationStore& store,
                         const server::Clock& clock, std::chrono::seconds interval,
                         server::Metrics& metrics) {
  while (!stop.stop_requested()) {
    auto purged = store.purge(clock.now());
    metrics.record_purge(!purged ? "failed" : purged->skipped ? "skipped" : "done");
    if (!purged) {
      log_line(server::LogLevel::error, "purge_failed", "purge failed: " + purged.error().message);
    } else if (purged->expired_notes > 0) {
      log_line(server::LogLevel::info, "purged",
               "purge erased " + std::to_string(purged->expired_notes) + " expired notes");
    }
    pause(stop, interval);
  }
}

int usage_error(const std::string& message, const std::string& help_command) {
  std::fprintf(stderr, "quorrel-server: %s\nTry '%s' for more information.\n", message.c_str(),
               help_command.c_str());
  return 2;
}

int startup_error(const std::string& message) {
  if (log_format == server::LogFormat::json) {
    log_line(server::LogLevel::error, "startup_failed", message);
  } else {
    std::fprintf(stderr, "quorrel-server: %s\n", message.c_str());
  }
  return 1;
}

// `quorrel-server admin copy`: both stores opened, one connection each.
// The source is only read: a mistyped one is refused, never created.
int run_copy_command(const server::AdminCommand& copy) {
  std::unique_ptr<server::NoteStore> stores[2];
  for (int index = 0; index < 2; ++index) {
    const bool source = index == 0;
    const std::string& db = source ? copy.from : copy.to;
    auto store = server::open_note_store(db, 1, {.create = !source});
    if (!store) {
      return startup_error(std::string("cannot open the ") + (source ? "source" : "destination") +
                           " database '" + server::redacted_db(db) + "': " + store.error().message);
    }
    stores[index] = std::move(*store);
  }
  auto done = server::copy_store(*stores[0], *stores[1], {.force = copy.force});
  if (!done) {
    std::fputs(format_report(done.error()).c_str(), stderr);
    return 1;
  }
  std::fwrite(done->data(), 1, done->size(), stdout);
  return 0;
}

// `quorrel-server admin ...`: one moderation command on the database.
int run_admin_command(const server::CommandLine& command) {
  umask(0077);
  if (command.admin.kind == server::AdminCommand::Kind::copy)
    return run_copy_command(command.admin);
  // A mistyped path must not become a new, empty database that lists
  // nothing to moderate.
  auto store = server::open_note_store(command.options.db_path, 1, {.create = false});
  if (!store) {
    return startup_error("cannot open the database '" +
                         server::redacted_db(command.options.db_path) +
                         "': " + store.error().message);
  }
  server::SystemClock clock(0);
  auto done = server::run_admin(command.admin, **store, clock.now());
  if (!done) {
    std::fputs(format_report(done.error()).c_str(), stderr);
    return 1;
  }
  std::fwrite(done->data(), 1, done->size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto command = server::parse_command_line(args);
  if (!command) return usage_error(command.error().message, server::help_command_for(args));
  if (command->action == server::CommandLine::Action::help ||
      command->action == server::CommandLine::Action::version) {
    std::fputs(command->text.c_str(), stdout);
    return 0;
  }
  if (command->action == server::CommandLine::Action::admin) return run_admin_command(*command);
  const server::Options& options = command->options;
  log_format = options.log_format;
  // Note bodies are mapped and unmapped on their own, so memory returns to
  // the system after a burst of large answers: left to itself, the allocator
  // raises this threshold as such buffers are freed and keeps them in its heaps.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);

  // The stop signals are blocked in every thread and taken by one waiting
  // thread, so stopping runs as ordinary code rather than in a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // SIGHUP reloads the TLS certificate and key; it never stops the service.
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A client hanging up mid-answer must not end the process.
  signal(SIGPIPE, SIG_IGN);
  // The database holds reports, which may carry note passwords: its files
  // (and their WAL companions) are for this user alone.
  umask(0077);

  server::set_database_notice_log(log_database_notice);
  auto store = server::open_note_store(options.db_path, options.db_connections,
                                       {.timeout = options.db_timeout, .serving = true});
  if (!store) {
    return startup_error("cannot open the database '" + server::redacted_db(options.db_path) +
                         "': " + store.error().message);
  }
  server::SystemClock clock(options.clock_offset);
  server::SystemRandom random;
  server::StorageGauge storage(options.max_storage);
  const server::ServiceLimits limits{.max_expiry_days = options.max_expiry_days,
                                     .max_views = options.max_views,
                                     .create_from = options.create_from,
                                     .storage = &storage};
  server::Service service(**store, clock, random, limits);
  server::StoreWatch watch(**store, storage);
  watch.check(server::StoreWatch::Clock::now());
  // The operator's endpoints and the web page go before the API, which is
  // rate-limited.
  server::Metrics metrics;
  server::Handler handler = server::with_web_pages(
      server::with_operations(
          server::with_rate_limits(
              [&service](const server::Request& request, server::Responder responder) {
                service.handle(request, std::move(responder));
              },
              options.rate_limits, metrics),
          watch, metrics, !options.metrics_http),
      {.max_body = options.http.max_body,
       .max_views = options.max_views,
       .max_expiry_days = options.max_expiry_days,
       .may_create = [&limits](std::string_view client_address) {
         return server::may_create(limits, client_address);
       }});
  // Every finished exchange, the HTTP layer's own answers included, is
  // logged and counted once, here.
  const server::ExchangeObserver write_line =
      log_format == server::LogFormat::json ? server::write_json_log_line : server::write_log_line;
  const server::ExchangeObserver log_exchange =
      [&metrics, write_line](const server::ExchangeRecord& exchange) {
        write_line(exchange);
        metrics.record_exchange(exchange);
      };
  server::HttpSettings http_settings = options.http;
  http_settings.on_exchange = log_exchange;
  // The HTTP layer's own refusals carry the API's error body, like every
  // other error answer.
  http_settings.error_answer = &server::error_response;
  auto http = server::HttpServer::bind(std::move(handler), http_settings);
  if (!http) return startup_error(http.error().message);
  // /metrics on a listener of its own, which answers nothing else.
  std::unique_ptr<server::HttpServer> metrics_http;
  if (options.metrics_http) {
    server::HttpSettings settings = *options.metrics_http;
    settings.on_exchange = write_line;  // logged, not counted as served traffic
    settings.error_answer = &server::error_response;
    const server::Handler not_found = [](const server::Request&, server::Responder responder) {
      responder(server::error_response(404, "NOT_FOUND", "Not found"));
    };
    auto bound =
        server::HttpServer::bind(server::with_operations(not_found, watch, metrics), settings);
    if (!bound) return startup_error("--metrics-listen: " + bound.error().message);
    metrics_http = std::move(*bound);
    log_line(server::LogLevel::info, "serving_metrics",
             "serving /metrics on " + metrics_http->base_url());
  }
  std::thread metrics_server([&] {
    if (metrics_http) metrics_http->run();
  });

  std::printf("%s\n", (*http)->base_url().c_str());
  std::fflush(stdout);
  log_line(server::LogLevel::info, "serving",
           "quorrel-server " + std::string(kVersion) + " serving " + (*http)->base_url() +
               " from database " + server::redacted_db(options.db_path));

  // The first signal lets the requests in progress finish within the
  // grace period; a second one closes them at once.
  std::atomic<bool> served = false;
  std::thread signal_waiter([&] {
    for (int received = 1;;) {
      int signal_number = 0;
      sigwait(&stop_signals, &signal_number);
      if (served) return;
      if (signal_number == SIGHUP) {
        if (!options.http.tls_cert) {
          log_line(server::LogLevel::info, "tls_reload", "SIGHUP: no TLS certificate to reload");
        } else if (auto reloaded = (*http)->reload_tls(); reloaded) {
          log_line(server::LogLevel::info, "tls_reload",
                   "SIGHUP: reloaded the TLS certificate and key");
        } else {
          log_line(server::LogLevel::warning, "tls_reload",
                   "SIGHUP: kept the TLS certificate and key in use: " + reloaded.error().message);
        }
        continue;
      }
      if (received++ == 1) {
        log_line(server::LogLevel::info, "stopping",
                 "stopping: requests in progress have " +
                     std::to_string(options.http.shutdown_grace.count()) + " s to finish");
        (*http)->stop();
      } else {
        log_line(server::LogLevel::info, "stopping", "stopping at once");
        (*http)->stop_now();
        return;
      }
    }
  });
  std::jthread purger(purge_until_stopped, std::ref<server::ModerationStore>(**store),
                      std::cref(clock), options.purge_interval, std::ref(metrics));
  std::jthread watcher(watch_until_stopped, std::ref(watch));

  (*http)->run();

  // Wake the waiter if it still waits. A process-directed signal is safe
  // whether or not it is still waiting: blocked everywhere, it stays pending.
  served = true;
  kill(getpid(), SIGTERM);
  signal_waiter.join();
  if (metrics_http) metrics_http->stop_now();
  metrics_server.join();
  purger.request_stop();
  watcher.request_stop();
  purger.join();
  watcher.join();
  store->reset();  // closes the database connections
  log_line(server::LogLevel::info, "stopped", "quorrel-server stopped");
  return 0;
}
