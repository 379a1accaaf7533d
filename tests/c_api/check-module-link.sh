#!/usr/bin/env bash
# Builds ImportModule.m with the command that docs/c-api.md gives for Objective-C (the module
# imported by name, the library named for the linker), then runs it against the built library.
set -euo pipefail
#   check-module-link.sh CLANG INCLUDE_KESTO LIBRARY_DIR SOURCE
clang=$1 include=$2 libraries=$3 source=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "module-link: $clang -fmodules -I$include $(basename "$source") -L$libraries -lkesto-ipc"
"$clang" -fmodules -fmodules-cache-path="$work/cache" -I"$include" "$source" -L"$libraries" -lkesto-ipc -o "$work/app"
LD_LIBRARY_PATH=$libraries DYLD_LIBRARY_PATH=$libraries KESTO_SOCKET=$work/kesto.sock "$work/app"
echo "module-link: ok"
