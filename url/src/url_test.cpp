#include "url/url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UrlParse, ExposesThePartsOfANoteLink) {
  const auto url = url::parse("  HTTPS://User:P%20w@Host.Example:443/view/a b?q=1#frag\n");
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(url->href(), "https://User:P%20w@host.example/view/a%20b?q=1#frag");
  EXPECT_EQ(url->protocol(), "https:");
  EXPECT_EQ(url->username(), "User");
  EXPECT_EQ(url->password(), "P%20w");
  EXPECT_EQ(url->hostname(), "host.example");
  EXPECT_EQ(url->host(), "host.example");
  EXPECT_EQ(url->port(), "");
  EXPECT_EQ(url->pathname(), "/view/a%20b");
  EXPECT_EQ(url->search(), "?q=1");
  EXPECT_EQ(url->hash(), "#frag");
  EXPECT_EQ(url->origin(), "https://host.example");
}

TEST(UrlParse, KeepsAPortOtherThanTheDefault) {
  const auto url = url::parse("http://[0:0::1]:8080");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "http://[::1]:8080/");
  EXPECT_EQ(url->host(), "[::1]:8080");
  EXPECT_EQ(url->port(), "8080");
  EXPECT_EQ(url->origin(), "http://[::1]:8080");
}

TEST(UrlParse, EachFailureHasItsMessage) {
  const struct {
    std::string input;
    std::string message;
  } cases[] = {
      {"://abc", "relative URL without a base"},
      {"1x://abc", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://user@/view/x", "empty host"},
      {"sc://:80/", "empty host"},
      {"https://host:65536/", "invalid port number"},
      {"https://host:8a/", "invalid port number"},
      {"https://1.2.3.256/", "invalid IPv4 address"},
      {"https://0x1.2.3.4.5/", "invalid IPv4 address"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://[1::2::3]/", "invalid IPv6 address"},
      {"https://a b/", "invalid domain character"},
      {"https://a%25b/", "invalid domain character"},
      {"sc://a<b/", "invalid domain character"},
      {"https://xn--a/", "invalid international domain name"},
      {"https://\xC2\xAD/", "invalid international domain name"},
      {"https://h\xFF/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    const auto url = url::parse(c.input);
    ASSERT_FALSE(url) << c.input << " parsed as " << url->href();
    EXPECT_EQ(url.error().message, c.message) << c.input;
    EXPECT_TRUE(url.error().causes.empty());
  }
}

TEST(UrlParse, OriginFollowsTheScheme) {
  const struct {
    std::string input;
    std::string origin;
  } cases[] = {
      {"ftp://host:21/x", "ftp://host"},
      {"wss://host:444/x", "wss://host:444"},
      {"file:///view/x", "null"},
      {"sc://host/view/x", "null"},
      {"data:text/plain,x", "null"},
      {"blob:https://host:443/x", "https://host"},
      // Any inner URL gives its origin, blob: ones too.
      {"blob:ws://host/x", "ws://host"},
      {"blob:blob:https://host/x", "https://host"},
      {"blob:not a url", "null"},
      {"blob:sc://host/x", "null"},
  };
  for (const auto& c : cases) {
    const auto url = url::parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->origin(), c.origin) << c.input;
  }
}

TEST(UrlParse, DeeplyNestedBlobTakesTheInnermostOrigin) {
  std::string input;
  for (int i = 0; i < 25000; ++i) input += i % 2 ? "blob:" : "BLOB: ";
  const auto url = url::parse(input + "https://host/x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->origin(), "https://host");
  EXPECT_EQ(url::parse(input + "/https://host/x")->origin(), "null");
}

TEST(UrlParse, PercentEncodesBytesThatAreNotUtf8) {
  const auto url = url::parse("https://host/view/\xFF\xC3?\xFE#\xFD");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://host/view/%FF%C3?%FE#%FD");
}

}  // namespace
