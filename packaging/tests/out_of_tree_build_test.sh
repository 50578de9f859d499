#!/usr/bin/env bash
# A build folder outside the source tree builds the web page's bundle, the
# one build step that looks files up by folder (node_modules, the bundler's
# alias), from a working folder that is not below the sources.
# Usage: out_of_tree_build_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
build=$scratch/build
if ! cmake -S "$source_dir" -B "$build" -G Ninja -DBUILD_TESTING=OFF >"$scratch/configure.log" 2>&1; then
  cat "$scratch/configure.log"
  echo "0 passed, 1 failed"
  exit 1
fi
if ! cmake --build "$build" --target quorrel_web_bundle >"$scratch/build.log" 2>&1; then
  cat "$scratch/build.log"
  echo "FAIL: the bundle did not build in $build"
  echo "0 passed, 1 failed"
  exit 1
fi
manifest=$(find "$build" -name web_bundle.manifest)
if grep -q '^asset|app/create.js|/' "$manifest" && grep -q '^asset|app/licenses.txt|' "$manifest"; then
  echo "1 passed, 0 failed"
else
  echo "FAIL: the bundle's manifest lacks the page's script or its licences:"
  cat "$manifest"
  echo "0 passed, 1 failed"
  exit 1
fi
