#!/usr/bin/env bash
# The shared library exports every function that <kesto/ipc.h> declares, and nothing but the C
# interface and the C++ API of namespace kesto (no Asio, no standard library, no internals).
#
#   check-exports.sh LIBRARY HEADER
set -euo pipefail
library=$1
header=$2
exported=$(nm -D --defined-only "$library" | awk '{print $3}')
declared=$(grep -o '^KESTO_IPC_API [^(]*(' "$header" | sed -E 's/.*[ *]([a-z_0-9]+)\($/\1/')
[[ -n $declared ]] || { echo "exports: no functions found in $header"; exit 1; }
missing=0
for name in $declared; do
  grep -qx "$name" <<<"$exported" || { echo "exports: $name is declared but not exported"; missing=1; }
done
foreign=$(nm -D --defined-only -C "$library" | cut -d' ' -f3- |
          grep -Ev '^(kesto_[a-z_0-9]+$|kesto::|(typeinfo|typeinfo name|vtable) for kesto::)' || true)
[[ -z $foreign ]] || { echo "exports: exported beyond the API:"; echo "$foreign"; missing=1; }
((missing == 0)) && echo "exports: $(wc -l <<<"$declared") C functions and the C++ API, nothing else"
exit "$missing"
