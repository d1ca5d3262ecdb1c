#!/usr/bin/env bash
# The Windows installer under Wine, in a prefix of its own: a silent install puts the programs in
# Program Files, registers the service (automatic start, restarted after a failure) and the daily
# update check, makes the data folder and starts the service; a silent uninstall removes all of it but
# the data folder, which "/PURGE" removes too. The desktop app gets a Start-menu entry and starts hidden
# at every sign-in; an upgrade or an uninstall ends running apps first (checked when an X display is
# there for the app: scripts/test runs the Windows tests under xvfb-run).
# Wine keeps neither a service's failure actions nor a task's trigger and command (it registers the task
# by name only), so those are not checked here.
#   tests/packaging/windows_installer_test.sh INSTALLER PREFIX
set -uo pipefail
installer=$(realpath "$1")
prefix=$2
export WINEPREFIX=$prefix WINEDEBUG=-all
wine=${WINE:-wine}
wineserver=${WINESERVER:-/usr/lib/wine/wineserver}
drive_c=$prefix/drive_c
program_folder="$drive_c/Program Files/Brenvault"
data_folder=$drive_c/ProgramData/brenvault-connector
task_file="$drive_c/windows/system32/tasks/Brenvault Update Check"
service_key='HKLM\System\CurrentControlSet\Services\BrenvaultSyncService'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\BrenvaultConnector'
run_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
start_menu_entry="$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Brenvault Connector.lnk"
failures=0

check() {
  if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
quiet() { "$@" </dev/null >/dev/null 2>&1; }
# Wine's own programs print through the console; their text is what the checks read.
output() { "$@" </dev/null 2>/dev/null | tr -d '\r'; }
# Waits up to 30 s for a condition (the uninstaller finishes in a copy of itself, after it returned).
wait_for() {
  for _ in $(seq 60); do eval "$1" && return 0; sleep 0.5; done
  return 1
}
service_state() { output "$wine" sc query BrenvaultSyncService; }
app_running() { pgrep -f 'brenvault-app.exe' >/dev/null; }

trap 'quiet "$wineserver" -k' EXIT
# The prefix is made by a server of its own, then one persistent server serves the test (a prefix made
# under a persistent server can end up with two service managers).
rm -rf "$prefix" && mkdir -p "$prefix"
quiet "$wine" wineboot -i
"$wineserver" -w
quiet "$wineserver" -p
quiet "$wine" wineboot

echo "== install"
check "the silent install succeeds" 'quiet "$wine" "$installer" /S'
for program in brenvault-service.exe brenvault-app.exe updater.exe brenvault-cli.exe uninstall.exe; do
  check "$program is in Program Files" '[ -f "$program_folder/$program" ]'
done
check "the service starts automatically" 'output "$wine" reg query "$service_key" /v Start | grep -q "0x2"'
check "the service runs the installed program" \
  'output "$wine" reg query "$service_key" /v ImagePath | grep -qF "Program Files\\Brenvault\\brenvault-service.exe"'
check "the service is running" 'wait_for "service_state | grep -q RUNNING"'
check "the daily update check is registered" '[ -f "$task_file" ]'
check "the data folder exists" '[ -d "$data_folder" ]'
check "Windows lists the program" 'output "$wine" reg query "$uninstall_key" /v DisplayVersion | grep -q REG_SZ'
check "the Start menu has the app" '[ -f "$start_menu_entry" ]'
check "every sign-in starts the app hidden in the tray" \
  'output "$wine" reg query "$run_key" /v BrenvaultConnector | grep -qF "brenvault-app.exe\" --hidden"'

if [ -n "${DISPLAY:-}" ]; then
  echo "== an upgrade ends the running app before replacing it"
  # The service, unpaired, starts the app in the session itself; a start of our own hands over to it.
  "$wine" "C:\\Program Files\\Brenvault\\brenvault-app.exe" --hidden </dev/null >/dev/null 2>&1 &
  check "the installed app runs" 'wait_for app_running && sleep 2 && app_running'
  app_pids=$(pgrep -f 'brenvault-app.exe' | tr '\n' ' ')
else
  echo "(no X display: the app cannot run, so ending it on upgrade is not checked)"
fi

echo "== install again (an upgrade over a running service)"
check "the second install succeeds" 'quiet "$wine" "$installer" /S'
check "the service runs again" 'wait_for "service_state | grep -q RUNNING"'
# (The service, restarted, may start a new app meanwhile: the ones running before are meant.)
apps_ended() { for pid in $app_pids; do ! kill -0 "$pid" 2>/dev/null || return 1; done; }
[ -z "${DISPLAY:-}" ] || check "the running app was ended" 'wait_for apps_ended'

echo "== uninstall"
touch "$data_folder/config.json"
quiet "$wine" "C:\\Program Files\\Brenvault\\uninstall.exe" /S
check "the programs are gone" 'wait_for "[ ! -e \"$program_folder\" ]"'
check "the service is gone" 'wait_for "! quiet \"$wine\" sc query BrenvaultSyncService"'
check "the scheduled task is gone" '[ ! -e "$task_file" ]'
check "Windows no longer lists the program" '! quiet "$wine" reg query "$uninstall_key"'
check "the data folder is kept" '[ -f "$data_folder/config.json" ]'
check "the Start-menu entry is gone" '[ ! -e "$start_menu_entry" ]'
check "no sign-in starts the app any more" '! quiet "$wine" reg query "$run_key" /v BrenvaultConnector'

echo "== uninstall with /PURGE"
quiet "$wine" "$installer" /S
quiet "$wine" "C:\\Program Files\\Brenvault\\uninstall.exe" /S /PURGE
check "the programs are gone" 'wait_for "[ ! -e \"$program_folder\" ]"'
check "the data folder is gone" 'wait_for "[ ! -e \"$data_folder\" ]"'

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
