#!/usr/bin/env bash
# Builds the Debian packages from the sources, with extension ids set, in a build directory of
# its own, and checks what they hold and declare with dpkg-deb. Nothing is installed.
set -euo pipefail
source=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "deb: $*"; exit 1; }

echo "deb: configuring and building as the install preset does, with extension ids"
cmake -S "$source" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTO_BUILD_TESTS=OFF \
  -DKESTO_BUILD_EXAMPLES=OFF -DKESTO_HOST_STATIC=ON "-DKESTO_EXTENSION_IDS=pfmceaglhlafbdpolmdaanmajllilcib;browser-bridge@kesto.pellatin.com" \
  >/dev/null
cmake --build "$work/build" >/dev/null
echo "deb: cpack -G DEB"
(cd "$work/build" && cpack -G DEB >/dev/null)
runtime=$(find "$work/build" -maxdepth 1 -name 'kesto_*.deb' -print -quit)
dev=$(find "$work/build" -maxdepth 1 -name 'kesto-dev_*.deb' -print -quit)
[[ -n $runtime && -n $dev ]] || fail "no kesto and kesto-dev packages"

files() { dpkg-deb -c "$1" | awk '{print $6}' | grep -v '/$' | sort; }
# The host a browser starts for every message starts without a dynamic loader.
dpkg-deb -x "$runtime" "$work/unpacked"
file -b "$work/unpacked/usr/bin/KestoHost" | grep -q 'static-pie linked' || fail "the packaged host is not fully static"
manifests=(/etc/opt/chrome/native-messaging-hosts /etc/chromium/native-messaging-hosts
           /etc/opt/edge/native-messaging-hosts /usr/lib/mozilla/native-messaging-hosts)
expected=$(printf '.%s\n' /usr/bin/KestoHost /usr/bin/kesto-conformance /usr/bin/kesto-register /usr/bin/kesto-send \
             "${manifests[@]/%//com.pellatin.kesto.json}" | sort)
[[ "$(files "$runtime")" == "$expected" ]] || { echo "deb: kesto holds:"; files "$runtime"; fail "expected: $expected"; }
expected=$(printf '.%s\n' /usr/include/kesto/ipc.hpp /usr/lib/libKestoIPC.a /usr/lib/pkgconfig/kesto-ipc.pc \
             /usr/lib/cmake/KestoIPC/KestoIPCConfig.cmake /usr/include/kesto/ipc.h /usr/lib/pkgconfig/kesto-ipc-c.pc)
for f in $expected; do
  files "$dev" | grep -qx "$f" || fail "kesto-dev lacks $f"
done
files "$dev" | grep -v -E '^\./usr/(include/kesto/|lib/libKestoIPC\.a$|lib/libkesto-ipc\.so(\.[0-9.]+)?$|lib/pkgconfig/|lib/cmake/KestoIPC/)' &&
  fail "kesto-dev holds more than the library's files"

echo "deb: the manifests name the installed host and allow the extensions"
manifest() { dpkg-deb --fsys-tarfile "$runtime" | tar -xO ".$1/com.pellatin.kesto.json"; }
for folder in "${manifests[@]}"; do
  text=$(manifest "$folder")
  grep -q '"path": "/usr/bin/KestoHost"' <<<"$text" || fail "$folder: $text"
  if [[ $folder == *mozilla* ]]; then
    grep -q '"browser-bridge@kesto.pellatin.com"' <<<"$text" || fail "$folder: $text"
  else
    grep -q '"chrome-extension://pfmceaglhlafbdpolmdaanmajllilcib/"' <<<"$text" || fail "$folder: $text"
  fi
done
# Files listed as conffiles would stay behind when the package is removed.
dpkg-deb -I "$runtime" conffiles >/dev/null 2>&1 && fail "kesto declares conffiles"
[[ "$(dpkg-deb -f "$dev" Depends)" == *nlohmann-json3-dev* ]] || fail "kesto-dev does not depend on nlohmann-json3-dev"
[[ "$(dpkg-deb -f "$runtime" Recommends)" == *libgtk-3-bin* ]] || fail "kesto does not recommend libgtk-3-bin"
echo "deb: ok"
