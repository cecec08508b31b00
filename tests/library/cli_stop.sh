#!/bin/sh
# Ctrl+C stops tavrin-cli demo at the next step of its running import: the
# command ends with status 130, and what stays in the library is complete.
set -u
cli="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
run() { "$cli" --documents "$dir/Documents" --settings "$dir/settings.ini" --set DicomServerIPAddress=127.0.0.1 "$@"; }
"$cli" --documents "$dir/Documents" --settings "$dir/settings.ini" demo > "$dir/out" 2> "$dir/err" &
pid=$!
waited=0
until grep -q "process series:" "$dir/err"; do
  sleep 0.05
  waited=$((waited + 1))
  if [ $waited -gt 1200 ] || ! kill -0 $pid 2>/dev/null; then
    echo "no import started"; cat "$dir/err"; kill -KILL $pid 2>/dev/null; exit 1
  fi
done
kill -INT $pid
waited=0
while kill -0 $pid 2>/dev/null; do
  sleep 0.1
  waited=$((waited + 1))
  if [ $waited -gt 600 ]; then echo "still running 60 s after Ctrl+C"; kill -KILL $pid; exit 1; fi
done
wait $pid
status=$?
cat "$dir/err"
[ $status -eq 130 ] || { echo "exit status $status, not 130"; exit 1; }
grep -q "stopping" "$dir/err" || { echo "Ctrl+C was not handled"; exit 1; }
run list > "$dir/list" 2>/dev/null || exit 1
cat "$dir/list"
awk -F'\t' 'NR > 1 && $5 != 4 * $4 { print "half-made: " $0; bad = 1 } END { exit bad }' "$dir/list" || exit 1
echo ok
