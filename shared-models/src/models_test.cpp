/*
 * Pins the exact text to_string gives for markdown and for plaintext.
 */
#include "app/models.h"

#include <gtest/gtest.h>

TEST(ContentType, WireNames) {
  EXPECT_EQ(app::models::to_string(app::models::ContentType::markdown), "markdown");
  EXPECT_EQ(app::models::to_string(app::models::ContentType::plaintext), "plaintext");
}
