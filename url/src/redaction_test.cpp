#include "url/redaction.h"

#include <gtest/gtest.h>

namespace {

TEST(RedactPassword, HidesOnlyTheUserInfoPassword) {
  struct Case {
    std::string url, redacted;
  };
  const Case cases[] = {
      {"http://user:pass@host/api/v1/notes", "http://user:***@host/api/v1/notes"},
      {"https://user:p%40ss@host:8443", "https://user:***@host:8443"},
      {"https://user:p@ss@host/", "https://user:***@host/"},
      {"https://:pass@host", "https://:***@host"},
      {"http:\\\\u:p@host\\x", "http:\\\\u:***@host\\x"},
      {"http:u:p@host", "http:u:***@host"},
      {"https://user@host/", "https://user@host/"},
      {"https://user:@host/", "https://user:@host/"},
      {"https://host/path@x:y", "https://host/path@x:y"},
      {"https://host/?q=a:b@c#f:g@h", "https://host/?q=a:b@c#f:g@h"},
      {"host.example", "host.example"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_password(c.url), c.redacted) << c.url;
}

}  // namespace
