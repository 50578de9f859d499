# The web page, embedded into quorrel-server: the page files of server/web
# and the cipher library's ES modules from node_modules (installed by
# scripts/install-deps with `npm ci` from the pinned package-lock.json).
# Nothing is downloaded here; the build only reads these files.

set(QUORREL_WEB_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QUORREL_NOBLE_DIR ${PROJECT_SOURCE_DIR}/node_modules/@noble/ciphers)
if(NOT EXISTS ${QUORREL_NOBLE_DIR}/chacha.js)
  message(FATAL_ERROR
    "The web page's cipher library is missing (${QUORREL_NOBLE_DIR}). "
    "Run scripts/install-deps, which installs it with `npm ci` from package-lock.json.")
endif()

# <kind>|<served name>|<source>; the assets are served below /assets/<version>/.
set(web_manifest
  "page|index.html|${QUORREL_WEB_DIR}/pages/index.html"
  "page|view.html|${QUORREL_WEB_DIR}/pages/view.html"
  "asset|style.css|${QUORREL_WEB_DIR}/assets/style.css")
foreach(module create links note_crypto ui view)
  list(APPEND web_manifest "asset|app/${module}.js|${QUORREL_WEB_DIR}/assets/app/${module}.js")
endforeach()
# XChaCha20-Poly1305 and the modules it imports, served as published.
foreach(module chacha _arx _poly1305 utils)
  list(APPEND web_manifest "asset|noble/${module}.js|${QUORREL_NOBLE_DIR}/${module}.js")
endforeach()
list(APPEND web_manifest "asset|noble/LICENSE|${QUORREL_NOBLE_DIR}/LICENSE")

set(web_sources "")
foreach(entry IN LISTS web_manifest)
  string(REGEX REPLACE "^.*\\|" "" source "${entry}")
  list(APPEND web_sources ${source})
endforeach()
list(JOIN web_manifest "\n" web_manifest_text)
set(web_manifest_file ${CMAKE_CURRENT_BINARY_DIR}/web_assets.manifest)
file(GENERATE OUTPUT ${web_manifest_file} CONTENT "${web_manifest_text}\n")

set(web_assets_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/web_assets.cpp)
add_custom_command(
  OUTPUT ${web_assets_cpp}
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${web_manifest_file} -DOUTPUT=${web_assets_cpp}
          -P ${QUORREL_WEB_DIR}/embed_assets.cmake
  DEPENDS ${web_sources} ${web_manifest_file} ${QUORREL_WEB_DIR}/embed_assets.cmake
  COMMENT "Embedding the web page"
  VERBATIM)

add_library(quorrel_web_pages STATIC src/web_pages.cpp ${web_assets_cpp})
target_include_directories(quorrel_web_pages PUBLIC include PRIVATE src)
target_link_libraries(quorrel_web_pages PUBLIC quorrel_server_http)

if(BUILD_TESTING)
  quorrel_test(web_pages_test src/web_pages_test.cpp LIBS quorrel_web_pages)
  target_include_directories(web_pages_test PRIVATE src)
endif()
