#!/bin/sh
# Ctrl+C stops tavrin-cli demo at the next step of its running import: the
# command ends with status 130, and what stays in the library is complete.
set -u
. "$(dirname "$0")/../support/waits.sh"
cli="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
run() { "$cli" --documents "$dir/Documents" --settings "$dir/settings.ini" --set DicomServerIPAddress=127.0.0.1 "$@"; }
"$cli" --documents "$dir/Documents" --settings "$dir/settings.ini" demo > "$dir/out" 2> "$dir/err" &
pid=$!
wait_for_line "$dir/err" "process series:" $pid || exit 1
kill -INT $pid
wait_for_exit $pid || exit 1
wait $pid
status=$?
cat "$dir/err"
[ $status -eq 130 ] || { echo "exit status $status, not 130"; exit 1; }
grep -q "stopping" "$dir/err" || { echo "Ctrl+C was not handled"; exit 1; }
run list > "$dir/list" 2>/dev/null || exit 1
cat "$dir/list"
awk -F'\t' 'NR > 1 && $5 != 4 * $4 { print "half-made: " $0; bad = 1 } END { exit bad }' "$dir/list" || exit 1
echo ok
