/*
 * Names a content type: "markdown" for markdown, "plaintext" for any other value.
 */
#include "app/models.h"

namespace app::models {

std::string_view to_string(ContentType type) {
  return type == ContentType::markdown ? "markdown" : "plaintext";
}

}  // namespace app::models
