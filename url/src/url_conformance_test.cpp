// Runs the web-platform-tests URL data (tests/data/wpt, read at test time)
// through the parser and prints how many entries pass.

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "url/url.h"

namespace {

using nlohmann::json;

json load(const std::string& name) {
  std::ifstream in(QUORREL_SOURCE_DIR "/tests/data/wpt/" + name);
  EXPECT_TRUE(in) << "cannot open " << name;
  return in ? json::parse(in) : json::array();
}

// blob: URLs around a URL other than http or https. The data gives them the
// opaque origin "null"; this client gives every blob: URL the origin of the
// URL in its path, so that a note link wrapped in blob: still names its server.
const std::set<std::string> kBlobOriginExceptions = {
    "blob:ftp://host/path",
    "blob:ws://example.org/",
    "blob:wss://example.org/",
    "blob:blob:https://example.org/",
};

TEST(UrlConformance, EveryEntryWithoutBaseMatches) {
  const json data = load("urltestdata.json");
  int total = 0, passed = 0, exceptions = 0;
  for (const json& entry : data) {
    if (!entry.is_object() || !entry.at("base").is_null()) continue;
    ++total;
    const std::string input = entry.at("input");
    SCOPED_TRACE("input: " + input);
    const auto url = url::parse(input);
    if (entry.value("failure", false)) {
      EXPECT_FALSE(url) << "parsed as " << url->href();
      passed += url ? 0 : 1;
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "failed: " << url.error().message;
      continue;
    }
    bool ok = true;
    const auto check = [&](const char* field, std::string_view actual) {
      if (!entry.contains(field)) return;
      const std::string expected = entry.at(field);
      if (actual == expected) return;
      ADD_FAILURE() << field << " is \"" << actual << "\", expected \"" << expected << '"';
      ok = false;
    };
    check("href", url->href());
    check("protocol", url->protocol());
    check("username", url->username());
    check("password", url->password());
    check("host", url->host());
    check("hostname", url->hostname());
    check("port", url->port());
    check("pathname", url->pathname());
    check("search", url->search());
    check("hash", url->hash());
    if (kBlobOriginExceptions.contains(input)) {
      EXPECT_EQ(entry.at("origin"), "null");
      const auto inner = url::parse(url->pathname());
      const bool inner_origin =
          inner && inner->origin() != "null" && inner->origin() == url->origin();
      EXPECT_TRUE(inner_origin) << "origin is " << url->origin();
      ok = ok && inner_origin;
      exceptions += inner_origin ? 1 : 0;
    } else {
      check("origin", url->origin());
    }
    passed += ok ? 1 : 0;
  }
  std::cout << "urltestdata.json, entries without a base: " << passed << " of " << total
            << " pass (" << exceptions << " of them with the blob: origin rule)\n";
  EXPECT_EQ(total, 538);
  EXPECT_EQ(passed, total);
  EXPECT_EQ(exceptions, static_cast<int>(kBlobOriginExceptions.size()));
}

TEST(UrlConformance, EveryToAsciiEntryMatches) {
  const json data = load("toascii.json");
  int total = 0, passed = 0;
  for (const json& entry : data) {
    if (!entry.is_object()) continue;
    ++total;
    const std::string input = entry.at("input");
    SCOPED_TRACE("input: " + input);
    const auto url = url::parse("https://" + input + "/x");
    if (entry.at("output").is_null()) {
      EXPECT_FALSE(url) << "parsed as " << url->href();
      passed += url ? 0 : 1;
    } else if (!url) {
      ADD_FAILURE() << "failed: " << url.error().message;
    } else {
      EXPECT_EQ(url->hostname(), entry.at("output").get<std::string>());
      passed += url->hostname() == entry.at("output").get<std::string>() ? 1 : 0;
    }
  }
  std::cout << "toascii.json: " << passed << " of " << total << " pass\n";
  EXPECT_EQ(total, 47);
  EXPECT_EQ(passed, total);
}

}  // namespace
