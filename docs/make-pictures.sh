#!/usr/bin/env bash
# Makes the README's pictures from the application itself, so they show the
# release they ship with:
#   first-start.png        the viewer's first start on a scratch library (the
#                          demonstration series built), then the head shown,
#                          both with the viewer's --screenshot
#   search-settings.png,   the settings page, the search results and a series
#   search-results.png,    transferred and open, from the end-to-end window
#   search-end-to-end.png  test (the real application against Orthanc on
#                          loopback)
# Usage: docs/make-pictures.sh [BUILD_DIR]   (build/default by default; the
# viewer, tavrin-cli and the end-to-end test must be built: ./tavrin build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
for program in "$build/app/tavrin-viewer" "$build/cli/tavrin-cli"; do
  [ -x "$program" ] || { echo "missing $program: build first (./tavrin build)" >&2; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Nothing leaves the machine: no news page, no PACS but the test's own.
export TAVRIN_NEWS_URL=http://127.0.0.1:9/news
export LIBGL_ALWAYS_SOFTWARE=1 TCP_NODELAY=1
viewer() {
  timeout 900 xvfb-run -a -s "-screen 0 1280x900x24" "$build/app/tavrin-viewer" \
    --documents "$scratch/Documents" --settings "$scratch/settings.ini" --idiom tablet "$@"
}

# The first start builds the demonstration series; the picture is taken once
# the list has settled.
viewer --screenshot "$scratch/library.png"
# The head (the series of 157 images), shown as the user opens it.
head_uid=1.2.840.1136.19.2.55.3.2831199178.396.1207053237.473
"$build/cli/tavrin-cli" --documents "$scratch/Documents" --settings "$scratch/settings.ini" list |
  grep -q "Head Data" || { echo "the demonstration series were not built" >&2; exit 1; }
viewer --screenshot docs/first-start.png "$head_uid"

# The search's pages: the end-to-end test keeps a picture of each step in
# the build folder.
[ -x "$build/tests/screens/screens_search_end_to_end_tests" ] ||
  { echo "missing $build/tests/screens/screens_search_end_to_end_tests: build first (./tavrin build)" >&2; exit 1; }
ctest --test-dir "$build" -R '^screens_search_end_to_end_tests$' --output-on-failure >/dev/null
for name in search-settings.png search-results.png search-end-to-end.png; do
  cp "$build/$name" "docs/$name"
done
ls -l docs/*.png
