#!/usr/bin/env bash
# Puts KestoHost into a freshly built application bundle, signs both for distribution with a
# Developer ID, has the bundle notarized and staples the ticket to it. On a Mac with Xcode's
# command line tools; --dry-run prints the commands instead (and runs anywhere).
#
#   scripts/sign-macos.sh --app build/Release/Kesto.app \
#       --host build/macos-release/bin/KestoHost \
#       --host-entitlements build/macos-release/KestoHost.entitlements \
#       --app-entitlements Kesto/Kesto.entitlements \
#       --identity "Developer ID Application: Pellatin (TEAMID)" \
#       --notary-profile kesto-notary [--dry-run]
#
# --app                the application bundle as its build left it, never an installed copy: a
#                      bundle in /Applications is guarded by App Management, and signing a
#                      notarized bundle again voids its ticket. Refused when it lies in
#                      /Applications or ~/Applications, or carries a stapled ticket already.
# --host               the KestoHost to embed, as Contents/MacOS/KestoHost (the macos-release
#                      build's, universal). Without it, the one the application's build put
#                      there is signed.
# --host-entitlements  the host's entitlements: the KestoHost.entitlements that a configure with
#                      -DKESTO_MACOS_APP_GROUP=GROUP writes into the build folder (the group, for
#                      a sandboxed application). Without it the host claims no entitlement.
# --app-entitlements   the application's own entitlements (App Sandbox, the same group); signing
#                      without them would take them from the application.
# --identity           the signing identity (security find-identity -v -p codesigning).
# --notary-profile     the notarytool keychain profile (xcrun notarytool store-credentials).
#
# Order: the nested host first (hardened runtime, secure timestamp, its entitlements, an identifier
# of its own), then the bundle with the application's entitlements. Never --deep, which would give
# every piece of code inside the bundle the application's entitlements. Any other code the bundle
# holds (frameworks, helpers) must have been signed by the application's build before this.
set -euo pipefail

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed -e '/^set -euo/d' -e 's/^# \{0,1\}//'
}
fail() {
  echo "sign-macos: $*" >&2
  exit 2
}

app="" host="" host_entitlements="" app_entitlements="" identity="" profile="" dry_run=0
while (($# > 0)); do
  case "$1" in
    --app | --host | --host-entitlements | --app-entitlements | --identity | --notary-profile)
      (($# >= 2)) || fail "$1 needs a value"
      case "$1" in
        --app) app=$2 ;;
        --host) host=$2 ;;
        --host-entitlements) host_entitlements=$2 ;;
        --app-entitlements) app_entitlements=$2 ;;
        --identity) identity=$2 ;;
        --notary-profile) profile=$2 ;;
      esac
      shift 2
      ;;
    --dry-run) dry_run=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) fail "unknown option '$1' (--help lists them)" ;;
  esac
done

[[ -n "$app" ]] || fail "--app is missing"
[[ -n "$app_entitlements" ]] || fail "--app-entitlements is missing (the application's own entitlements)"
[[ -n "$identity" ]] || fail "--identity is missing (a Developer ID Application identity)"
[[ "$identity" != "-" ]] || fail "an ad-hoc signature cannot be notarized: --identity names a Developer ID Application identity"
[[ -n "$profile" ]] || fail "--notary-profile is missing (xcrun notarytool store-credentials makes one)"

app=${app%/}
[[ "$app" == *.app ]] || fail "$app is not an application bundle (*.app)"
[[ -f "$app/Contents/Info.plist" ]] || fail "$app is not an application bundle: no Contents/Info.plist"
app_path="$(cd "$app" && pwd -P)"
for installed in /Applications "${HOME:+$(cd "$HOME" 2>/dev/null && pwd -P)/Applications}"; do
  if [[ -n "$installed" && "$app_path" == "$installed"/* ]]; then
    fail "$app is an installed application: sign the bundle its build made, before it is installed"
  fi
done
# stapler keeps a bundle's ticket in Contents/CodeResources.
if [[ -e "$app/Contents/CodeResources" ]]; then
  fail "$app carries a notarization ticket already: build the application again and sign that"
fi
for file in "$app_entitlements" ${host_entitlements:+"$host_entitlements"}; do
  [[ -f "$file" ]] || fail "no entitlements file $file"
done
embedded="$app/Contents/MacOS/KestoHost"
if [[ -n "$host" ]]; then
  [[ -f "$host" && -x "$host" ]] || fail "no executable host at $host"
elif [[ ! -f "$embedded" ]]; then
  fail "$embedded is missing: name the host to embed with --host"
fi

if ((!dry_run)); then
  for tool in codesign ditto xcrun spctl; do
    command -v "$tool" >/dev/null || fail "$tool not found: this runs on a Mac with Xcode installed (--dry-run prints the commands)"
  done
  # The Command Line Tools alone have no stapler: notarizing and stapling need full Xcode.
  # Checked before anything is signed, so that a missing tool never leaves a half-signed bundle.
  for tool in notarytool stapler; do
    xcrun --find "$tool" >/dev/null 2>&1 ||
      fail "xcrun cannot find $tool: signing needs full Xcode (not only its Command Line Tools); install it and run sudo xcode-select -s /Applications/Xcode.app"
  done
fi

run() {
  if ((dry_run)); then
    printf '%q' "$1"
    shift
    (($# == 0)) || printf ' %q' "$@"
    printf '\n'
  else
    echo "sign-macos: $*" >&2
    "$@"
  fi
}

archive_dir=""
if ((dry_run)); then
  archive_dir="${TMPDIR:-/tmp}/kesto-notarize"
else
  archive_dir="$(mktemp -d)"
  trap 'rm -rf "$archive_dir"' EXIT
fi
archive="$archive_dir/$(basename "$app" .app).zip"

if [[ -n "$host" ]]; then
  run ditto "$host" "$embedded"
fi
host_sign=(codesign --force --sign "$identity" --options runtime --timestamp
           --identifier com.pellatin.kesto.KestoHost)
[[ -z "$host_entitlements" ]] || host_sign+=(--entitlements "$host_entitlements")
run "${host_sign[@]}" "$embedded"
run codesign --force --sign "$identity" --options runtime --timestamp --entitlements "$app_entitlements" "$app"
run codesign --verify --strict --deep --verbose=2 "$app"
run ditto -c -k --keepParent "$app" "$archive"
run xcrun notarytool submit "$archive" --keychain-profile "$profile" --wait
run xcrun stapler staple "$app"
run xcrun stapler validate "$app"
run spctl --assess --type execute --verbose=2 "$app"
