#!/bin/sh
# Stand-in for the separate update applier, following only its contract with
# the update page: it waits for "U_DONE" in the bundle directory, takes the
# target count from it, reports to "update.log" in the restore directory,
# stops after the current update when "U_TERM" appears, and ends by removing
# the bundle directory (success) or by making "A_TERM" (failure). It applies
# nothing: it copies the series it was given to "standin-series.xml" and
# writes the count it reached to "standin-marker" in the restore directory.
#
#   applier_standin.sh BUNDLE_DIR RESTORE_DIR ok|fail [PAUSE]
#
# PAUSE (seconds, default 0.1) is the time each update takes.
bundles=$1
restore=$2
outcome=$3
pause=${4:-0.1}
log="$restore/update.log"

waited=0
while [ ! -f "$bundles/U_DONE" ]; do
  sleep 0.02
  waited=$((waited + 1))
  [ "$waited" -gt 1500 ] && exit 2
done
target=$(cat "$bundles/U_DONE")
cp "$bundles/restores.xml" "$restore/standin-series.xml" || exit 3

printf 'applier: target %s\n' "$target" >> "$log"
n=1
while [ "$n" -le "$target" ]; do
  # One line in two pieces, some time apart.
  printf 'installing upd' >> "$log"
  sleep "$pause"
  printf 'ate %s\n' "$n" >> "$log"
  echo "$n" > "$restore/standin-marker"
  if [ -d "$bundles/U_TERM" ]; then
    printf 'applier: stopped after update %s\n' "$n" >> "$log"
    break
  fi
  n=$((n + 1))
done

if [ "$outcome" = fail ]; then
  printf 'applier: failed\n' >> "$log"
  mkdir "$bundles/A_TERM"
  exit 1
fi
printf 'applier: done\napplier: bundle directory removed\n' >> "$log"
rm -rf "$bundles"
