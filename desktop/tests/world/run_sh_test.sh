#!/usr/bin/env bash
# The README's demo under CTest: ./run.sh --headless --no-build on this build tree until the
# logger's request log shows two complete question cycles of the demo profile and Brannic's log
# counts two cycles, and until the first partial datalog is written; then SIGTERM to run.sh, which must close Brannic and stop every double.
# The main window's status bar must show the device's status with the LED and the user.
#   run_sh_test.sh SOURCE_DIR BUILD_DIR [SCREENSHOT]
# With SCREENSHOT (run under a virtual X server) the window is drawn on the display instead of
# headless, pictured into that file after the first cycle, and its tabs and buttons are checked.
set -uo pipefail
source_dir=$1
build_dir=$2
shot=${3:-}
mode=--headless
if [ -n "$shot" ]; then
  mode=""
  mkdir -p "$(dirname "$shot")"
  rm -f "$shot"
  export BRANNIC_SCREENSHOT="$shot"
fi
out=$(mktemp)
prog=""
# What the test made goes however it ends (a failure prints the logs first).
trap 'rm -f "$out"; [ -n "$prog" ] && rm -rf "$prog"' EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- run.sh output" >&2
  cat "$out" >&2
  [ -n "${logs:-}" ] && for f in brannic.log world.log portal.log logger-requests.log; do
    echo "--- $f" >&2
    tail -20 "$logs/$f" >&2 2>/dev/null
  done
  if [ -n "${run_pid:-}" ] && kill -TERM "$run_pid" 2>/dev/null; then
    for _ in $(seq 1 100); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  exit 1
}

BRANNIC_BUILD_DIR="$build_dir" "$source_dir/run.sh" $mode --no-build >"$out" 2>&1 &
run_pid=$!

logs=""
for _ in $(seq 1 600); do
  prog=$(sed -n 's/^Brannic demo: program folder //p' "$out")
  [ -n "$prog" ] && break
  kill -0 "$run_pid" 2>/dev/null || fail "run.sh ended before Brannic started"
  sleep 0.1
done
[ -n "$prog" ] || fail "run.sh did not start Brannic"
logs="$prog/log/run"

# A complete cycle is the profile's three questions in order.
complete_cycles() {
  awk '$2 == "datapointReadValue.json" && $3 ~ /"address":120,/ { s = 1; next }
       s == 1 && $2 == "datapointReadValue.json" && $3 ~ /"address":123,/ { s = 2; next }
       s == 2 && $2 == "setpointReadValue.json" && $3 ~ /"address":10,/ { n++ }
       { s = 0 }
       END { print n + 0 }' "$logs/logger-requests.log" 2>/dev/null || echo 0
}
ok=0
for _ in $(seq 1 1200); do
  if [ "$(complete_cycles)" -ge 2 ] && grep -q '^brannic: cycle 2: ' "$logs/brannic.log" 2>/dev/null; then
    ok=1
    break
  fi
  kill -0 "$run_pid" 2>/dev/null || fail "run.sh ended early"
  sleep 0.1
done
[ "$ok" = 1 ] || fail "no two complete cycles within 120 s"
grep -q '^brannic: status bar: \[LED\] ID : [0-9]\{12\}.*|User: demo|.*|Version' "$logs/brannic.log" ||
  fail "the status bar does not show the LED, the device, the user and the version"
if [ -n "$shot" ]; then
  grep -q '^brannic: tabs: Setpoints|Graph$' "$logs/brannic.log" || fail "tabs"
  grep -q '^brannic: tab-bar buttons: Read Errorlog|Update Firmware|Change DeviceID (hidden)|Stop$' \
    "$logs/brannic.log" || fail "tab-bar buttons"
  grep -q "^brannic: screenshot saved: $shot\$" "$logs/brannic.log" && [ -s "$shot" ] ||
    fail "no picture of the main window"
fi

# The update step writes the whole log every DatalogCount cycles (5 in the demo's system file):
# the first partial datalog holds five lines of the logger's changing values and the header.
partial=""
for _ in $(seq 1 1200); do
  partial=$(ls "$prog"/log/userlog/datalog*partial.csv 2>/dev/null | head -1)
  [ -n "$partial" ] && [ "$(grep -c 'HeaderEnd' "$partial")" = 1 ] && break
  partial=""
  kill -0 "$run_pid" 2>/dev/null || fail "run.sh ended early"
  sleep 0.1
done
[ -n "$partial" ] || fail "no partial datalog within 120 s"
[ "$(wc -l <"$partial")" = 6 ] || fail "partial datalog $partial has not 5 lines and a header"
grep -q $'\r$' "$partial" || fail "partial datalog lines do not end with CR LF"
tail -1 "$partial" | grep -q '^;\[HeaderStart\].*\[HeaderEnd\]' || fail "no header line last"
[ "$(head -5 "$partial" | cut -d';' -f1 | tr -d '\n')" = 12345 ] || fail "lines not numbered 1 to 5"
# Column 6 is the logger's seconds counter: it moves from line to line.
[ "$(head -5 "$partial" | cut -d';' -f7 | sort -u | wc -l)" -gt 1 ] || fail "values do not change"

kill -TERM "$run_pid"
for _ in $(seq 1 300); do
  kill -0 "$run_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$run_pid" 2>/dev/null && fail "run.sh did not stop on SIGTERM"
wait "$run_pid" 2>/dev/null
grep -q '^brannic: closed after ' "$logs/brannic.log" || fail "Brannic was not closed"
while read -r pid; do
  kill -0 "$pid" 2>/dev/null && fail "double $pid still running"
done <"$logs/doubles.pids"
echo "two complete cycles, a partial datalog, clean stop, no double left"
