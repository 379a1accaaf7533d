#!/usr/bin/env bash
# The typed extension client: an extension written against its declarations compiles with the
# TypeScript compiler that scripts/setup.sh installs, and `npm pack` packs the client with its
# declarations and nothing else.
set -euo pipefail
extension=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
tsc=$here/node_modules/.bin/tsc
[[ -x $tsc ]] || { echo "client: no TypeScript compiler in $here/node_modules (run scripts/setup.sh)"; exit 1; }
echo "client: $("$tsc" --version) type-checks tests/typecheck/example.ts"
"$tsc" -p "$here"
echo "client: npm pack --dry-run"
packed=$(cd "$extension" && npm pack --dry-run --json 2>/dev/null |
  node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s)[0].files.map(f=>f.path).sort().join("\n")))')
expected=$(printf '%s\n' client.d.ts client.js package.json protocol.d.ts protocol.js)
[[ $packed == "$expected" ]] || { echo "client: the package holds:"; echo "$packed"; exit 1; }
echo "client: ok"
