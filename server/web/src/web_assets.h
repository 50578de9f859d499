#pragma once

// The web page's files, embedded into the binary at build time by
// server/web/embed_assets.cmake (which generates the definitions).

#include <span>
#include <string_view>

namespace server::web_assets {

// One embedded file: its name, its media type and its bytes. Pages are named
// "index.html" and "view.html"; assets by their path below "assets/".
struct File {
  std::string_view name;
  std::string_view media_type;
  std::string_view bytes;
};

// A hash of every asset's name and content; assets are served below
// "/assets/<version>/", so a changed asset gets a new URL.
extern const std::string_view kVersion;

// The pages and the assets.
std::span<const File> files();

}  // namespace server::web_assets
