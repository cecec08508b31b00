# Waits shared by the tests that stop a running viewer or tavrin-cli.
# Sourced by sh scripts; every wait gives up after 60 s.

# wait_for_line FILE PATTERN PID: until FILE has a line matching PATTERN;
# fails (and kills PID) when PID ends first or nothing comes.
wait_for_line() {
  ticks=0
  until grep -q "$2" "$1"; do
    sleep 0.05
    ticks=$((ticks + 1))
    if [ $ticks -gt 1200 ] || ! kill -0 "$3" 2>/dev/null; then
      echo "no \"$2\" in $1"; cat "$1"; kill -KILL "$3" 2>/dev/null; return 1
    fi
  done
}

# wait_for_exit PID: until PID has ended; fails (and kills it) after 60 s.
wait_for_exit() {
  ticks=0
  while kill -0 "$1" 2>/dev/null; do
    sleep 0.05
    ticks=$((ticks + 1))
    if [ $ticks -gt 1200 ]; then echo "still running 60 s later"; kill -KILL "$1"; return 1; fi
  done
}
