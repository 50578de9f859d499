/*
 * Checks the layout of error reports, including blank lines, indents and the final line feed, on
 * errors built with make_error and with_context.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace {

TEST(ErrorReport, PlainMessageIsOneLine) {
  EXPECT_EQ(format_report(make_error("Name cannot be empty")), "Error: Name cannot be empty\n");
}

TEST(ErrorReport, SingleCauseIsNotNumbered) {
  Error e = with_context("Failed to send request to server", make_error("connection refused"));
  EXPECT_EQ(format_report(e),
            "Error: Failed to send request to server\n\nCaused by:\n    connection refused\n");
}

TEST(ErrorReport, SeveralCausesAreNumberedFromZero) {
  Error e = with_context("outer", with_context("middle", make_error("root")));
  // Wrapping twice still gives one flat list, with the root cause last.
  EXPECT_EQ(e.causes, (std::vector<std::string>{"middle", "root"}));
  EXPECT_EQ(format_report(e), "Error: outer\n\nCaused by:\n    0: middle\n    1: root\n");
}

TEST(ErrorReport, TwoDigitNumbersStayRightAligned) {
  Error e = make_error("root");
  // The first wrap makes "root" the only cause and each later one puts a "level" before it, so
  // eleven wraps leave "level" at 0 to 9 and "root" at 10.
  for (int i = 0; i < 11; ++i) e = with_context("level", e);
  const std::string report = format_report(e);
  EXPECT_NE(report.find("\n    9: level\n   10: root\n"), std::string::npos);
}

TEST(ErrorReport, MultiLineMessagesAreIndentedOnlyInCauses) {
  EXPECT_EQ(format_report(with_context("top\nsecond", make_error("a\nb"))),
            "Error: top\nsecond\n\nCaused by:\n    a\n    b\n");
  // A numbered cause continues under its text, seven columns in, not four.
  EXPECT_EQ(format_report(with_context("top", with_context("a\nb", make_error("c")))),
            "Error: top\n\nCaused by:\n    0: a\n       b\n    1: c\n");
}

}  // namespace
