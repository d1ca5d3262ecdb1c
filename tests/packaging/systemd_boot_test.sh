#!/usr/bin/env bash
# Boots a real systemd in a container, installs the Debian packages (connector and desktop app) there
# and checks what the connector relies on in systemd, against the simulators started inside: the package starts the Type=notify service
# and systemd sees it ready; the daily timer is scheduled and its unit runs under its sandbox; the app is
# started in a connector user's own service manager and never for another user; the sandboxed service
# pairs and syncs; it starts the updater as a sandboxed transient unit, which stops, swaps and starts the
# service, confirms it and records the version; a release whose service cannot run is rolled back and
# not offered again; an updater killed after stopping the service leaves the service running; removal
# and purge.
#   tests/packaging/systemd_boot_test.sh CONNECTOR.deb DESKTOP.deb TOOLS_DIR
# The container is this machine's own root under a throwaway overlay (nothing written there reaches the
# machine; no root file system to build or download), with a network of its own (loopback only). It
# needs root and systemd-nspawn. Limits: the container shares the machine's kernel and cgroup setup, so
# resource limits are not enforced; the desktop session has no display.
# BRENVAULT_TEST_LOGS=DIR keeps the connector's logs and updater.json there; BRENVAULT_TEST_PAUSE=FILE
# writes the container's init PID to FILE after boot and waits (for `nsenter -t PID -a` by hand).
set -euo pipefail
usage="usage: systemd_boot_test.sh CONNECTOR.deb DESKTOP.deb TOOLS_DIR [TEST_RELEASE_KEY]"
deb=$(realpath "${1:?$usage}")
desktop_deb=$(realpath "${2:?$usage}")
tools=$(realpath "${3:?$usage}")
# The build's test key, which the packages of a test build trust: the simulated cloud signs with it.
release_key=$(realpath "${4:-$tools/../../test-release-key/private.pem}")

if [ "$(id -u)" -ne 0 ] || ! command -v systemd-nspawn >/dev/null; then
  [ "${CI:-}" != true ] || { echo "this test needs root and systemd-nspawn" >&2; exit 1; }
  echo "skipped: needs root and systemd-nspawn (Debian's systemd-container)"
  exit 0
fi

failures=0
check() {  # check DESCRIPTION COMMAND...
  local description=$1
  shift
  if "$@"; then echo "ok   $description"; else echo "FAIL $description" >&2; failures=$((failures + 1)); fi
}

scratch=$(mktemp -d)
machine=brenvault-test-$$
nspawn_pid=""
cleanup() {
  if [ -n "${BRENVAULT_TEST_LOGS:-}" ] && [ -n "${leader:-}" ]; then
    mkdir -p "$BRENVAULT_TEST_LOGS"
    inside sh -c 'cp -r /var/lib/brenvault-connector/logs /opt/brenvault/updater.json /srv/brenvault-test/' || true
    cp -r "$scratch/share/logs" "$scratch/share/updater.json" "$BRENVAULT_TEST_LOGS/" 2>/dev/null || true
  fi
  if [ -n "$nspawn_pid" ]; then
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  umount "$scratch/root" 2>/dev/null || true
  umount "$scratch" 2>/dev/null || true
  rmdir "$scratch" 2>/dev/null || true
}
trap cleanup EXIT

# The root: this machine's root filesystem, read through an overlay whose writes land in memory.
mount -t tmpfs -o mode=0755 brenvault-test "$scratch"
mkdir -p "$scratch/upper" "$scratch/work" "$scratch/root" "$scratch/share"
mount -t overlay brenvault-test -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root"

systemd-nspawn --quiet --register=no --keep-unit --private-network --machine="$machine" \
  --directory="$scratch/root" --bind-ro="$deb:/srv/brenvault.deb" --bind-ro="$desktop_deb:/srv/brenvault-desktop.deb" \
  --bind-ro="$tools:/srv/brenvault-tools" \
  --bind="$scratch/share:/srv/brenvault-test" --boot -- systemd.unit=basic.target \
  </dev/null >"$scratch/share/console.log" 2>&1 &
nspawn_pid=$!

# The container's init: nspawn's child that runs systemd (a helper child comes and goes before it).
leader=""
for _ in $(seq 1 200); do
  for child in $(pgrep -P "$nspawn_pid" || true); do
    [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] && leader=$child
  done
  [ -n "$leader" ] && break
  sleep 0.1
done
[ -n "$leader" ] || { cat "$scratch/share/console.log" >&2; echo "the container did not start" >&2; exit 1; }

inside() { nsenter --target "$leader" --all -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
cli() { inside /opt/brenvault/brenvault-cli "$@"; }
property() { inside systemctl show --property="$2" --value "$1"; }
wait_until() {  # wait_until SECONDS COMMAND...: true once COMMAND succeeds within that time
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}
booted() { [[ "$(inside systemctl is-system-running)" =~ ^(running|degraded)$ ]]; }
is_active() { [ "$(property "$1" ActiveState)" = "$2" ]; }
updater_gone() { [[ ! "$(property brenvault-updater.service ActiveState)" =~ ^(active|activating|deactivating)$ ]]; }
state_has() { inside grep -q "\"$1\": \"$2\"" /opt/brenvault/updater.json; }
same_program() { inside cmp -s "/opt/brenvault/$1" "$2"; }
# (grep -q at the end of a pipe would fail the pipe under pipefail when it stops reading early.)
status_answers() { grep -q '"type":"STATUS"' <<<"$(cli control GET_STATUS)"; }
synced() { grep -q '"lastSyncStatus":"success"' <<<"$(cli control GET_STATUS)"; }
bundle_has_no_secret() {
  inside sh -c 'cd /srv/brenvault-test && brenvault-cli support-bundle bundle.tar.gz >/dev/null' || return 1
  mkdir -p "$scratch/share/bundle" && tar -xzf "$scratch/share/bundle.tar.gz" -C "$scratch/share/bundle" || return 1
  local secrets
  secrets=$(inside curl -sf http://127.0.0.1:8080/admin/secrets | tr -d '[]"' | tr ',' '\n' | grep -v '^$') || return 1
  [ -n "$secrets" ] && ! grep -rqF -f <(printf '%s\n' "$secrets") "$scratch/share/bundle"
}
log_has() { inside sh -c 'grep -q -- "$2" /var/lib/brenvault-connector/logs/"$1"-*.log' _ "$1" "$2"; }
service_log_has_no() { ! log_has service "$1"; }
# The old service was confirmed within 8 s of the rollback's start: systemd's restart hold-off (10 s)
# for the failed program did not hold it back.
rollback_was_quick() {
  local logs="$scratch/root/var/lib/brenvault-connector/logs" start end
  start=$(grep -h '"msg":"Rolling back..."' "$logs"/updater-*.log | tail -n 1 | sed 's/.*"time":"\([^"]*\)".*/\1/')
  end=$(grep -h '"msg":"Update failed"' "$logs"/updater-*.log | tail -n 1 | sed 's/.*"time":"\([^"]*\)".*/\1/')
  [ -n "$start" ] && [ -n "$end" ] || return 1
  [ $(($(date -d "$end" +%s) - $(date -d "$start" +%s))) -lt 8 ]
}
updater_log_has_no() { ! log_has updater "$1"; }

check "systemd boots in the container" wait_until 60 booted
if [ -n "${BRENVAULT_TEST_PAUSE:-}" ]; then echo "$leader" >"$BRENVAULT_TEST_PAUSE"; sleep infinity; fi

# An image's policy that forbids starting services (as in container images) would keep the postinst's
# start from running.
inside rm -f /usr/sbin/policy-rc.d
check "the packages install on the booted system" \
  inside sh -c 'dpkg -i /srv/brenvault.deb /srv/brenvault-desktop.deb >/srv/brenvault-test/dpkg.log 2>&1'
check "the postinst started the service and systemd saw it ready (Type=notify)" \
  is_active brenvault-service.service active
check "the service told systemd its status" [ "$(property brenvault-service.service StatusText)" = Running ]
check "the daily update check is scheduled" is_active brenvault-updater-check.timer active
check "the timer has its next run" [ -n "$(property brenvault-updater-check.timer NextElapseUSecRealtime)" ]
check "an unpaired install's daily check has nothing to do and ends well" \
  inside systemctl start brenvault-updater-check.service
check "and leaves the unit as it should be, not failed" is_active brenvault-updater-check.service inactive

# The app for a desktop user, while the connector is not paired: started through that user's own
# service manager, as that user, and only for a connector user. A seatless X11 session made through PAM
# stands for the desktop (logind counts a session without a seat as active). It has no display, so the
# app ends at once ("cannot open the display"); that it was started, by whom and where is what counts.
inside useradd --create-home --groups brenvault alice
inside useradd --create-home bob
desktop_session() {  # desktop_session USER: the session, once the user's manager and bus are up
  local uid
  uid=$(inside id -u "$1")
  inside loginctl enable-linger "$1"
  wait_until 30 inside test -S "/run/user/$uid/bus" || return 1
  inside systemd-run --quiet --unit="test-session-$1" --property=PAMName=login --property=User="$1" \
    --setenv=XDG_SESSION_TYPE=x11 /bin/sleep infinity || return 1
  # systemd-run returns once the unit forked; the PAM session reaches logind later, and the service
  # looks for the session only when it starts.
  wait_until 30 graphical_session_active "$1"
}
graphical_session_active() {  # graphical_session_active USER: logind lists an active x11 session of USER's
  local session
  for session in $(inside loginctl show-user "$1" --property=Sessions --value); do
    [ "$(inside loginctl show-session "$session" --property=Type --value)" = x11 ] &&
      [ "$(inside loginctl show-session "$session" --property=Active --value)" = yes ] && return 0
  done
  return 1
}
started_app_unit() {  # the app's unit in USER's own manager, once it was started there
  inside journalctl --no-pager -o cat "_SYSTEMD_UNIT=user@$(inside id -u "$1").service" |
    grep -o 'Started brenvault-app-[0-9-]*\.service' | head -n 1 | grep -o 'brenvault-app-.*'
}
app_ran_as() {  # app_ran_as USER: its unit's output came from a process of that user's
  local unit
  unit=$(started_app_unit "$1") && [ -n "$unit" ] &&
    [ -n "$(inside journalctl --no-pager -o cat "_UID=$(inside id -u "$1")" "_SYSTEMD_USER_UNIT=$unit")" ]
}
no_app_for() { [ -z "$(started_app_unit "$1")" ]; }
check "a desktop session for a user outside the group" desktop_session bob
inside systemctl restart brenvault-service.service
check "the service refuses to start the app for a user outside the group" \
  wait_until 30 log_has service "the signed-in user bob is not allowed to use the connector"
check "no app was started for that user" no_app_for bob
inside systemctl stop test-session-bob.service
check "a desktop session for a connector user" desktop_session alice
inside systemctl restart brenvault-service.service
check "the service starts the app in a connector user's own service manager" wait_until 30 started_app_unit alice
check "the app runs as that user" wait_until 10 app_ran_as alice
check "without falling back to a start from the service" service_log_has_no "started as the user instead"

# The simulators, inside, on the container's own loopback.
inside systemd-run --quiet --unit=test-tally-sim /srv/brenvault-tools/tally-sim/tally-sim \
  --host 127.0.0.1 --port 9000 --companies 1
install -m 0600 "$release_key" "$scratch/share/release-key.pem"
inside systemd-run --quiet --unit=test-cloud-sim --property=PrivateTmp=yes \
  /srv/brenvault-tools/cloud-sim/cloud-sim --host 127.0.0.1 --port 8080 --auto-claim --db /tmp/cloud.db \
  --release-key /srv/brenvault-test/release-key.pem
check "the cloud simulator answers" wait_until 30 inside curl -sf http://127.0.0.1:8080/admin/health
cli config set apiBaseUrl '"http://127.0.0.1:8080/api/v1"' >/dev/null
cli config set tallyHost '"127.0.0.1"' >/dev/null
cli config set tallyPort 9000 >/dev/null
check "the connector pairs" inside sh -c 'timeout 60 /opt/brenvault/brenvault-cli pair >/srv/brenvault-test/pair.log 2>&1'
check "the control channel answers a connector user's request" status_answers
cli control SYNC_NOW >/dev/null
check "the sandboxed service syncs a company end to end" wait_until 180 synced
check "the cloud holds the company's vouchers" \
  bash -c 'grep -q "\"vouchers\":[1-9]" <<<"$1"' _ "$(inside curl -sf http://127.0.0.1:8080/admin/state)"
for refusal in "Operation not permitted" "Permission denied" "Read-only file system"; do
  check "the service met no \"$refusal\" under its sandbox" service_log_has_no "$refusal"
done
check "an administrator's status says all is well (exit 0)" \
  inside sh -c 'brenvault-cli status >/srv/brenvault-test/status.log 2>&1'
check "status names the paired connector and the last sync" \
  grep -q "^Last sync: *ok *success" "$scratch/share/status.log"
check "the support bundle holds no secret the cloud issued" bundle_has_no_secret

# Releases: the installed programs with a line of their own appended (each is a new file that runs as
# the old one did), or a service that exits at once.
dpkg-deb -x "$deb" "$scratch/share/package"
dpkg-deb -x "$desktop_deb" "$scratch/share/package"
installed=/srv/brenvault-test/package/opt/brenvault
make_release() {  # make_release VERSION
  local folder=$scratch/share/$1
  mkdir -p "$folder"
  for program in brenvault-service brenvault-app; do
    cp "$scratch/share/package/opt/brenvault/$program" "$folder/$program"
    printf '\n# release %s\n' "$1" >>"$folder/$program"
  done
}
publish() {  # publish VERSION [SERVICE_FILE]: SERVICE_FILE within the shared folder
  local service=$scratch/share/${2:-$1/brenvault-service}
  printf '{"version":"%s","components":{"service":{"content_base64":"%s"},"app":{"content_base64":"%s"}}}' \
    "$1" "$(base64 -w 0 "$service")" "$(base64 -w 0 "$scratch/share/$1/brenvault-app")" \
    >"$scratch/share/release.json"
  inside curl -sf -o /dev/null -H 'Content-Type: application/json' \
    --data-binary @/srv/brenvault-test/release.json http://127.0.0.1:8080/admin/releases
}
inside sh -c 'printf "{\"update_base_url\": \"http://127.0.0.1:8080/api/v1\"}" >/opt/brenvault/updater.json'

make_release 1.1.0
publish 1.1.0
check "the daily check's unit runs under its sandbox" inside systemctl start brenvault-updater-check.service
check "a package install notes the newer release" state_has available_version 1.1.0
check "and leaves its programs to apt" same_program brenvault-service "$installed/brenvault-service"

# From here the install is the updater's, as one without the package would be.
inside rm /opt/brenvault/installed-by-package

make_release 1.2.0
printf '#!/bin/sh\nexit 3\n' >"$scratch/share/broken-service"
publish 1.2.0 broken-service
cli control CHECK_UPDATES >/dev/null
check "a release whose service exits at once is rolled back" wait_until 60 log_has updater '"msg":"Rolling back..."'
check "the rolled-back updater's unit ends" wait_until 60 updater_gone
check "the updater reported the failure" log_has updater '"msg":"Update failed"'
check "the updater says how the new program ended" log_has updater 'its program exited with status 3'
check "the old service started at once, not after the restart hold-off" rollback_was_quick
check "the old service runs again" is_active brenvault-service.service active
check "the old programs are back" same_program brenvault-service "$installed/brenvault-service"
check "the state names what is installed" state_has current_version 1.0.4
check "the failed release is not offered again" state_has failed_version 1.2.0
check "the old service answers" wait_until 30 status_answers

make_release 1.3.0
publish 1.3.0
cli control CHECK_UPDATES >/dev/null
check "the service starts the updater in a transient unit" \
  wait_until 60 is_active brenvault-updater.service active
sandbox=$(inside systemctl show brenvault-updater.service --property=ProtectSystem,NoNewPrivileges,ReadWritePaths,CapabilityBoundingSet,ExecStopPost)
check "the updater's unit is sandboxed" bash -c 'grep -qx ProtectSystem=strict <<<"$1" &&
  grep -qx NoNewPrivileges=yes <<<"$1" && grep -q "^ReadWritePaths=.*/opt/brenvault" <<<"$1" &&
  grep -qx "CapabilityBoundingSet=cap_chown cap_fowner cap_kill" <<<"$1"' _ "$sandbox"
check "its stop hook starts the service" grep -q "brenvault-service.service" <<<"$sandbox"
check "the new release is recorded once its service was confirmed" wait_until 90 state_has current_version 1.3.0
check "the updater's unit ends" wait_until 30 updater_gone
check "the new service runs" is_active brenvault-service.service active
check "the new service is installed" same_program brenvault-service /srv/brenvault-test/1.3.0/brenvault-service
check "the new app is installed" same_program brenvault-app /srv/brenvault-test/1.3.0/brenvault-app
check "the old service is kept as the backup" \
  inside cmp -s /opt/brenvault/versions/1.0.4/service.bak "$installed/brenvault-service"
check "the new service answers" wait_until 30 status_answers
check "the new service's first check did not start a second updater" updater_log_has_no "Failed to start updater"

# An updater killed while it stops the service (a stop made slow on purpose).
inside mkdir -p /run/systemd/system/brenvault-service.service.d
inside sh -c 'printf "[Service]\nExecStop=/bin/sleep 5\n" >/run/systemd/system/brenvault-service.service.d/slow-stop.conf'
inside systemctl daemon-reload
make_release 1.4.0
publish 1.4.0
cli control CHECK_UPDATES >/dev/null
check "the updater stops the service" wait_until 60 is_active brenvault-service.service deactivating
inside systemctl kill --signal=SIGKILL brenvault-updater.service
publish 1.3.0  # nothing newer, so the service that comes back does not start the update again
check "the killed updater's unit brings the service back" wait_until 60 is_active brenvault-service.service active
check "the programs are the ones installed before" \
  same_program brenvault-service /srv/brenvault-test/1.3.0/brenvault-service
check "the state still names them" state_has current_version 1.3.0
check "the service answers again" wait_until 30 status_answers
inside rm -r /run/systemd/system/brenvault-service.service.d
inside systemctl daemon-reload

dpkg_quietly() { inside sh -c 'dpkg "$@" >>/srv/brenvault-test/dpkg.log 2>&1' _ "$@"; }
check "the packages are removed" dpkg_quietly --remove brenvault-desktop brenvault
check "removal stops the service" is_active brenvault-service.service inactive
check "and the daily check" is_active brenvault-updater-check.timer inactive
check "removal keeps the data folder (the pairing)" inside test -f /var/lib/brenvault-connector/config.json
check "the packages are purged" dpkg_quietly --purge brenvault-desktop brenvault
check "purge deletes the data folder" inside test ! -e /var/lib/brenvault-connector
check "purge deletes the install folder with what the updater left there" inside test ! -e /opt/brenvault

if [ "$failures" -gt 0 ]; then
  cat "$scratch/share/dpkg.log" "$scratch/share/pair.log" >&2 || true
  inside systemctl status --no-pager brenvault-service.service brenvault-updater.service >&2 || true
  inside journalctl --no-pager -n 60 >&2 || true
  inside sh -c 'tail -n 30 /var/lib/brenvault-connector/logs/updater-*.log' >&2 || true
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
