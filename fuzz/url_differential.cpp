// Reads one JSON string per line from standard input and writes, per input,
// one JSON object line: how url::parse reads it ("href", the URL API parts
// and "origin"), or {"failure": message}. url_differential.mjs compares these
// lines with node's URL class.

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "url/url.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto input = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    nlohmann::json out;
    if (!input.is_string()) {
      out["failure"] = "input line is not a JSON string";
    } else if (const auto url = url::parse(input.get<std::string>()); !url) {
      out["failure"] = url.error().message;
    } else {
      out = {{"href", url->href()},         {"protocol", url->protocol()},
             {"username", url->username()}, {"password", url->password()},
             {"host", url->host()},         {"hostname", url->hostname()},
             {"port", url->port()},         {"pathname", url->pathname()},
             {"search", url->search()},     {"hash", url->hash()},
             {"origin", url->origin()}};
    }
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }
  return 0;
}
