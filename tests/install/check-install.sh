#!/usr/bin/env bash
# Installs a build into a temporary prefix and proves the result usable: a CMake project and a
# pkg-config build link the library, and the installed kesto-register finds the installed host.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# Resolved: on macOS the temporary folders lie below a link (/var -> /private/var), and the
# installed tools name resolved paths.
work=$(cd "$(mktemp -d)" && pwd -P)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

echo "install: cmake --install into $prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/KestoHost bin/kesto-register bin/kesto-send include/kesto/ipc.hpp include/kesto/ipc/Envelope.hpp; do
  [[ -e "$prefix/$f" ]] || { echo "install: missing $f"; exit 1; }
done
for f in bin/kesto-demo-app bin/echo_server; do
  [[ ! -e "$prefix/$f" ]] || { echo "install: $f is an example and stays in the build tree"; exit 1; }
done
libdir=$(dirname "$(find "$prefix" -name libKestoIPC.a -print -quit)")
[[ -f "$libdir/cmake/KestoIPC/KestoIPCConfig.cmake" ]] || { echo "install: no CMake package"; exit 1; }

echo "install: building a consumer with find_package(KestoIPC)"
cmake -S "$here/consumer" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
expected='{"v":5,"id":"install-check","type":"ping"} 46'
[[ "$("$work/consumer/consumer")" == "$expected" ]] || { echo "install: the CMake consumer printed something else"; exit 1; }

echo "install: building the same consumer with pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
c++ "$here/consumer/main.cpp" -o "$work/pc-consumer" $(pkg-config --cflags --libs kesto-ipc)
[[ "$("$work/pc-consumer")" == "$expected" ]] || { echo "install: the pkg-config consumer printed something else"; exit 1; }

echo "install: the installed kesto-register registers the installed host"
# Firefox's per-user folders on each system: the one that marks it installed, and its manifests'.
# The machine-wide folders (macOS: /Applications too) are an empty stand-in, so that the
# browsers of the machine running this do not count.
if [[ "$(uname -s)" == Darwin ]]; then
  firefox_home="$work/home/Library/Application Support/Firefox"
  manifest="$work/home/Library/Application Support/Mozilla/NativeMessagingHosts/com.pellatin.kesto.json"
else
  firefox_home=$work/home/.mozilla # portable: the Linux branch
  manifest=$work/home/.mozilla/native-messaging-hosts/com.pellatin.kesto.json # portable: the Linux branch
fi
export KESTO_REGISTER_ROOT=$work/machine
mkdir -p "$firefox_home" "$KESTO_REGISTER_ROOT"
HOME=$work/home "$prefix/bin/kesto-register" --extension-id browser-bridge@kesto.pellatin.com
grep -q "\"path\": \"$prefix/bin/KestoHost\"" "$manifest" || { echo "install: manifest does not name $prefix/bin/KestoHost"; cat "$manifest"; exit 1; }
HOME=$work/home "$prefix/bin/kesto-register" --check --browser firefox --extension-id browser-bridge@kesto.pellatin.com
echo "install: the installed kesto-send starts the installed host"
reply=$(KESTO_NO_LAUNCH=1 KESTO_SOCKET=$work/none.sock KESTO_SUPPORT_DIR=$work "$prefix/bin/kesto-send" --id i ping 2>/dev/null || true)
[[ $reply == '{"v":5,"id":"i","type":"app.unreachable"}' ]] || { echo "install: kesto-send printed: $reply"; exit 1; }
echo "install: the installed kesto-conformance checks the reference application"
export KESTO_SOCKET=$work/app/kesto.sock
"$build/bin/kesto-demo-app" 2>"$work/app.log" &
app=$!
trap 'kill "$app" 2>/dev/null; wait "$app" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [[ -S "$KESTO_SOCKET" ]] && break; sleep 0.1; done
"$prefix/bin/kesto-conformance" --only catalogue || { echo "install: kesto-conformance failed"; exit 1; }
echo "install: an application in C, built with pkg-config kesto-ipc-c on the shared library"
[[ -f "$prefix/include/kesto/ipc.h" && -f "$prefix/include/kesto/module.modulemap" ]] || { echo "install: no C header or module map"; exit 1; }
[[ -n "$(find "$libdir" -maxdepth 1 -name 'libkesto-ipc.*')" ]] || { echo "install: no shared library"; exit 1; }
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -pedantic -Werror "$here/../../examples/c_app/main.c" -o "$work/c-app" \
   $(pkg-config --cflags --libs kesto-ipc-c)
export KESTO_SOCKET=$work/c-app-socket/kesto.sock
LD_LIBRARY_PATH=$libdir DYLD_LIBRARY_PATH=$libdir "$work/c-app" 2>"$work/c-app.log" &
c_app=$!
trap 'kill "$app" "$c_app" 2>/dev/null; wait "$app" "$c_app" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [[ -S "$KESTO_SOCKET" ]] && break; sleep 0.1; done
"$prefix/bin/kesto-conformance" --only catalogue || { echo "install: the C application failed"; cat "$work/c-app.log"; exit 1; }
echo "install: ok"
