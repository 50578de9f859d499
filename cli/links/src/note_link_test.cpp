/*
 * Pins down how links are read, built and reconciled with flags, mostly through tables of inputs
 * with exact expected results. Functions that write messages get a string stream, whose whole text
 * is compared, line feeds included. The two printers at the top serve the failure output of the
 * equality checks.
 */
#include "links/note_link.h"

#include <gtest/gtest.h>

#include <sstream>

namespace note_link {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of NoteRef;
// elsewhere a failure would fall back to the generic printing.
void PrintTo(const NoteRef& ref, std::ostream* out) {
  const auto optional = [](const std::optional<std::string>& text) {
    // Present text is quoted, which keeps an empty fragment ("") apart from an absent one (none).
    return text ? "\"" + *text + "\"" : std::string("none");
  };
  *out << "{\"" << ref.note_id << "\", " << optional(ref.fragment) << ", "
       << optional(ref.url_server) << "}";
}

// The kind appears as its number in declaration order: 0 for invalid_url, 1 for missing_note_id.
void PrintTo(const NoteRefError& error, std::ostream* out) {
  *out << "{" << static_cast<int>(error.kind) << ", \"" << error.message << "\"}";
}

}  // namespace note_link

namespace {

using note_link::NoteRef;
using note_link::NoteRefError;
using note_link::NoteRefFailure;

// Must match the message in parse_note_ref character for character, since the error comparison
// includes the text.
constexpr std::string_view kMissingId = "Could not extract note ID from URL";

TEST(ParseNoteRef, ReadsPlainIdsAndLinks) {
  // The rows fix what is normalised and what is not. In a URL the host is lowercased, port 443 is
  // dropped for https while 444 stays, the query is left out and a space in the path becomes
  // "%20". The fragment stays as typed, even with a malformed "%zz". The file: and sc: rows expect
  // the literal text "null" as origin, which differs from the absent origin of a plain ID.
  const struct {
    std::string argument;
    NoteRef expected;
  } cases[] = {
      {"abc123", {"abc123", std::nullopt, std::nullopt}},
      {"abc123#pw", {"abc123", "pw", std::nullopt}},
      {"abc123#", {"abc123", "", std::nullopt}},
      {"#pw", {"", "pw", std::nullopt}},
      {"host.example/view/abc", {"host.example/view/abc", std::nullopt, std::nullopt}},
      {"https://host/view/abc123#pw", {"abc123", "pw", "https://host"}},
      {"https://host/view/abc123", {"abc123", std::nullopt, "https://host"}},
      {"https://host/view/abc123/", {"abc123/", std::nullopt, "https://host"}},
      {"https://host/view/abc/extra?x=1#pw", {"abc/extra", "pw", "https://host"}},
      {"https://host/abc123", {"abc123", std::nullopt, "https://host"}},
      {"https://host/view//view/x", {"x", std::nullopt, "https://host"}},
      {"HTTPS://Host.Example:443/view/x", {"x", std::nullopt, "https://host.example"}},
      {"https://host:444/view/x", {"x", std::nullopt, "https://host:444"}},
      {"https://host/view/x#a#b", {"x", "a#b", "https://host"}},
      {"https://host/view/x#%41%zz", {"x", "%41%zz", "https://host"}},
      {"https://host/view/a b#pw", {"a%20b", "pw", "https://host"}},
      {"file:///view/x", {"x", std::nullopt, "null"}},
      {"sc://host/view/x", {"x", std::nullopt, "null"}},
  };
  for (const auto& c : cases) {
    const auto ref = note_link::parse_note_ref(c.argument);
    // An assertion rather than an expectation, because the next line dereferences the result,
    // which is valid only on success.
    ASSERT_TRUE(ref) << c.argument << ": " << ref.error().message;
    EXPECT_EQ(*ref, c.expected) << c.argument;
  }
}

TEST(ParseNoteRef, RejectsLinksWithoutNoteIdOrThatDoNotParse) {
  const struct {
    std::string argument;
    NoteRefError expected;
  } cases[] = {
      {"https://host", {NoteRefFailure::missing_note_id, std::string(kMissingId)}},
      {"https://host/", {NoteRefFailure::missing_note_id, std::string(kMissingId)}},
      {"https://host/view/#pw", {NoteRefFailure::missing_note_id, std::string(kMissingId)}},
      {"abc?next=https://x", {NoteRefFailure::invalid_url, "relative URL without a base"}},
      {"https://host:99999/view/x", {NoteRefFailure::invalid_url, "invalid port number"}},
  };
  for (const auto& c : cases) {
    const auto ref = note_link::parse_note_ref(c.argument);
    ASSERT_FALSE(ref) << c.argument;
    EXPECT_EQ(ref.error(), c.expected) << c.argument;
  }
}

TEST(FragmentToken, TakesTheTextBetweenTheFirstTwoSeparators) {
  EXPECT_EQ(note_link::fragment_token("pw||tok"), "tok");
  EXPECT_EQ(note_link::fragment_token("||tok"), "tok");
  // A separator with nothing after it gives an empty token, unlike the cases below that have no
  // separator and give none.
  EXPECT_EQ(note_link::fragment_token("pw||"), "");
  EXPECT_EQ(note_link::fragment_token("pw||tok||more"), "tok");
  EXPECT_EQ(note_link::fragment_token("pw"), std::nullopt);
  EXPECT_EQ(note_link::fragment_token(""), std::nullopt);
}

TEST(BuildLinks, ReadBackToTheSameNoteAndSecrets) {
  EXPECT_EQ(note_link::build_share_url("https://host", "abc123", "pw"),
            "https://host/view/abc123#pw");
  EXPECT_EQ(note_link::build_delete_url("https://host", "abc123", "pw", "tok"),
            "https://host/view/abc123#pw||tok");
  // A trailing "/" on the server would otherwise leave "//view/" in the link.
  const std::string link = note_link::build_delete_url("https://host//", "abc123", "p#w", "tok");
  EXPECT_EQ(link, "https://host/view/abc123#p#w||tok");
  // The password "p#w" holds a "#" itself. It survives because the link is cut at its first "#",
  // the one placed before the password.
  const auto ref = note_link::parse_note_ref(link);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->note_id, "abc123");
  EXPECT_EQ(ref->fragment, "p#w||tok");
  EXPECT_EQ(note_link::fragment_token(*ref->fragment), "tok");
}

// Returns what was written, so an empty string means that no warning was given. The prefix and
// last line are fixed here to keep the comparisons short.
std::string mismatch_warning(const std::optional<std::string>& url_server,
                             std::string_view server) {
  std::ostringstream err;
  note_link::warn_server_mismatch(err, url_server, server, "\u26A0\uFE0F  ",
                                  "   The note will be fetched from: ");
  return err.str();
}

TEST(WarnServerMismatch, IgnoresOnlyTrailingSlashes) {
  EXPECT_EQ(mismatch_warning(std::nullopt, "https://a"), "");
  EXPECT_EQ(mismatch_warning("https://host", "https://host"), "");
  EXPECT_EQ(mismatch_warning("https://host", "https://host/"), "");
  EXPECT_EQ(mismatch_warning("https://host", "https://host//"), "");
  for (const char* server :
       {"https://Host", "https://host:443", "http://host", "https://host/api"}) {
    EXPECT_NE(mismatch_warning("https://host", server), "") << server;
  }
}

TEST(WarnServerMismatch, WritesThreeLines) {
  EXPECT_EQ(mismatch_warning("https://b", "https://a"),
            "\u26A0\uFE0F  Warning: URL contains server 'https://b' but using --server value "
            "'https://a'\n   The note will be fetched from: https://a\n\n");
  // The origin "null" is treated like other text and still warns. The server is printed with its
  // trailing "/", which is ignored only when comparing.
  std::ostringstream err;
  note_link::warn_server_mismatch(err, "null", "https://a/", "",
                                  "   The note will be deleted from: ");
  EXPECT_EQ(err.str(),
            "Warning: URL contains server 'null' but using --server value 'https://a/'\n"
            "   The note will be deleted from: https://a/\n\n");
}

TEST(PreferFlag, TakesTheFlagAndSaysSoWhenBothAreGiven) {
  const std::string notice = "Note: Using token from --token flag, ignoring URL fragment token";
  // Covers the notice separately from the value: it appears whenever both are present, even if
  // they are equal or empty, and stays away when one is missing.
  const struct {
    std::optional<std::string> flag, link, expected;
    bool notice_printed;
  } cases[] = {
      {"f", "l", "f", true},
      {"same", "same", "same", true},
      {"", "", "", true},
      {"f", std::nullopt, "f", false},
      {std::nullopt, "", "", false},
      {std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // A new stream for each row keeps an earlier notice out of the next comparison.
    std::ostringstream err;
    EXPECT_EQ(note_link::prefer_flag(err, c.flag, c.link, notice), c.expected);
    EXPECT_EQ(err.str(), c.notice_printed ? notice + "\n" : "");
  }
}

}  // namespace
