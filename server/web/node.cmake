# Finds node, which bundles the web page at build time and runs its browser
# tests, and checks its version while configuring, before anything is built.
# Debian 12's own nodejs (18) is enough.
include_guard(GLOBAL)

set(QUORREL_NODE_MINIMUM 18)
find_program(QUORREL_NODE node)
if(NOT QUORREL_NODE)
  message(FATAL_ERROR
    "quorrel-server's web page needs node ${QUORREL_NODE_MINIMUM} or newer to build, and there "
    "is none: run scripts/install-deps, or configure with -DQUORREL_BUILD_SERVER=OFF.")
endif()
execute_process(COMMAND ${QUORREL_NODE} --version
                OUTPUT_VARIABLE QUORREL_NODE_VERSION
                OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE node_failed)
if(node_failed OR NOT QUORREL_NODE_VERSION MATCHES "^v([0-9]+)\\."
   OR CMAKE_MATCH_1 LESS QUORREL_NODE_MINIMUM)
  message(FATAL_ERROR
    "${QUORREL_NODE} is node '${QUORREL_NODE_VERSION}', and the web page and its browser tests "
    "need node ${QUORREL_NODE_MINIMUM} or newer (Debian 12's nodejs package is 18).")
endif()
