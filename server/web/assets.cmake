# The web page, embedded into quorrel-server: the pages and the style sheet
# of server/web, and the page's scripts bundled by bundle.mjs with the
# libraries they import from node_modules (installed by scripts/install-deps
# with `npm ci` from the pinned package-lock.json). Nothing is downloaded
# here; the build only reads these files.

include(${CMAKE_CURRENT_LIST_DIR}/node.cmake)
set(QUORREL_WEB_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QUORREL_NODE_MODULES ${PROJECT_SOURCE_DIR}/node_modules)
if(NOT EXISTS ${QUORREL_NODE_MODULES}/.package-lock.json)
  message(FATAL_ERROR
    "The web page's npm packages are missing (${QUORREL_NODE_MODULES}). "
    "Run scripts/install-deps, which installs them with `npm ci` from package-lock.json.")
endif()

# <kind>|<served name>|<source>; the assets are served below /assets/<version>/.
set(web_manifest
  "page|index.html|${QUORREL_WEB_DIR}/pages/index.html"
  "page|view.html|${QUORREL_WEB_DIR}/pages/view.html"
  "asset|style.css|${QUORREL_WEB_DIR}/assets/style.css")
set(web_sources "")
foreach(entry IN LISTS web_manifest)
  string(REGEX REPLACE "^.*\\|" "" source "${entry}")
  list(APPEND web_sources ${source})
endforeach()
list(JOIN web_manifest "\n" web_manifest_text)
set(web_manifest_file ${CMAKE_CURRENT_BINARY_DIR}/web_assets.manifest)
file(GENERATE OUTPUT ${web_manifest_file} CONTENT "${web_manifest_text}\n")

# The scripts, bundled; the bundler lists what it wrote in its own manifest.
file(GLOB web_scripts CONFIGURE_DEPENDS ${QUORREL_WEB_DIR}/assets/app/*.js)
set(web_bundle_dir ${CMAKE_CURRENT_BINARY_DIR}/web_bundle)
set(web_bundle_manifest ${CMAKE_CURRENT_BINARY_DIR}/web_bundle.manifest)
add_custom_command(
  OUTPUT ${web_bundle_manifest}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${web_bundle_dir}
  COMMAND ${QUORREL_NODE} ${QUORREL_WEB_DIR}/bundle.mjs ${web_bundle_dir} ${web_bundle_manifest}
  DEPENDS ${web_scripts} ${QUORREL_WEB_DIR}/bundle.mjs ${QUORREL_NODE_MODULES}/.package-lock.json
  COMMENT "Bundling the web page's scripts"
  VERBATIM)
# The bundle alone, for the test that builds it in a folder outside the source tree.
add_custom_target(quorrel_web_bundle DEPENDS ${web_bundle_manifest})

set(web_assets_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/web_assets.cpp)
add_custom_command(
  OUTPUT ${web_assets_cpp}
  COMMAND ${CMAKE_COMMAND} "-DMANIFESTS=${web_manifest_file},${web_bundle_manifest}"
          -DOUTPUT=${web_assets_cpp} -P ${QUORREL_WEB_DIR}/embed_assets.cmake
  DEPENDS ${web_sources} ${web_manifest_file} ${web_bundle_manifest}
          ${QUORREL_WEB_DIR}/embed_assets.cmake
  COMMENT "Embedding the web page"
  VERBATIM)

add_library(quorrel_web_pages STATIC src/web_pages.cpp ${web_assets_cpp})
target_include_directories(quorrel_web_pages PUBLIC include PRIVATE src)
target_link_libraries(quorrel_web_pages PUBLIC quorrel_server_http PRIVATE quorrel_api_errors)

if(BUILD_TESTING)
  quorrel_test(web_pages_test src/web_pages_test.cpp LIBS quorrel_web_pages quorrel_http_testing)
  target_include_directories(web_pages_test PRIVATE src)
endif()
