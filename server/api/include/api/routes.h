#pragma once

// The paths of the API's endpoints: the service routes by them, and the
// metrics name each request by the one it reached.

#include <array>
#include <string_view>

namespace server::routes {

inline constexpr std::string_view kNotes = "/api/v1/notes";
// A note's own path is this followed by its ID.
inline constexpr std::string_view kNotePrefix = "/api/v1/notes/";
// How the metrics name every note's own path.
inline constexpr std::string_view kNote = "/api/v1/notes/{id}";
inline constexpr std::string_view kReports = "/api/v1/reports";
inline constexpr std::string_view kContact = "/api/v1/contact";

// The paths that name one endpoint as they are.
inline constexpr std::array kFixed = {kNotes, kReports, kContact};

}  // namespace server::routes
