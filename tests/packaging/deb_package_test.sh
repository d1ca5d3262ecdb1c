#!/usr/bin/env bash
# Checks the Debian packages as a machine would take them: lintian finds no error in either; the
# connector's package pulls in no GTK or WebKit; systemd accepts the units and scores the service's
# exposure at 4.0 or lower; the connector installs alone into a throwaway root (its maintainer scripts
# run against that root) with the right files, modes and owners, the group, the data folder, the
# enabled units and the manual pages; the desktop app's package installs beside it; removal keeps the
# data folder; purge leaves nothing of its own.
#   tests/packaging/deb_package_test.sh CONNECTOR.deb DESKTOP.deb
set -euo pipefail
usage="usage: deb_package_test.sh CONNECTOR.deb DESKTOP.deb"
deb=$(realpath "${1:?$usage}")
desktop_deb=$(realpath "${2:?$usage}")
# Installing sets owners: as root, or under fakeroot otherwise.
if [ "$(id -u)" -ne 0 ] && [ -z "${FAKEROOTKEY:-}" ]; then exec fakeroot -- "$0" "$@"; fi

failures=0
check() {  # check DESCRIPTION COMMAND...
  local description=$1
  shift
  if "$@"; then echo "ok   $description"; else echo "FAIL $description" >&2; failures=$((failures + 1)); fi
}
has_mode_and_owner() {  # has_mode_and_owner PATH MODE UID GID
  [ -e "$1" ] && [ "$(stat -c '%a %u %g' "$1")" = "$2 $3 $4" ] ||
    { echo "     $1: $(stat -c '%a %u %g' "$1" 2>&1), wanted $2 $3 $4" >&2; return 1; }
}

findings=$(lintian --tag-display-limit 0 "$deb" "$desktop_deb" 2>&1 | grep -v "running with root privileges" || true)
[ -z "$findings" ] || echo "$findings"
check "lintian reports no error in either package" bash -c '! grep -q "^E: " <<<"$1"' _ "$findings"
connector_depends=$(dpkg-deb -f "$deb" Depends)
check "a headless install pulls in no GTK, WebKit or tray library" \
  bash -c '! grep -qiE "gtk|webkit|appindicator|javascriptcore" <<<"$1"' _ "$connector_depends"
check "the desktop package depends on the connector of its version" \
  bash -c 'grep -q "brenvault (= $2)" <<<"$1"' _ "$(dpkg-deb -f "$desktop_deb" Depends)" "$(dpkg-deb -f "$deb" Version)"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg_in_root() {
  dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@" >/dev/null 2>&1
}

check "the connector installs alone into a throwaway root" dpkg_in_root -i "$deb"
group_id=$(awk -F: '$1 == "brenvault" { print $3 }' "$root/etc/group")
check "the install creates the brenvault group" test -n "$group_id"
for program in brenvault-service updater brenvault-cli; do
  check "/opt/brenvault/$program is 0755 root:root" has_mode_and_owner "$root/opt/brenvault/$program" 755 0 0
done
check "the connector alone has no desktop app" test ! -e "$root/opt/brenvault/brenvault-app"
check "brenvault-cli is on the administrator's path" test "$(readlink "$root/usr/bin/brenvault-cli")" = /opt/brenvault/brenvault-cli
for page in man1/brenvault-cli.1.gz man8/brenvault-service.8.gz; do
  check "the manual page $page renders without a warning" \
    bash -c 'out=$(zcat "$1" | LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l - 2>&1 >/dev/null); [ -z "$out" ] || { echo "$out"; false; }' \
    _ "$root/usr/share/man/$page"
done
check "the manual page lists every setting config set accepts" \
  bash -c 'for key in tallyHost tallyPort apiBaseUrl syncIntervalMinutes s3UseSSL; do zcat "$1" | grep -qx ".B $key" || exit 1; done' \
  _ "$root/usr/share/man/man1/brenvault-cli.1.gz"
check "the desktop app installs beside it" dpkg_in_root -i "$desktop_deb"
check "/opt/brenvault/brenvault-app is 0755 root:root" has_mode_and_owner "$root/opt/brenvault/brenvault-app" 755 0 0
check "the install is marked as the package's, so the updater leaves its programs to apt" \
  has_mode_and_owner "$root/opt/brenvault/installed-by-package" 644 0 0
for unit in brenvault-service.service brenvault-updater-check.service brenvault-updater-check.timer; do
  check "$unit is 0644 root:root" has_mode_and_owner "$root/lib/systemd/system/$unit" 644 0 0
done
check "the data folder is 2770 root:brenvault" \
  has_mode_and_owner "$root/var/lib/brenvault-connector" 2770 0 "${group_id:-none}"
check "the logs folder is 3770 root:brenvault (the app writes its log there)" \
  has_mode_and_owner "$root/var/lib/brenvault-connector/logs" 3770 0 "${group_id:-none}"
check "the service is enabled" test -L "$root/etc/systemd/system/multi-user.target.wants/brenvault-service.service"
check "the daily update check is enabled" \
  test -L "$root/etc/systemd/system/timers.target.wants/brenvault-updater-check.timer"
desktop_entry=$root/usr/share/applications/org.brenvault.Connector.desktop
autostart_entry=$root/etc/xdg/autostart/brenvault-connector-autostart.desktop
check "the desktop entry is installed" has_mode_and_owner "$desktop_entry" 644 0 0
check "desktop-file-validate accepts the desktop entry" desktop-file-validate "$desktop_entry"
check "the sign-in entry starts the app in the tray" grep -qx 'Exec=/opt/brenvault/brenvault-app --hidden' "$autostart_entry"
check "desktop-file-validate accepts the sign-in entry" desktop-file-validate "$autostart_entry"
check "the sign-in entry is a conffile" grep -qx /etc/xdg/autostart/brenvault-connector-autostart.desktop \
  "$root/var/lib/dpkg/info/brenvault-desktop.conffiles"
for size in 16 32 48 64 128 256; do
  check "the ${size}px icon is in the hicolor theme" \
    test -s "$root/usr/share/icons/hicolor/${size}x${size}/apps/brenvault-connector.png"
done
check "the scalable icon is in the hicolor theme" test -s "$root/usr/share/icons/hicolor/scalable/apps/brenvault-connector.svg"
check "appstreamcli validates the metadata" \
  appstreamcli validate --no-net "$root/usr/share/metainfo/org.brenvault.Connector.metainfo.xml"
check "the support command runs" bash -c '"$1" 2>&1 | grep -q "usage"' _ "$root/opt/brenvault/brenvault-cli"

# systemd reads the units as installed: the targets they name come from this machine's systemd.
mkdir -p "$root/usr/lib/systemd"
cp -r /usr/lib/systemd/system "$root/usr/lib/systemd/"
units=("$root/lib/systemd/system/brenvault-service.service"
  "$root/lib/systemd/system/brenvault-updater-check.service"
  "$root/lib/systemd/system/brenvault-updater-check.timer")
check "systemd-analyze verify accepts the units and the timer" systemd-analyze verify --root="$root" "${units[@]}"
exposure=$(systemd-analyze security --offline=true --root="$root" brenvault-service.service 2>/dev/null |
  sed -n 's/^→ Overall exposure level for brenvault-service.service: \([0-9.]*\).*/\1/p')
echo "     the service's exposure: ${exposure:-unknown}"
check "the service's exposure is 4.0 or lower" awk -v score="${exposure:-99}" 'BEGIN { exit !(score <= 4.0) }'

echo '{}' >"$root/var/lib/brenvault-connector/config.json"
mkdir -p "$root/opt/brenvault/versions/backup"
echo '{}' >"$root/opt/brenvault/updater.json"
check "removes" dpkg_in_root -r brenvault-desktop brenvault
check "removal takes the programs" test ! -e "$root/opt/brenvault/brenvault-service"
check "removal takes the desktop entry" test ! -e "$desktop_entry"
check "removal keeps the data folder" test -f "$root/var/lib/brenvault-connector/config.json"
check "purges" dpkg_in_root -P brenvault-desktop brenvault
check "purge deletes the data folder" test ! -e "$root/var/lib/brenvault-connector"
check "purge deletes what the updater left" test ! -e "$root/opt/brenvault"
check "purge leaves /opt, which the packages never claim" test -d "$root/opt"
check "neither package lists /opt" bash -c '! dpkg-deb -c "$1" | grep -q " ./opt/$" && ! dpkg-deb -c "$2" | grep -q " ./opt/$"' _ "$deb" "$desktop_deb"
check "purge disables the units" \
  bash -c '[ -z "$(find "$1/etc/systemd" -name "brenvault-*" 2>/dev/null)" ]' _ "$root"

[ "$failures" -eq 0 ] || { echo "$failures package check(s) failed" >&2; exit 1; }
echo "Debian package: every check passed"
