#!/usr/bin/env bash
# The whole system in one command: builds, starts the reference application kesto-demo-app,
# sends a ping, a download, a media resolve and a probe through the real KestoHost as a
# browser would (with kesto-send), prints requests and replies, and stops the application.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --demo
echo "demo: building (preset demo)"
cmake --preset demo >/dev/null
cmake --build --preset demo --target KestoHost kesto-demo-app kesto-send

bin=build/demo/bin
work=$(mktemp -d)
app=""
cleanup() {
  if [[ -n "$app" ]] && kill -0 "$app" 2>/dev/null; then
    kill -TERM "$app"
    wait "$app" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Everything stays in a temporary directory: the socket, the host's log. The host never
# launches an application here; this script starts it.
export KESTO_SOCKET="$work/kesto.sock"
export KESTO_SUPPORT_DIR="$work"
export KESTO_NO_LAUNCH=1

echo
echo "demo: starting kesto-demo-app on $KESTO_SOCKET"
"$bin/kesto-demo-app" 2>"$work/app.log" &
app=$!
for _ in $(seq 100); do
  [[ -S "$KESTO_SOCKET" ]] && break
  kill -0 "$app" 2>/dev/null || { cat "$work/app.log" >&2; echo "demo: kesto-demo-app did not start" >&2; exit 1; }
  sleep 0.1
done
[[ -S "$KESTO_SOCKET" ]] || { echo "demo: kesto-demo-app did not start listening" >&2; exit 1; }

# One message through a KestoHost of its own, as a browser's sendNativeMessage does it.
send() {
  local what=$1 request=$2
  echo
  echo "demo: $what"
  echo "  extension -> host -> app: $request"
  echo "  app -> host -> extension:"
  "$bin/kesto-send" --host "$bin/KestoHost" --pretty --envelope "$request" | sed 's/^/    /'
}

send "a ping" '{"v":5,"id":"demo-1","type":"ping"}'
send "a new download" \
  '{"v":5,"id":"demo-2","type":"download.new","payload":{"url":"https://example.org/files/report.pdf","filename":"report.pdf","referrer":"https://example.org/","fileSize":482133,"browser":"chromium"}}'
send "a media resolve" \
  '{"v":5,"id":"demo-3","type":"media.resolve","payload":{"url":"https://video.example.org/v/42"}}'
send "a probe" '{"v":5,"id":"demo-4","type":"probe.prefetch","payload":{"url":"https://example.org/files/archive.zip"}}'

echo
echo "demo: stopping kesto-demo-app (SIGTERM)"
kill -TERM "$app"
status=0
wait "$app" || status=$?
app=""
echo "  exit status $status; socket file $([[ -e "$KESTO_SOCKET" ]] && echo "still there" || echo "removed")"
echo "  what the application printed:"
sed 's/^/    /' "$work/app.log"

echo
echo "demo: with the application gone, the host answers by itself:"
"$bin/kesto-send" --host "$bin/KestoHost" --envelope '{"v":5,"id":"demo-5","type":"ping"}' 2>&1 | sed 's/^/    /' || true
echo "  the host's log:"
sed 's/^/    /' "$work/logs/host.log"
