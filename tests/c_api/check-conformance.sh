#!/usr/bin/env bash
# Starts an application on a socket of its own, checks it with kesto-conformance, then stops it
# with SIGTERM: it must exit with status 0 and remove its socket.
#
#   check-conformance.sh KESTO_CONFORMANCE COMMAND [ARGUMENT...]
set -euo pipefail
checker=$1
shift
work=$(mktemp -d /tmp/kesto-conformance-XXXXXX)
export KESTO_SOCKET=$work/app/kesto.sock
echo "conformance: starting $*"
"$@" 2>"$work/app.log" &
app=$!
trap 'kill "$app" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 300); do
  [[ -S $KESTO_SOCKET ]] && break
  kill -0 "$app" 2>/dev/null || { echo "conformance: the application ended:"; cat "$work/app.log"; exit 1; }
  sleep 0.1
done
[[ -S $KESTO_SOCKET ]] || { echo "conformance: no socket at $KESTO_SOCKET after 30 s"; exit 1; }
"$checker" --socket "$KESTO_SOCKET" --pid "$app"
kill -TERM "$app"
status=0
wait "$app" || status=$?
((status == 0)) || { echo "conformance: the application exited with $status on SIGTERM:"; cat "$work/app.log"; exit 1; }
[[ ! -e $KESTO_SOCKET ]] || { echo "conformance: the application left its socket behind"; exit 1; }
echo "conformance: ok"
