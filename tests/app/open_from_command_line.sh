#!/bin/sh
# tavrin-viewer FOLDER and tavrin-viewer UID: the folder's series is imported
# and shown, a stored series opens by its UID, and with --screenshot the
# picture is taken once it is shown (or the opening failed, status 1 with
# the message).
# Usage: open_from_command_line.sh VIEWER CLI SERIESGEN (run under xvfb-run).
set -u
viewer=$1
cli=$2
gen=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export TAVRIN_NEWS_URL=http://127.0.0.1:9/news
uid=1.2.826.0.1.3680043.9.7104.23.1
run() { timeout 120 "$viewer" --documents "$dir/Documents" --settings "$dir/settings.ini" --idiom tablet "$@"; }

"$gen" "$dir/mr" --modality MR --sop-class 1.2.840.10008.5.1.4.1.1.4 --bits-stored 16 --images 6 \
  --columns 64 --rows 64 --window-center 3010 --window-width 6020 --series-uid $uid >/dev/null || exit 1
# A library made before (no demonstration series owed).
"$cli" --documents "$dir/Documents" --settings "$dir/settings.ini" list >/dev/null || exit 1

run --screenshot "$dir/folder.png" "$dir/mr" 2>"$dir/log1"
status=$?
[ $status -eq 0 ] || { cat "$dir/log1"; echo "folder: exit status $status"; exit 1; }
[ -s "$dir/folder.png" ] || { cat "$dir/log1"; echo "no screenshot"; exit 1; }
"$cli" --documents "$dir/Documents" --settings "$dir/settings.ini" list >"$dir/list" || exit 1
grep -q "$uid" "$dir/list" || { cat "$dir/list"; echo "not imported"; exit 1; }

run --screenshot "$dir/uid.png" $uid 2>"$dir/log2"
status=$?
[ $status -eq 0 ] && [ -s "$dir/uid.png" ] || { cat "$dir/log2"; echo "uid: exit status $status"; exit 1; }

run --screenshot "$dir/absent.png" "$dir/absent" 2>"$dir/log3"
status=$?
[ $status -eq 1 ] || { cat "$dir/log3"; echo "absent: exit status $status"; exit 1; }
grep -q "Neither a stored series nor a file or folder" "$dir/log3" || { cat "$dir/log3"; exit 1; }
[ -s "$dir/absent.png" ] || { echo "no screenshot of the failure"; exit 1; }
echo "ok"
