/*
 * Pins down how ranges are parsed and matched, which address is taken as the client's, and which
 * request ids are accepted. The parsing and client tests run over tables of cases, where a new
 * rule is one more row, while matching and request ids are checked by single expectations. Ranges
 * are built with parse_address_range itself, so a fault in the parser can show up in the matching
 * and client tests too.
 */
#include "http/client_address.h"

#include <gtest/gtest.h>

namespace server {
namespace {

TEST(AddressRange, ParsesStrictly) {
  struct Case {
    const char* text;
    bool valid;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"10.0.0.0/8", true},
           {"192.0.2.7", true},
           {"0.0.0.0/0", true},
           {"2001:db8::/32", true},
           {"::1", true},
           {"::/0", true},
           {"10.0.0.1/8", false},  // host bits past the prefix
           {"10.0.0.0/33", false},
           {"10.0.0.0/08", false},
           {"10.0.0.0/", false},
           {"10.0.0.0/+8", false},
           {"010.0.0.0/8", false},
           {"10.0.0/8", false},
           {"2001:db8::/129", false},
           {"fe80::1%eth0", false},
           {"localhost", false},
           {"", false},
           {" 10.0.0.0/8", false},
       }) {
    // The text is streamed into the failure message because all rows share this one line.
    EXPECT_EQ(parse_address_range(c.text).has_value(), c.valid) << c.text;
  }
}

TEST(AddressRange, MatchesByPrefixAcrossFamilies) {
  // The results are dereferenced unchecked, so each literal here must be a range the parser
  // accepts. Both prefixes end inside a byte, to exercise the masked comparison and not just whole
  // bytes.
  const std::vector<AddressRange> ranges = {*parse_address_range("10.1.0.0/20"),
                                            *parse_address_range("2001:db8:8000::/33")};
  // A /20 fixes the upper four bits of the third octet, so 0 to 15 lie inside and 16 is the first
  // value outside.
  EXPECT_TRUE(in_ranges("10.1.15.255", ranges));
  EXPECT_FALSE(in_ranges("10.1.16.0", ranges));
  EXPECT_TRUE(in_ranges("::ffff:10.1.2.3", ranges));  // the IPv6 form of an IPv4 address
  // The 33rd bit is the top bit of the third group: set in ffff, clear in 7fff.
  EXPECT_TRUE(in_ranges("2001:db8:ffff::1", ranges));
  EXPECT_FALSE(in_ranges("2001:db8:7fff::1", ranges));
  EXPECT_FALSE(in_ranges("not an address", ranges));
  EXPECT_TRUE(in_ranges("203.0.113.9", {*parse_address_range("0.0.0.0/0")}));
  // An IPv4 range of zero bits still requires the ::ffff: prefix of the mapped form, which ::1
  // lacks.
  EXPECT_FALSE(in_ranges("::1", {*parse_address_range("0.0.0.0/0")}));
}

TEST(ClientAddress, ReadsForwardingHeadersFromTrustedProxiesOnly) {
  const std::vector<AddressRange> trusted = {*parse_address_range("127.0.0.0/8"),
                                             *parse_address_range("10.0.0.0/8")};
  struct Case {
    const char* peer;
    std::vector<std::string> x_forwarded_for;
    std::vector<std::string> forwarded;
    const char* client;
  };
  // Rows give the peer, the X-Forwarded-For values, the Forwarded values and the expected client.
  // Several strings in one list stand for a header sent more than once, read as one list in order.
  for (const Case& c : std::initializer_list<Case>{
           {"203.0.113.5", {"198.51.100.1"}, {}, "203.0.113.5"},  // untrusted peer: ignored
           {"127.0.0.1", {}, {}, "127.0.0.1"},
           {"127.0.0.1", {"198.51.100.1"}, {}, "198.51.100.1"},
           // A client may prepend anything; the rightmost untrusted hop counts.
           {"127.0.0.1", {"6.6.6.6, 198.51.100.1, 10.0.0.2"}, {}, "198.51.100.1"},
           {"127.0.0.1", {"6.6.6.6", "198.51.100.1"}, {}, "198.51.100.1"},
           {"127.0.0.1", {"10.0.0.3, 10.0.0.2"}, {}, "10.0.0.3"},  // all trusted: the farthest
           {"127.0.0.1", {"junk, 10.0.0.2"}, {}, "10.0.0.2"},      // a malformed hop ends the walk
           {"127.0.0.1", {"2001:db8::1"}, {}, "2001:db8::1"},
           {"127.0.0.1", {}, {"for=198.51.100.1;proto=https"}, "198.51.100.1"},
           {"127.0.0.1", {}, {R"(for="[2001:db8::1]:4711", for=10.0.0.2)"}, "2001:db8::1"},
           {"127.0.0.1", {}, {R"(For="198.51.100.1:80")"}, "198.51.100.1"},
           {"127.0.0.1", {}, {"for=unknown"}, "127.0.0.1"},
           {"127.0.0.1", {}, {"for=_hidden, for=198.51.100.1"}, "198.51.100.1"},
           {"127.0.0.1", {}, {"proto=https"}, "127.0.0.1"},
           // X-Forwarded-For wins when a proxy sends both.
           {"127.0.0.1", {"198.51.100.1"}, {"for=198.51.100.2"}, "198.51.100.1"},
       }) {
    EXPECT_EQ(resolve_client_address(c.peer, trusted, c.x_forwarded_for, c.forwarded), c.client)
        << c.peer << " " << (c.x_forwarded_for.empty() ? "" : c.x_forwarded_for.front())
        << (c.forwarded.empty() ? "" : c.forwarded.front());
  }
}

TEST(ClientAddress, RequestIdsThatMayBeKept) {
  EXPECT_TRUE(is_well_formed_request_id("f3a9-01_b.c:d"));
  // 64 characters is the longest id accepted; the next line is one past it.
  EXPECT_TRUE(is_well_formed_request_id(std::string(64, 'a')));
  EXPECT_FALSE(is_well_formed_request_id(std::string(65, 'a')));
  EXPECT_FALSE(is_well_formed_request_id(""));
  EXPECT_FALSE(is_well_formed_request_id("a b"));
  // Line breaks must be refused, since an id echoed in a header could otherwise start a header of
  // its own.
  EXPECT_FALSE(is_well_formed_request_id("a\r\nX-Evil: 1"));
  EXPECT_FALSE(is_well_formed_request_id("caf\xC3\xA9"));
}

}  // namespace
}  // namespace server
