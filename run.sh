#!/usr/bin/env bash
# Builds the library and Brannic, starts a simulated datalogger, a base station and a portal on
# loopback (ports chosen at run time), and opens Brannic logged in and connected to the logger.
# Closing Brannic (or stopping this script) stops every double it started.
#   ./run.sh              build (build/run, release, no sanitizer) and run with a window
#   ./run.sh --headless   the same without a display (QT_QPA_PLATFORM=offscreen)
#   ./run.sh --no-build   skip the build (BRANNIC_BUILD_DIR names the tree, default build/run)
#   JOBS=N ./run.sh       build with at most N parallel jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)

headless=0
build=1
for arg in "$@"; do
  case "$arg" in
    --headless) headless=1 ;;
    --no-build) build=0 ;;
    -h|--help) sed -n 2,9p "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $arg (see --help)" >&2; exit 2 ;;
  esac
done

tree=${BRANNIC_BUILD_DIR:-build/run}
case "$tree" in /*) ;; *) tree="$top/$tree" ;; esac
if [ "$build" = 1 ]; then
  ./scripts/install-deps.sh
  export CCACHE_BASEDIR="$top"
  cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_SANITIZE=none \
    -DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_BENCH=OFF >/dev/null
  cmake --build "$tree" -j "${JOBS:-$(nproc)}" --target brannic fake_portal device_world
fi
for program in desktop/brannic desktop/share/E desktop/share/D desktop/libtarvo_client_api.so \
    testing/fake_portal testing/device_world; do
  if [ ! -e "$tree/$program" ]; then
    echo "run.sh: $tree/$program is missing (build first, or leave out --no-build)" >&2
    exit 1
  fi
done

# A fresh program folder: the demo installation beside the executable (copied: the program
# folder is the executable's own) and the library (linked).
prog=$(mktemp -d "$tree/demo-$(date +%Y%m%d-%H%M%S)-XXXX")
cp -R desktop/sample/. "$prog/"
cp "$tree/desktop/brannic" "$prog/"
mkdir -p "$prog/share"
cp "$tree/desktop/share/E" "$tree/desktop/share/D" "$prog/share/"
ln -s "$tree/desktop/libtarvo_client_api.so" "$prog/libtarvo_client_api.so"
logs="$prog/log/run"
mkdir -p "$logs" "$prog/log/userlog" "$prog/log/systemlog"

# The name Brannic gives the device must reach the base station on 127.0.0.1. Where a user and
# mount namespace can be made, Brannic runs in one whose /etc/hosts maps the device id there;
# elsewhere the demo device is named by 017700000001, a numeric form of 127.0.0.1.
device=012345678901
hosts_override=0
if unshare --user --map-root-user --mount true 2>/dev/null; then
  hosts_override=1
  { echo "127.0.0.1 localhost"; echo "127.0.0.1 $device"; } >"$prog/.hosts"
else
  device=017700000001
fi

pids=()
brannic_pid=""
stop_all() {
  trap - EXIT INT TERM
  if [ -n "$brannic_pid" ] && kill -0 "$brannic_pid" 2>/dev/null; then
    kill -TERM "$brannic_pid" 2>/dev/null || true
    wait "$brannic_pid" 2>/dev/null || true
  fi
  exec 7>&- 2>/dev/null || true  # the world ends when its standard input closes
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT
trap 'stop_all; exit 143' TERM
trap 'stop_all; exit 130' INT

# Waits (bounded) until a file holds `pattern`, while the process `pid` runs.
wait_for() {
  local file=$1 pattern=$2 pid=$3 what=$4 i
  for i in $(seq 1 600); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { echo "run.sh: $what did not start (see $file)" >&2; exit 1; }
    sleep 0.1
  done
  echo "run.sh: $what did not start in time (see $file)" >&2
  exit 1
}

# Base station and the simulated logger in one process. It stores the peer-to-peer user's
# profile (under a password made for this run) and prints the library's configuration.
p2p_password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
mkfifo "$logs/.world-input"
"$tree/testing/device_world" --kind logger --sp-id "$device" \
  --interface "$prog/tarvo_config/standalone.xml" --profile "$prog/profile/demo_English.pls" \
  --request-log "$logs/logger-requests.log" --new-versions 13,4,1 \
  --data-dir "$prog/tarvo_config" --password "$p2p_password" \
  <"$logs/.world-input" >"$logs/world.log" 2>&1 &
pids+=($!)
exec 7>"$logs/.world-input"
wait_for "$logs/world.log" '^ready' "${pids[-1]}" "the base station and logger"
p2p_user=$(sed -n 's/^email=//p' "$logs/world.log")

# The portal hands out that user and password for the demo account demo/demo.
"$tree/testing/fake_portal" --user "demo:demo:$p2p_user:$p2p_password" \
  --ca-out "$prog/cfg/portal-ca.pem" --port-file "$logs/portal.port" \
  --request-log "$logs/portal-requests.log" >"$logs/portal.log" 2>&1 &
pids+=($!)
wait_for "$logs/portal.port" '[0-9]' "${pids[-1]}" "the portal"
portal_port=$(cat "$logs/portal.port")
printf '%s\n' "${pids[@]}" >"$logs/doubles.pids"

# The library's configuration: the world's lines, and the portal for profile signing.
{
  sed -n 's/^config=//p' "$logs/world.log"
  echo "clientWebServicePort=0"
  echo "urlPortalHostName=127.0.0"
  echo "urlPortalDomain=1:$portal_port"
} >"$prog/tarvo_config/tarvo_config.ini"
cat "$prog/cfg/portal-ca.pem" >>"$prog/tarvo_config/roots/cacert.pem"
# Brannic deletes the library's user files at start; the library then makes a new profile,
# which the portal signs: its CA is a root of the library's certificate store too.
cp "$prog/cfg/portal-ca.pem" "$prog/tarvo_config/roots/portal.crt"

# Brannic's portal settings (the system file keeps its CR LF line ends).
sed -i -e "s/^PortalPort=.*/PortalPort=$portal_port\r/" \
  -e "s|^PortalCaFile=.*|PortalCaFile=cfg/portal-ca.pem\r|" "$prog/cfg/system_demo.inn"

echo "Brannic demo: program folder $prog"
echo "  Brannic's log:          $logs/brannic.log"
echo "  the logger's requests:  $logs/logger-requests.log"
echo "  the portal's requests:  $logs/portal-requests.log"
echo "  the doubles' output:    $logs/world.log, $logs/portal.log"
echo "  the library's log:      $prog/tarvo_config/logs/"

[ "$headless" = 1 ] && export QT_QPA_PLATFORM=offscreen
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$prog/.runtime"
  mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
fi
if [ "$hosts_override" = 1 ]; then
  (cd "$prog" && exec unshare --user --map-root-user --mount sh -c \
    'mount --bind .hosts /etc/hosts && exec ./brannic -LoginUserPW "demo;demo" -devid "$0"' \
    "$device") >"$logs/brannic.log" 2>&1 &
else
  (cd "$prog" && exec ./brannic -LoginUserPW 'demo;demo' -devid "$device") \
    >"$logs/brannic.log" 2>&1 &
fi
brannic_pid=$!
# `wait` returns early when a signal arrives, so the traps run at once.
status=0
wait "$brannic_pid" || status=$?
brannic_pid=""
echo "Brannic closed; stopping the doubles."
exit "$status"
