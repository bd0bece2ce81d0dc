#!/bin/sh
# Runs a command beside gnome-keyring's Secret Service with an unlocked login keyring. Meant to
# run under dbus-run-session, with XDG_DATA_HOME pointing at a folder of the test's own.
#
# gnome-keyring-daemon --unlock returns before the daemon owns its bus name; a Secret Service
# call made meanwhile has the bus start a second daemon, whose keyring is locked. So wait for
# the name first (asking the bus itself, which starts nothing), then for the keyring to open.
set -eu
echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
ask() { gdbus call --session "$@" 2>/dev/null || true; }
i=0
until ask --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true; do
  i=$((i + 1)); [ $i -lt 200 ] || { echo "with_keyring: the Secret Service did not start" >&2; exit 1; }
  sleep 0.05
done
until ask --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets/aliases/default \
        --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked |
      grep -q false; do
  i=$((i + 1)); [ $i -lt 200 ] || { echo "with_keyring: the login keyring did not open" >&2; exit 1; }
  sleep 0.05
done
exec "$@"
