#!/usr/bin/env bash
# Builds the Debian packages from the sources, with extension ids set, in a build directory of
# its own; checks what they hold and declare with dpkg-deb and lintian; then installs them with
# dpkg into an empty root of their own (never into this system), uses what they installed, and
# purges them, leaving nothing behind.
# Linux only: Debian packages and the Linux browsers' machine-wide folders.
set -euo pipefail
#   check-deb.sh SOURCE [WORK]   WORK: a folder to build in, kept for the next run (else a
#                                temporary one), so that a compiler cache finds its files again
source=$(cd "$1" && pwd)
if [[ -n ${2:-} ]]; then
  work=$2
  rm -rf "$work/root" "$work/unpacked" "$work/build/"*.deb
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
fail() { echo "deb: $*"; exit 1; }
for tool in lintian help2man; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup.sh installs it)"
done

echo "deb: configuring and building as the install preset does, with extension ids"
cmake -S "$source" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTO_BUILD_TESTS=OFF \
  -DKESTO_BUILD_EXAMPLES=OFF -DKESTO_HOST_STATIC=ON -DKESTO_HARDEN=ON \
  "-DKESTO_EXTENSION_IDS=pfmceaglhlafbdpolmdaanmajllilcib;browser-bridge@kesto.pellatin.com" >/dev/null
cmake --build "$work/build" >/dev/null
echo "deb: cpack -G DEB"
(cd "$work/build" && cpack -G DEB >/dev/null)
runtime=$(find "$work/build" -maxdepth 1 -name 'kesto_*.deb' -print -quit)
dev=$(find "$work/build" -maxdepth 1 -name 'kesto-dev_*.deb' -print -quit)
shlib=$(find "$work/build" -maxdepth 1 -name 'libkesto-ipc1_*.deb' -print -quit)
python=$(find "$work/build" -maxdepth 1 -name 'python3-kesto-ipc_*_all.deb' -print -quit)
[[ -n $runtime && -n $dev && -n $shlib && -n $python ]] || fail "no kesto, kesto-dev, libkesto-ipc1 and python3-kesto-ipc packages"

files() { dpkg-deb -c "$1" | awk '{print $6}' | grep -v '/$' | sort; }
# The host a browser starts for every message starts without a dynamic loader.
dpkg-deb -x "$runtime" "$work/unpacked"
file -b "$work/unpacked/usr/bin/KestoHost" | grep -q 'static-pie linked' || fail "the packaged host is not fully static"
programs=(KestoHost kesto-conformance kesto-register kesto-send)
manifest=com.pellatin.kesto.json
expected=$(printf '.%s\n' "${programs[@]/#//usr/bin/}" "${programs[@]/#//usr/share/man/man1/}" \
             /usr/share/doc/kesto/copyright /usr/share/doc/kesto/changelog.gz /usr/share/lintian/overrides/kesto \
             /usr/share/kesto/native-messaging-hosts/$manifest /usr/lib/mozilla/native-messaging-hosts/$manifest |
           sed '/\/man1\//s/$/.1.gz/' | sort)
[[ "$(files "$runtime")" == "$expected" ]] || { echo "deb: kesto holds:"; files "$runtime"; fail "expected: $expected"; }
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for f in /usr/include/kesto/ipc.hpp /usr/include/kesto/ipc.h /usr/lib/$multiarch/libKestoIPC.a \
         /usr/lib/$multiarch/pkgconfig/kesto-ipc.pc /usr/lib/$multiarch/pkgconfig/kesto-ipc-c.pc \
         /usr/lib/$multiarch/cmake/KestoIPC/KestoIPCConfig.cmake /usr/share/doc/kesto-dev/copyright; do
  files "$dev" | grep -qx ".$f" || fail "kesto-dev lacks $f"
done
# Of the shared library, kesto-dev holds only the link that the linker follows for -lkesto-ipc;
# the library itself, under its soname, is libkesto-ipc1's.
[[ "$(dpkg-deb -c "$dev" | awk '$6 ~ /libkesto-ipc/ {print $6, $7, $8}')" == "./usr/lib/$multiarch/libkesto-ipc.so -> libkesto-ipc.so.1" ]] ||
  fail "kesto-dev does not hold the link libkesto-ipc.so -> libkesto-ipc.so.1 alone: $(files "$dev" | grep libkesto-ipc)"
files "$dev" | grep -v -E "^\./usr/(include/kesto/|lib/$multiarch/((libKestoIPC\.a|libkesto-ipc\.so)$|pkgconfig/|cmake/KestoIPC/)|share/doc/kesto-dev/)" &&
  fail "kesto-dev holds more than the library's files"
# libkesto-ipc1: the library under its soname, the file that names, and the documents. Its file
# is named by the ABI version and the project's minor version and patch level.
version=$(dpkg-deb -f "$shlib" Version)
library=/usr/lib/$multiarch/libkesto-ipc.so.1
expected=$(printf '.%s\n' $library $library.${version#*.} /usr/share/doc/libkesto-ipc1/copyright \
             /usr/share/doc/libkesto-ipc1/changelog.gz /usr/share/lintian/overrides/libkesto-ipc1 | sort)
[[ "$(files "$shlib")" == "$expected" ]] || { echo "deb: libkesto-ipc1 holds:"; files "$shlib"; fail "expected: $expected"; }
[[ "$(dpkg-deb -f "$shlib" Section)" == libs ]] || fail "libkesto-ipc1 is not in section libs"
[[ "$(dpkg-deb -I "$shlib" shlibs)" == "libkesto-ipc 1 libkesto-ipc1 (= $version)" ]] ||
  fail "libkesto-ipc1's shlibs: $(dpkg-deb -I "$shlib" shlibs)"
dpkg-deb -I "$shlib" triggers | grep -qx 'activate-noawait ldconfig' || fail "libkesto-ipc1 does not activate the ldconfig trigger"
[[ "$(dpkg-deb -f "$shlib" Depends)" == *libc6* ]] || fail "libkesto-ipc1 does not depend on libc6"
# python3-kesto-ipc: the module where Debian's python3 finds it, its metadata and the documents;
# the library comes from libkesto-ipc1, which only a dependency can say.
modules=/usr/lib/python3/dist-packages
expected=$(printf '.%s\n' $modules/kesto_ipc/__init__.py $modules/kesto_ipc/py.typed \
             $modules/kesto_ipc-$version.dist-info/{INSTALLER,METADATA,top_level.txt} \
             /usr/share/doc/python3-kesto-ipc/copyright /usr/share/doc/python3-kesto-ipc/changelog.gz | sort)
[[ "$(files "$python")" == "$expected" ]] || { echo "deb: python3-kesto-ipc holds:"; files "$python"; fail "expected: $expected"; }
[[ "$(dpkg-deb -f "$python" Section)/$(dpkg-deb -f "$python" Architecture)" == python/all ]] ||
  fail "python3-kesto-ipc is not in section python for all architectures"
[[ "$(dpkg-deb -f "$python" Depends)" == *python3*"libkesto-ipc1 (>= $version)"* ]] ||
  fail "python3-kesto-ipc's dependencies: $(dpkg-deb -f "$python" Depends)"
# Files listed as conffiles would stay behind when the package is removed.
dpkg-deb -I "$runtime" conffiles >/dev/null 2>&1 && fail "kesto declares conffiles"
[[ "$(dpkg-deb -f "$dev" Depends)" == *nlohmann-json3-dev* ]] || fail "kesto-dev does not depend on nlohmann-json3-dev"
[[ "$(dpkg-deb -f "$dev" Depends)" == *"libkesto-ipc1 (= $version)"* ]] || fail "kesto-dev does not depend on libkesto-ipc1 (= $version)"
[[ "$(dpkg-deb -f "$runtime" Suggests)" == *libgtk-3-bin* ]] || fail "kesto does not suggest libgtk-3-bin"
[[ -z "$(dpkg-deb -f "$runtime" Recommends)" ]] || fail "kesto recommends: $(dpkg-deb -f "$runtime" Recommends)"

echo "deb: lintian"
status=0
report=$(lintian --info --fail-on error,warning "$runtime" "$shlib" "$dev" "$python" 2>&1) || status=$?
grep -v 'running with root privileges' <<<"$report" || true
((status == 0)) || fail "lintian found errors or warnings"

echo "deb: installing all four into an empty root with dpkg"
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# Maintainer scripts run on this system with DPKG_ROOT set; the libraries the programs need are
# this system's, which the empty root does not know about.
dpkg_root() { dpkg --root="$root" --log="$work/dpkg.log" --force-script-chrootless --force-depends "$@" >/dev/null; }
dpkg_root --install "$runtime" "$shlib" "$dev" "$python"
[[ "$(readlink "$root/usr/lib/$multiarch/libkesto-ipc.so")" == libkesto-ipc.so.1 && -f "$root$library" ]] ||
  fail "libkesto-ipc.so does not lead to the installed library"
for folder in /etc/opt/chrome/native-messaging-hosts /etc/chromium/native-messaging-hosts \
              /etc/opt/edge/native-messaging-hosts /usr/lib/mozilla/native-messaging-hosts; do
  text=$(cat "$root$folder/$manifest" 2>/dev/null) || fail "no manifest in $folder after installing"
  grep -q '"path": "/usr/bin/KestoHost"' <<<"$text" || fail "$folder: $text"
  if [[ $folder == *mozilla* ]]; then
    grep -q '"browser-bridge@kesto.pellatin.com"' <<<"$text" || fail "$folder: $text"
  else
    grep -q '"chrome-extension://pfmceaglhlafbdpolmdaanmajllilcib/"' <<<"$text" || fail "$folder: $text"
  fi
done
[[ "$(stat -c %a "$root/etc/chromium/native-messaging-hosts/$manifest")" == 644 ]] || fail "the manifest is not 0644"

echo "deb: the installed kesto-send starts the installed host"
reply=$(KESTO_NO_LAUNCH=1 KESTO_SOCKET=$work/none.sock KESTO_SUPPORT_DIR=$work "$root/usr/bin/kesto-send" --id i ping 2>/dev/null || true)
[[ $reply == '{"v":5,"id":"i","type":"app.unreachable"}' ]] || fail "kesto-send printed: $reply"
for program in "${programs[@]}"; do
  zcat "$root/usr/share/man/man1/$program.1.gz" | grep -qF "$program \\- " || fail "no man page for $program"
done

echo "deb: the installed Python package serves and asks on the installed library"
# Imported as root, so that Python leaves its byte-compiled modules beside it for the purge to find.
answer=$(PYTHONPATH=$root$modules KESTO_IPC_LIBRARY=$root$library PYTHONDONTWRITEBYTECODE= /usr/bin/python3 -c '
import importlib.metadata, sys, kesto_ipc
assert kesto_ipc.__file__.startswith(sys.argv[1]), kesto_ipc.__file__
with kesto_ipc.Server(sys.argv[2], lambda m: m.upper()) as server:
    server.start()
    with kesto_ipc.Client(sys.argv[2], timeout=10) as client:
        print(client.round_trip(b"echo").decode(), importlib.metadata.version("kesto-ipc"))
' "$root" "$work/python.sock") || fail "the installed Python package failed"
[[ $answer == "ECHO $version" ]] || fail "the installed Python package answered: $answer"

echo "deb: purging all four"
# Per-user manifests are the users' own: the removal says where they are and how to remove them.
said=$(dpkg --root="$root" --log="$work/dpkg.log" --force-script-chrootless --force-depends --purge kesto kesto-dev \
  python3-kesto-ipc libkesto-ipc1)
grep -qF 'kesto: per-user registrations of KestoHost remain, naming /usr/bin/KestoHost' <<<"$said" &&
  grep -qF 'rm -f ~/.config/*/NativeMessagingHosts/com.pellatin.kesto.json' <<<"$said" ||
  fail "the removal does not say that per-user registrations remain: $said"
left=$(cd "$root" && find . -path ./var -prune -o \( -type f -o -type l -o -name native-messaging-hosts \) -print)
[[ -z $left ]] || fail "left behind after purging: $left"
echo "deb: ok"
