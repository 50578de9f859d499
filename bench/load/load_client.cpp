// quorrel-load: drives a quorrel-server on loopback with concurrent note
// creations and views, then prints throughput, latency percentiles and every
// status seen. Bounded by a request count and a time limit, whichever comes
// first. Exits 1 when any request got no answer, a 5xx, or an unexpected status.
//
// With --trickle and --idle, attackers run alongside from other loopback
// addresses (127.0.0.2 and 127.0.0.3): connections that send a header byte
// every two seconds, and connections that send nothing. Each one the server
// closes is opened again half a second later.
//
// With --flood, the load runs twice: alone, then while a flooder from
// 127.0.0.4 sends creates and views as fast as it can on its own
// connections, so that the two runs compare what the normal client sees.
// --rate paces the normal load to stay within the service's rate limits.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  std::vector<std::string> servers;  // several: requests go round robin
  int connections = 16;
  long requests = 20000;
  int seconds = 60;
  std::size_t note_bytes = 1024;
  int views_per_note = 3;
  int trickle = 0;  // attackers trickling headers, from 127.0.0.2
  int idle = 0;     // attackers sending nothing, from 127.0.0.3
  int flood = 0;    // flooding connections, from 127.0.0.4
  double rate = 0;  // requests a second over all connections; 0: as fast as answered
};

constexpr const char* kFloodSource = "127.0.0.4";

// What one worker saw.
struct Tally {
  std::vector<double> create_ms;
  std::vector<double> view_ms;
  std::map<int, long> statuses;
  long lost = 0;        // no answer at all
  long unexpected = 0;  // an answer other than 201 for a create or 200 for a view
};

std::string base64(const std::vector<unsigned char>& bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();
  return text;
}

std::string random_base64(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  randombytes_buf(bytes.data(), bytes.size());
  return base64(bytes);
}

// The id field of a CreateNoteResponse; enough parsing for the answers of
// the service under test.
std::string created_id(const std::string& body) {
  const std::string key = "\"id\":\"";
  const auto at = body.find(key);
  if (at == std::string::npos) return {};
  const auto from = at + key.size();
  return body.substr(from, body.find('"', from) - from);
}

double since_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A keep-alive connection to `server`, from `source` when one is given.
std::unique_ptr<httplib::Client> connect_to(const std::string& server,
                                            const char* source = nullptr) {
  auto client = std::make_unique<httplib::Client>(server);
  client->set_connection_timeout(10);
  client->set_read_timeout(30);
  if (source != nullptr) client->set_interface(source);
  return client;
}

std::string note_body(const Settings& settings) {
  return R"({"encrypted_content":")" + random_base64(settings.note_bytes + 16) + R"(","salt":")" +
         random_base64(16) + R"(","nonce":")" + random_base64(24) +
         R"(","content_type":"plaintext","expires_in_days":1,"max_views":null})";
}

void work(const Settings& settings, std::atomic<long>& budget, Clock::time_point deadline,
          Tally& tally, std::size_t worker) {
  // One connection per instance; each request goes to the next instance in
  // turn, so a note's views are served by others than its creator.
  std::vector<std::unique_ptr<httplib::Client>> clients;
  for (const auto& server : settings.servers) clients.push_back(connect_to(server));
  std::size_t turn = worker;
  const std::string body = note_body(settings);
  // Paced: each connection sends its share of the rate, the connections
  // spread evenly over one interval.
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(settings.rate > 0 ? settings.connections / settings.rate : 0));
  auto next = Clock::now() + interval * static_cast<long>(worker) / settings.connections;

  std::string note_path;
  int views_left = 0;
  while (Clock::now() < deadline && budget.fetch_sub(1) > 0) {
    if (settings.rate > 0) {
      std::this_thread::sleep_until(next);
      if (Clock::now() >= deadline) break;
      next = std::max(next + interval, Clock::now());
    }
    const bool create = note_path.empty() || views_left == 0;
    httplib::Client& client = *clients[turn++ % clients.size()];
    const auto start = Clock::now();
    auto answer = create ? client.Post("/api/v1/notes", body, "application/json")
                         : client.Get(note_path.c_str());
    const double elapsed = since_ms(start);
    if (!answer) {
      ++tally.lost;
      continue;
    }
    ++tally.statuses[answer->status];
    if (create) {
      tally.create_ms.push_back(elapsed);
      if (answer->status != 201) {
        ++tally.unexpected;
        continue;
      }
      note_path = "/api/v1/notes/" + created_id(answer->body);
      views_left = settings.views_per_note;
    } else {
      tally.view_ms.push_back(elapsed);
      if (answer->status != 200) ++tally.unexpected;
      --views_left;
    }
  }
}

// One attacking connection slot: open, or waiting to open again.
struct Attacker {
  const char* source;
  bool trickles;
  int fd = -1;
  Clock::time_point next;  // next byte to send, or next attempt to connect
};

// What the attackers saw.
struct AttackTally {
  long connects = 0;
  long closed_by_server = 0;
  double open_sum = 0;  // open connections, summed over samples
  long samples = 0;
};

int server_port(const std::string& url) {
  return std::stoi(url.substr(url.rfind(':') + 1));
}

int open_from(const char* source, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, source, &address.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// Keeps the attackers connected until `stop`, reopening what the server closes.
void attack(const Settings& settings, const std::atomic<bool>& stop, AttackTally& tally) {
  // The attackers go for the first instance.
  const int port = server_port(settings.servers.front());
  std::vector<Attacker> attackers;
  for (int i = 0; i < settings.trickle; ++i) attackers.push_back({"127.0.0.2", true, -1, {}});
  for (int i = 0; i < settings.idle; ++i) attackers.push_back({"127.0.0.3", false, -1, {}});
  const std::string request_start = "POST /api/v1/notes HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  while (!stop) {
    const auto now = Clock::now();
    std::vector<pollfd> watched;
    long open = 0;
    for (auto& a : attackers) {
      if (a.fd < 0 && now >= a.next) {
        a.fd = open_from(a.source, port);
        ++tally.connects;
        if (a.fd >= 0 && a.trickles) {
          send(a.fd, request_start.data(), request_start.size(), MSG_NOSIGNAL);
        }
        a.next = now + std::chrono::seconds(2);
      } else if (a.fd >= 0 && a.trickles && now >= a.next) {
        send(a.fd, "a", 1, MSG_NOSIGNAL);
        a.next = now + std::chrono::seconds(2);
      }
      if (a.fd >= 0) ++open;
      watched.push_back({a.fd, POLLIN, 0});
    }
    tally.open_sum += static_cast<double>(open);
    ++tally.samples;
    poll(watched.data(), watched.size(), 100);
    for (std::size_t i = 0; i < attackers.size(); ++i) {
      auto& a = attackers[i];
      if (a.fd < 0 || watched[i].revents == 0) continue;
      char buffer[512];
      if (recv(a.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) continue;
      close(a.fd);
      a.fd = -1;
      a.next = Clock::now() + std::chrono::milliseconds(500);
      ++tally.closed_by_server;
    }
  }
  for (auto& a : attackers) {
    if (a.fd >= 0) close(a.fd);
  }
}

// What one flooding connection saw.
struct FloodTally {
  std::map<int, long> statuses;
  long lost = 0;
};

// Shared by the flooding connections.
struct FloodControl {
  std::atomic<bool> stop = false;
  std::atomic<bool> throttled = false;  // a 429 has come back
};

// One flooding connection until told to stop: a create, then a view of the
// last note it made, and again, each sent as soon as the last is answered.
void flood(const Settings& settings, FloodControl& control, FloodTally& tally) {
  // The flood goes for the first instance.
  auto client = connect_to(settings.servers.front(), kFloodSource);
  const std::string body = note_body(settings);
  std::string note_path = "/api/v1/notes/AAAAAAAAAAAAAAAAAAAAAA";
  for (bool create = true; !control.stop; create = !create) {
    auto answer = create ? client->Post("/api/v1/notes", body, "application/json")
                         : client->Get(note_path.c_str());
    if (!answer) {
      ++tally.lost;
      continue;
    }
    ++tally.statuses[answer->status];
    if (answer->status == 429) control.throttled = true;
    if (create && answer->status == 201) note_path = "/api/v1/notes/" + created_id(answer->body);
  }
}

double percentile(std::vector<double>& samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  return samples[index];
}

void print_latency(const char* name, std::vector<double> samples) {
  std::printf("%-8s %8zu requests   p50 %7.2f ms   p90 %7.2f ms   p99 %7.2f ms   max %7.2f ms\n",
              name, samples.size(), percentile(samples, 0.50), percentile(samples, 0.90),
              percentile(samples, 0.99), percentile(samples, 1.0));
}

bool on_loopback(const std::string& url) {
  for (const char* prefix : {"http://127.0.0.1:", "http://[::1]:", "http://localhost:"}) {
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

template <class T>
bool parse(const char* text, T& value) {
  const std::string_view view(text);
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  return error == std::errc() && end == view.data() + view.size() && value > 0;
}

// What the normal load saw in one run.
struct Measured {
  Tally total;
  double elapsed_s = 0;
};

// Runs the normal load to its request count or time limit.
Measured measure(const Settings& settings) {
  std::atomic<long> budget = settings.requests;
  std::vector<Tally> tallies(static_cast<std::size_t>(settings.connections));
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(settings.seconds);
  {
    std::vector<std::jthread> workers;
    for (std::size_t worker = 0; worker < tallies.size(); ++worker) {
      workers.emplace_back(work, std::cref(settings), std::ref(budget), deadline,
                           std::ref(tallies[worker]), worker);
    }
  }
  Measured measured;
  measured.elapsed_s = since_ms(start) / 1000.0;
  Tally& total = measured.total;
  for (auto& tally : tallies) {
    total.create_ms.insert(total.create_ms.end(), tally.create_ms.begin(), tally.create_ms.end());
    total.view_ms.insert(total.view_ms.end(), tally.view_ms.begin(), tally.view_ms.end());
    for (const auto& [status, count] : tally.statuses) total.statuses[status] += count;
    total.lost += tally.lost;
    total.unexpected += tally.unexpected;
  }
  return measured;
}

void print_statuses(const std::map<int, long>& statuses) {
  std::printf("statuses:");
  for (const auto& [status, count] : statuses) std::printf(" %d x %ld", status, count);
  std::printf("\n");
}

// Prints the figures of one run; false when a request was lost, failed or
// got an unexpected status.
bool report(const Measured& measured) {
  const Tally& total = measured.total;
  std::vector<double> all = total.create_ms;
  all.insert(all.end(), total.view_ms.begin(), total.view_ms.end());
  const long answered = static_cast<long>(all.size());
  long server_errors = 0;
  for (const auto& [status, count] : total.statuses) {
    if (status >= 500) server_errors += count;
  }
  std::printf("%ld requests answered in %.2f s: %.0f requests/s\n", answered, measured.elapsed_s,
              static_cast<double>(answered) / measured.elapsed_s);
  print_latency("create", total.create_ms);
  print_latency("view", total.view_ms);
  print_latency("all", all);
  print_statuses(total.statuses);
  std::printf("lost (no answer): %ld   5xx: %ld   unexpected status: %ld\n", total.lost,
              server_errors, total.unexpected);
  return total.lost == 0 && server_errors == 0 && total.unexpected == 0;
}

// Prints what the flooder got; false when any of it was a 5xx.
bool report_flood(const std::vector<FloodTally>& tallies, double elapsed_s) {
  std::map<int, long> statuses;
  long lost = 0;
  for (const auto& tally : tallies) {
    for (const auto& [status, count] : tally.statuses) statuses[status] += count;
    lost += tally.lost;
  }
  long sent = lost;
  long succeeded = 0;
  long server_errors = 0;
  for (const auto& [status, count] : statuses) {
    sent += count;
    if (status >= 200 && status < 300) succeeded += count;
    if (status >= 500) server_errors += count;
  }
  std::printf(
      "flood: %zu connections, %ld requests in %.2f s (%.0f/s): %ld 2xx, %ld 429, %ld "
      "lost\n",
      tallies.size(), sent, elapsed_s, static_cast<double>(sent) / elapsed_s, succeeded,
      statuses[429], lost);
  std::printf("flood ");
  print_statuses(statuses);
  return server_errors == 0;
}

const char* kUsage =
    "Usage: quorrel-load --server http://127.0.0.1:PORT [--server URL]... [--connections N]\n"
    "                    [--requests N]\n"
    "                    [--seconds N] [--note-bytes N] [--views-per-note N]\n"
    "                    [--trickle N] [--idle N] [--flood N] [--rate N]\n"
    "Several --server URLs (instances of one service) are used in turn.\n"
    "--flood N: run the load alone, then again while N connections flood creates and views.\n"
    "--rate N: send N requests a second in all (paced) instead of as fast as answered.\n"
    "Defaults: 16 connections, 20000 requests, 60 seconds, 1024-byte notes, 3 views per "
    "note, no attackers, no flood.\n";

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    const char* value = i + 1 < argc ? argv[++i] : "";
    bool ok = true;
    if (name == "--server") {
      settings.servers.emplace_back(value);
    } else if (name == "--connections") {
      ok = parse(value, settings.connections);
    } else if (name == "--requests") {
      ok = parse(value, settings.requests);
    } else if (name == "--seconds") {
      ok = parse(value, settings.seconds);
    } else if (name == "--note-bytes") {
      ok = parse(value, settings.note_bytes);
    } else if (name == "--views-per-note") {
      ok = parse(value, settings.views_per_note);
    } else if (name == "--trickle") {
      ok = parse(value, settings.trickle);
    } else if (name == "--idle") {
      ok = parse(value, settings.idle);
    } else if (name == "--flood") {
      ok = parse(value, settings.flood);
    } else if (name == "--rate") {
      ok = parse(value, settings.rate);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "quorrel-load: bad argument '%s'\n%s", name.c_str(), kUsage);
      return 2;
    }
  }
  if (settings.servers.empty() || !std::ranges::all_of(settings.servers, on_loopback)) {
    std::fprintf(stderr, "quorrel-load: --server must be an http URL on loopback\n%s", kUsage);
    return 2;
  }
  if (sodium_init() < 0) return 1;

  // Every attacker holds a socket.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  std::atomic<bool> stop_attack = false;
  AttackTally attack_tally;
  std::thread attacker;
  if (settings.trickle + settings.idle > 0) {
    attacker =
        std::thread(attack, std::cref(settings), std::cref(stop_attack), std::ref(attack_tally));
    // Let the attackers take their places before the measured load starts.
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }

  std::string against;
  for (const auto& server : settings.servers) against += (against.empty() ? "" : ", ") + server;
  std::printf("quorrel-load: %d connections, %zu-byte notes, %d views per note, against %s\n",
              settings.connections, settings.note_bytes, settings.views_per_note, against.c_str());
  if (settings.rate > 0) std::printf("paced at %.1f requests/s\n", settings.rate);

  bool ok = true;
  Measured last;
  FloodControl control;
  std::vector<FloodTally> flood_tallies(static_cast<std::size_t>(settings.flood));
  double flood_s = 0;
  if (settings.flood > 0) {
    std::printf("\n-- without the flood\n");
    ok = report(measure(settings)) && ok;
    const auto flood_start = Clock::now();
    {
      std::vector<std::jthread> flooders;
      for (auto& tally : flood_tallies) {
        flooders.emplace_back(flood, std::cref(settings), std::ref(control), std::ref(tally));
      }
      // Measure once the flooder has spent its burst and meets the limit.
      const auto limit = Clock::now() + std::chrono::seconds(10);
      while (!control.throttled && Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      last = measure(settings);
      control.stop = true;
    }
    flood_s = since_ms(flood_start) / 1000.0;
    std::printf("\n-- with the flood from %s\n", kFloodSource);
  } else {
    last = measure(settings);
  }
  stop_attack = true;
  if (attacker.joinable()) attacker.join();

  if (settings.trickle + settings.idle > 0) {
    std::printf(
        "attackers: %d trickling headers, %d idle; %.0f connections open on average, %ld "
        "connects, %ld closed by the server\n",
        settings.trickle, settings.idle,
        attack_tally.open_sum / static_cast<double>(std::max(attack_tally.samples, 1L)),
        attack_tally.connects, attack_tally.closed_by_server);
  }
  ok = report(last) && ok;
  if (settings.flood > 0) ok = report_flood(flood_tallies, flood_s) && ok;
  return ok ? 0 : 1;
}
