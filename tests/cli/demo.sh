#!/bin/sh
# tavrin-cli demo builds both demonstration series into an empty library and
# leaves a second run with nothing to do.
set -u
cli="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
run() { "$cli" --documents "$dir/Documents" --settings "$dir/settings.ini" --set DicomServerIPAddress=127.0.0.1 "$@"; }
run demo > "$dir/out" 2> "$dir/err" || { echo "demo failed"; cat "$dir/out" "$dir/err"; exit 1; }
cat "$dir/out"
printf 'Head Data\t157 images\tcomplete\nSpine Data\t80 images\tcomplete\n' | cmp -s - "$dir/out" || { echo "unexpected output"; exit 1; }
test -f "$dir/Documents/Viewer.sqlite" || { echo "no store"; exit 1; }
for uid in 1.2.840.1136.19.2.55.3.2831199178.396.1207053237.473 1.2.840.1136.19.2.55.3.2831199178.396.1207053237.123; do
  test -f "$dir/Documents/series/$uid/a_00000.raw" || { echo "no stacks for $uid"; exit 1; }
done
test -f "$dir/Documents/series/1.2.840.1136.19.2.55.3.2831199178.396.1207053237.473/CT.78.bmp" || { echo "no head preview bitmap"; exit 1; }
test -f "$dir/Documents/series/1.2.840.1136.19.2.55.3.2831199178.396.1207053237.123/CT.40.bmp" || { echo "no spine preview bitmap"; exit 1; }
run demo > "$dir/again" 2>&1 || { echo "second run failed"; cat "$dir/again"; exit 1; }
grep -q "already" "$dir/again" || { echo "second run built again"; cat "$dir/again"; exit 1; }
echo ok
