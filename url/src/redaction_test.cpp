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
  for (const auto& c : cases) {
    EXPECT_EQ(redact_password(c.url), c.redacted) << c.url;
    if (c.url.find("password=") == std::string::npos) {
      EXPECT_EQ(redact_passwords(c.url), c.redacted) << c.url;
    }
  }
}

TEST(RedactPasswords, HidesTheQueryPasswordToo) {
  struct Case {
    std::string url, redacted;
  };
  const Case cases[] = {
      {"postgresql://db/notes?user=u&password=s3cret&sslmode=verify-full",
       "postgresql://db/notes?user=u&password=***&sslmode=verify-full"},
      {"postgresql://u:p@db/n?password=s3cret", "postgresql://u:***@db/n?password=***"},
      {"postgresql://db/n?password=a&password=b#password=c",
       "postgresql://db/n?password=***&password=***#password=c"},
      {"postgresql://db/n?password=", "postgresql://db/n?password=***"},
      {"postgresql://db/n?old_password=x&passwords=y",
       "postgresql://db/n?old_password=x&passwords=y"},
      {"postgresql://db/n?a=password=x", "postgresql://db/n?a=password=x"},
      {"postgresql://db/n?&password=x&", "postgresql://db/n?&password=***&"},
      {"postgresql://db/n?", "postgresql://db/n?"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_passwords(c.url), c.redacted) << c.url;
}

}  // namespace
