#!/usr/bin/env bash
# Builds the library and Brannic, starts a simulated datalogger, a base station and a portal on
# loopback (ports chosen at run time), and opens Brannic logged in and connected to the logger.
# Closing Brannic (or stopping this script) stops every double it started.
#   ./run.sh              build (build/run, release, no sanitizer) and run with a window
#   ./run.sh --headless   the same without a display (QT_QPA_PLATFORM=offscreen)
#   ./run.sh --no-build   skip the build (BRANNIC_BUILD_DIR names the tree, default build/run)
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)

headless=0
build=1
for arg in "$@"; do
  case "$arg" in
    --headless) headless=1 ;;
    --no-build) build=0 ;;
    -h|--help) sed -n 2,8p "$0"; exit 0 ;;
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
  cmake --build "$tree" -j "${JOBS:-$(nproc)}" --target brannic fake_portal demo_world
fi
for program in desktop/brannic desktop/libtarvo_client_api.so testing/fake_portal testing/demo_world; do
  if [ ! -e "$tree/$program" ]; then
    echo "run.sh: $tree/$program is missing (build first, or leave out --no-build)" >&2
    exit 1
  fi
done

# A fresh program folder: the demo installation beside the executable and the library.
prog=$(mktemp -d "$tree/demo-$(date +%Y%m%d-%H%M%S)-XXXX")
cp -R desktop/sample/. "$prog/"
cp "$tree/desktop/brannic" "$tree/desktop/libtarvo_client_api.so" "$prog/"
logs="$prog/log/run"
mkdir -p "$logs" "$prog/log/userlog" "$prog/log/systemlog"

pids=()
brannic_pid=""
stop_all() {
  trap - EXIT INT TERM
  if [ -n "$brannic_pid" ] && kill -0 "$brannic_pid" 2>/dev/null; then
    kill -TERM "$brannic_pid" 2>/dev/null || true
    wait "$brannic_pid" 2>/dev/null || true
  fi
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT
trap 'stop_all; exit 143' TERM
trap 'stop_all; exit 130' INT

# Waits (bounded) until a double has written its port file.
wait_for_file() {
  local file=$1 pid=$2 i
  for i in $(seq 1 300); do
    [ -s "$file" ] && return 0
    kill -0 "$pid" 2>/dev/null || { echo "run.sh: $3 did not start (see $4)" >&2; exit 1; }
    sleep 0.1
  done
  echo "run.sh: $3 did not start in time (see $4)" >&2
  exit 1
}

# The peer-to-peer credentials the portal hands out for the demo device; made per run.
p2p_user="demo-device-user"
p2p_password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')

"$tree/testing/fake_portal" --user "demo:demo:$p2p_user:$p2p_password" \
  --ca-out "$prog/cfg/portal-ca.pem" --port-file "$logs/portal.port" \
  --request-log "$logs/portal-requests.log" >"$logs/portal.log" 2>&1 &
pids+=($!)
wait_for_file "$logs/portal.port" "${pids[-1]}" "the portal" "$logs/portal.log"
portal_port=$(cat "$logs/portal.port")

# Base station and the simulated logger (device 012345678901) in one process; it writes the
# library's configuration (base station, roots) into the program folder's tarvo_config/.
"$tree/testing/demo_world" --device 012345678901 --home "$prog/tarvo_config" \
  --profile "$prog/profile/demo_English.pls" \
  --interface "$prog/tarvo_config/standalone.xml" \
  --request-log "$logs/logger-requests.log" --ready-file "$logs/world.ready" \
  >"$logs/world.log" 2>&1 &
pids+=($!)
wait_for_file "$logs/world.ready" "${pids[-1]}" "the base station and logger" "$logs/world.log"

# The library's portal (profile signing) and its trust in the portal's CA.
mkdir -p "$prog/tarvo_config/roots"
cat "$prog/cfg/portal-ca.pem" >>"$prog/tarvo_config/roots/cacert.pem"
{
  echo "urlPortalHostName=127.0.0"
  echo "urlPortalDomain=1:$portal_port"
} >>"$prog/tarvo_config/tarvo_config.ini"

# Brannic's portal settings.
sed -i -e "s/^PortalPort=.*/PortalPort=$portal_port\r/" \
  -e "s|^PortalCaFile=.*|PortalCaFile=cfg/portal-ca.pem\r|" "$prog/cfg/system_demo.inn"

echo "Brannic demo: program folder $prog"
echo "  Brannic's log:            $logs/brannic.log"
echo "  the logger's requests:    $logs/logger-requests.log"
echo "  the portal's requests:    $logs/portal-requests.log"
echo "  the doubles' output:      $logs/world.log, $logs/portal.log"

[ "$headless" = 1 ] && export QT_QPA_PLATFORM=offscreen
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$prog/.runtime"
  mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
fi
(cd "$prog" && exec ./brannic -LoginUserPW 'demo;demo' -devid 012345678901) \
  >"$logs/brannic.log" 2>&1 &
brannic_pid=$!
# `wait` returns early when a signal arrives, so the traps run at once.
status=0
wait "$brannic_pid" || status=$?
brannic_pid=""
echo "Brannic closed; stopping the doubles."
exit "$status"
