#include "core/os_error.h"

#include <cstring>

std::string os_error_with_number(int error_number) {
  return os_error_without_number(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::string os_error_without_number(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be `buffer`.
  return strerror_r(error_number, buffer, sizeof buffer);
}

std::string os_error_debug_form(int error_number) {
  std::string text = "Error { os_error: " + std::to_string(error_number);
  // strerrordesc_np gives the untranslated message, or null for a number the
  // system does not know (where strerror would invent "Unknown error N").
  if (const char* description = strerrordesc_np(error_number)) {
    text += ", description: \"";
    for (const char* c = description; *c != '\0'; ++c) {
      if (*c == '"' || *c == '\\') text += '\\';
      text += *c;
    }
    text += '"';
  }
  return text + " }";
}
