#!/bin/sh
# Logging out of the desktop sends SIGTERM: the viewer quits as the window's
# close does, cancels the import it is running (the first start's
# demonstration series), saves, and leaves no half-made series behind.
# Usage: quit_on_sigterm.sh VIEWER CLI (run under xvfb-run).
set -u
. "$(dirname "$0")/../support/waits.sh"
viewer=$1
cli=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export TAVRIN_NEWS_URL=http://127.0.0.1:9/news
"$viewer" --documents "$dir/Documents" --settings "$dir/settings.ini" --idiom tablet 2>"$dir/log" &
pid=$!

wait_for_line "$dir/log" "process series:" $pid || exit 1
kill -TERM $pid
wait_for_exit $pid || exit 1
wait $pid
status=$?
cat "$dir/log"
[ $status -eq 0 ] || { echo "exit status $status"; exit 1; }
grep -q "signal 15: quitting" "$dir/log" || { echo "the signal was not handled"; exit 1; }

# Every series left in the library is complete: progress = 4 x images.
"$cli" --documents "$dir/Documents" --settings "$dir/settings.ini" list >"$dir/list" || exit 1
cat "$dir/list"
awk -F'\t' 'NR > 1 && $5 != 4 * $4 { print "half-made: " $0; bad = 1 } END { exit bad }' "$dir/list" || exit 1
# The demonstration builder may have copied files for a series it had not
# handed over yet: the next start's sweep removes folders no record owns.
"$viewer" --documents "$dir/Documents" --settings "$dir/settings.ini" --idiom tablet \
  --screenshot "$dir/second-start.png" 2>"$dir/log2" || { cat "$dir/log2"; exit 1; }
cat "$dir/log2"
folders=$(ls "$dir/Documents/series" 2>/dev/null | wc -l)
rows=$(($(wc -l <"$dir/list") - 1))
[ "$folders" -eq "$rows" ] || { echo "$folders series folders for $rows records"; exit 1; }
echo "ok"
