#!/usr/bin/env bash
# The main job: builds everything and shows the host relaying a ping.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
echo "demo: building (preset release)"
cmake --preset release >/dev/null
cmake --build --preset release

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
host=build/release/bin/KestoHost

echo
echo "demo: no application is running and launching is off (KESTO_NO_LAUNCH), so the host answers by itself:"
python3 - "$host" "$work" <<'PY'
import json, os, struct, subprocess, sys
host, work = sys.argv[1], sys.argv[2]
env = dict(os.environ, KESTO_SOCKET=os.path.join(work, "kesto.sock"), KESTO_SUPPORT_DIR=work, KESTO_NO_LAUNCH="")
request = json.dumps({"v": 5, "id": "demo-1", "type": "ping"}, separators=(",", ":")).encode()
print("  extension -> host:", request.decode())
out = subprocess.run([host], input=struct.pack("<I", len(request)) + request, stdout=subprocess.PIPE, env=env, check=True).stdout
length = struct.unpack("<I", out[:4])[0]
print("  host -> extension:", out[4:4 + length].decode())
print("  host log:", open(os.path.join(work, "logs", "host.log"), encoding="utf-8").read().strip())
PY
