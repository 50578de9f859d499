#pragma once

// The forms an operating-system error number is shown in. Each form has its
// own readers, so each is built in one place only.

#include <string>

// The client's form in its reports: the system's message and the number,
// "No such file or directory (os error 2)".
std::string os_error_with_number(int error_number);

// The service's form in its messages: the system's message alone,
// "Address already in use" ("Unknown error N" for a number it does not know).
std::string os_error_without_number(int error_number);

// The debug rendering the client gives a failed random source:
// `Error { os_error: 4, description: "Interrupted system call" }`, without
// the description when the system has no message for the number.
std::string os_error_debug_form(int error_number);
