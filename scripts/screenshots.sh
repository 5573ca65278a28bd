#!/bin/bash
# Pictures of the wizard's pages, taken from the built program on the demos.
#
#   scripts/screenshots.sh [build dir] [output dir]
#
# Runs <build>/setup/raduda on a virtual X server, drives it with the mouse
# and the keyboard (xdotool) through an installation from the demo installer
# server and an update of the demo installation from the demo series, both
# served over HTTP on 127.0.0.1, and saves one PNG per page in the output
# directory (default docs/screenshots). Everything the wizard writes (home,
# settings, installation) goes into a temporary directory. Ends with a
# non-zero status when a page does not show up in time.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
OUT="${2:-$ROOT/docs/screenshots}"
# A desktop user's window; the screen is just as large, so that a picture of
# the screen is a picture of the window with its dialogs on top.
WIDTH=900
HEIGHT=650
TITLE="TESK 9 Zizid Azoduza (v319)"
# The whole run must end within four minutes even when pages hang.
DEADLINE=$((SECONDS + 240))

for tool in Xvfb xdotool import convert python3; do
  command -v "$tool" >/dev/null || { echo "screenshots: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
for made in setup/raduda demo-installer/sm_task.xml demo-series/series/sm_task.xml demo-series/client/tesk-9/bin/raduda; do
  [ -e "$BUILD/$made" ] || { echo "screenshots: $BUILD/$made is missing; build first" >&2; exit 1; }
done
mkdir -p "$OUT"

WORK=$(mktemp -d)
chmod 755 "$WORK"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  local w
  echo "screenshots: $*" >&2
  for w in $(xdotool search --onlyvisible --class raduda 2>/dev/null); do
    echo "screenshots: a window of the program on the screen: $w \"$(xdotool getwindowname "$w")\"" >&2
  done
  echo "screenshots: the running wizard has shown:${SHOWN:- nothing}" >&2
  import -window root "$WORK/failed.png" 2>/dev/null && cp "$WORK/failed.png" "$OUT/failed-screen.png" &&
    echo "screenshots: the screen at that moment: $OUT/failed-screen.png" >&2
  exit 1
}

# --- the virtual X server, on a free display number
Xvfb -displayfd 3 -screen 0 "${WIDTH}x${HEIGHT}x24" -nolisten tcp 3>"$WORK/display" 2>"$WORK/xvfb.log" &
PIDS+=($!)
for _ in $(seq 50); do [ -s "$WORK/display" ] && break; sleep 0.1; done
[ -s "$WORK/display" ] || fail "the virtual X server did not start: $(cat "$WORK/xvfb.log")"
export DISPLAY=":$(cat "$WORK/display")"
# The wizard must draw on that display, whatever platform the caller's
# environment names (CI often sets the off-screen one).
export QT_QPA_PLATFORM=xcb

# --- demo servers; sets PORT
serve() {
  PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  python3 -m http.server --bind 127.0.0.1 --directory "$1" "$PORT" >/dev/null 2>&1 &
  PIDS+=($!)
  for _ in $(seq 50); do
    python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$PORT/sm_task.xml')" 2>/dev/null && return
    sleep 0.1
  done
  fail "the demo server for $1 did not start"
}

# --- the program, as an ordinary user: as root every folder would need
# administrative rights and the installation would ask for a password.
if [ "$(id -u)" -eq 0 ]; then
  AS_USER=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  RUN_USER=nobody
else
  AS_USER=()
  RUN_USER=$(id -un)
fi

# A home and a settings file holding the window geometry; $1 names them.
make_home() {
  mkdir -p "$WORK/$1/home/user" "$WORK/$1/config/TESK"
  printf '[General]\npos=@Point(0 0)\nsize=@Size(%d %d)\n' "$WIDTH" "$HEIGHT" > "$WORK/$1/config/TESK/raduda.conf"
}

# start_wizard HOME-NAME PROGRAM ARGUMENTS...; sets WIZARD (process id) and
# forgets the dialogs of the wizard before (wait_dialog)
start_wizard() {
  local name=$1
  shift
  [ "$(id -u)" -eq 0 ] && chown -R nobody:nogroup "$WORK/$name"
  "${AS_USER[@]}" env HOME="$WORK/$name/home/user" USER="$RUN_USER" \
    XDG_CONFIG_HOME="$WORK/$name/config" XDG_CACHE_HOME="$WORK/$name/home/user/.cache" \
    "$@" >>"$WORK/wizard.log" 2>&1 &
  WIZARD=$!
  PIDS+=("$WIZARD")
  SHOWN=" "
}

stop_wizard() {
  kill "$WIZARD" 2>/dev/null || true
  wait "$WIZARD" 2>/dev/null || true
}

# --- looking at the screen
time_left() {
  [ "$SECONDS" -lt "$DEADLINE" ]
}

# Checksum of the screen, or of its part above the button row (page).
screen_sum() {
  import -window root rgb:- 2>/dev/null | md5sum | cut -c1-32
}
page_sum() {
  grab
  convert "$WORK/grab.png" -crop "${WIDTH}x$((HEIGHT - 45))+0+0" rgb:- 2>/dev/null | md5sum | cut -c1-32
}

# The screen into $WORK/grab.png, which page_sum and buttons then read.
grab() {
  import -window root "$WORK/grab.png" 2>/dev/null || true
}

main_window() {
  xdotool search --onlyvisible --name '^TESK 9 Zizid Azoduza \(v319\)$' 2>/dev/null | head -1 || true
}

# The buttons of the main window's bottom row, right to left, as "left right"
# pixel columns: the runs of the rows where the buttons' top edges lie that
# are darker than the window's background (the status line and the check
# boxes lie lower).
buttons() {
  convert "$WORK/grab.png" -crop "${WIDTH}x3+0+$((HEIGHT - 34))" +repage -colorspace gray -depth 8 txt:- 2>/dev/null |
    awk -F'[,: ]+' 'NR > 1 {
        v = $0; sub(/.*gray\(/, "", v); sub(/\).*/, "", v); v += 0
        if (!($1 in dark) || v < dark[$1]) dark[$1] = v
      }
      END {
        start = -1
        for (x = 0; x <= length(dark); x++) {
          d = (x in dark) && dark[x] < 239
          if (d && start < 0) start = x
          if (!d && start >= 0) { if (x - start >= 30) print start, x - 1; start = -1 }
        }
      }' | sort -rn
}

# press LABEL N: clicks the N-th button from the right of the bottom row (the
# row is right-aligned; LABEL is what the button reads, for the log).
press() {
  local label=$1 n=$2 b
  BEFORE=$(page_sum)
  b=$(buttons | sed -n "${n}p")
  [ -n "$b" ] || fail "no button \"$label\" ($n from the right) in the window"
  set -- $b
  xdotool mousemove "$(((${1} + ${2}) / 2))" $((HEIGHT - 23)) click 1 mousemove $((WIDTH - 1)) 0
}

# click X Y: a click into the page (rows of a list), as a user does.
click() {
  BEFORE=$(page_sum)
  xdotool mousemove "$1" "$2" click 1 mousemove $((WIDTH - 1)) 0
}

# Waits until the screen stays the same for a moment (a text cursor may
# blink for ever: then after 3 s).
settle() {
  local last now tries=0
  last=$(screen_sum)
  while time_left && [ $tries -lt 12 ]; do
    sleep 0.25
    now=$(screen_sum)
    [ "$now" = "$last" ] && return
    last=$now
    tries=$((tries + 1))
  done
}

# wait_page DESCRIPTION BUTTONS [SECONDS]: waits until the page area has
# changed since the last press or click and the main window shows BUTTONS
# buttons ("any": a row without buttons may place its status line where
# they would be).
wait_page() {
  local what=$1 count=$2 limit=$((SECONDS + ${3:-20}))
  while time_left && [ "$SECONDS" -lt "$limit" ]; do
    # page_sum grabs the screen that buttons reads.
    if [ -n "$(main_window)" ] && [ "$(page_sum)" != "$BEFORE" ] &&
      { [ "$count" = any ] || [ "$(buttons | wc -l)" -eq "$count" ]; }; then
      return
    fi
    sleep 0.1
  done
  fail "the page \"$what\" did not appear (expected $count buttons)"
}

# wait_dialog DESCRIPTION [NAME [SECONDS]]: waits for a visible window of
# the program beside the main window, named NAME when given, else one that
# the running wizard has not shown before (message boxes carry no name of
# their own); sets DIALOG. Window ids are handed out again once a window is
# gone, to a later wizard and within one (the proxy dialog may take the id
# of the box just answered), so a dialog is found by its name wherever it
# has one, and an id tells nameless boxes apart only within one wizard:
# start_wizard forgets them.
wait_dialog() {
  local limit=$((SECONDS + ${3:-20})) w name
  while time_left && [ "$SECONDS" -lt "$limit" ]; do
    for w in $(xdotool search --onlyvisible --class raduda 2>/dev/null); do
      # The main window by its title: one looked up beforehand may have
      # been mapped only since, and taken for a nameless box.
      name=$(xdotool getwindowname "$w" 2>/dev/null) || continue
      [ "$name" != "$TITLE" ] || continue
      if [ -n "${2:-}" ]; then
        [ "$name" = "$2" ] || continue
      else
        case $SHOWN in *" $w "*) continue ;; esac
      fi
      DIALOG=$w
      SHOWN+="$w "
      settle
      return
    done
    sleep 0.1
  done
  fail "the dialog \"$1\" did not appear"
}

# answer KEY: presses KEY in the dialog found last (its default button for
# Return, Cancel for Escape).
answer() {
  BEFORE=$(page_sum)
  xdotool windowfocus --sync "$DIALOG" key "$1"
}

# Whether the status line left of the buttons shows text.
status_shown() {
  convert "$WORK/grab.png" -crop "300x32+0+$((HEIGHT - 36))" -colorspace gray -format '%[fx:minima]' info: 2>/dev/null |
    awk '{ exit !($1 < 0.2) }'
}

# A window manager would make the window active when a dialog closes; here
# the script does.
activate() {
  xdotool windowfocus --sync "$(main_window)" 2>/dev/null || true
  sleep 0.2
}

# snap NAME [now]: the screen as $OUT/NAME.png, 8-bit; first waits until
# it is still, unless told "now" (a page that moves on by itself).
snap() {
  if [ "${2:-}" = now ]; then
    cp "$WORK/grab.png" "$WORK/shot.png"
  else
    settle
    import -window root "$WORK/shot.png"
  fi
  convert "$WORK/shot.png" -strip -colors 256 "PNG8:$OUT/$1.png"
  echo "  $1.png"
}

wait_exit() {
  local limit=$((SECONDS + 15))
  while kill -0 "$WIZARD" 2>/dev/null; do
    time_left && [ "$SECONDS" -lt "$limit" ] || fail "the wizard did not end after $1"
    sleep 0.1
  done
}

# Rows of the lists, in window pixels (the window sits at 0,0).
ROW1=103 ROW2=121 ROW3=129

# ---------------------------------------------------------------------------
echo "Installation from the demo installer server"
serve "$BUILD/demo-installer"
INSTALLER="http://127.0.0.1:$PORT/"
make_home install
# What an interrupted installation leaves: a "tesk-9" folder that is no
# release. The installation page asks to delete it first.
mkdir -p "$WORK/install/home/user/tesk-demo/tesk-9/bin"
echo "left over" > "$WORK/install/home/user/tesk-demo/tesk-9/bin/rivad"
BEFORE=none
start_wizard install "$BUILD/setup/raduda" -uri "$INSTALLER"
# A loaded machine (the sanitized suite runs beside it) starts slowly.
wait_page "title" 2 90
activate
snap 01-title
press Next 2
wait_page "location" 3
snap 02-location
press Next 2
wait_page "components" 3
click 170 $ROW3                     # the row "Examples": its description
snap 03-components
press Next 2
wait_page "download" 3
press Download 2
# Done when the Stop download button has gone and the status line beside
# the buttons reports the end.
wait_page "download running or done" 3
limit=$((SECONDS + 20))
until grab && [ "$(buttons | wc -l)" -eq 3 ] && status_shown; do
  time_left && [ "$SECONDS" -lt "$limit" ] || fail "the download did not finish"
  sleep 0.2
done
snap 04-download
press Next 2
wait_page "installation" 3
snap 05-installation
press Install 2
wait_dialog "Delete Directories and Files" "Delete Directories and Files"
activate
snap 06-delete-folders
answer Return
wait_page "installation finished" 1 30
activate
snap 07-installation-done
press Finish 1
wait_exit Finish

echo "A server that cannot be reached"
# A port that nobody listens on: the setup task download meets a refused
# connection.
CLOSED=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
make_home offline
start_wizard offline "$BUILD/setup/raduda" -uri "http://127.0.0.1:$CLOSED/"
# The wizard starts afresh here: as slowly as the first page on a loaded
# machine.
wait_dialog "Connection error" "" 90
snap 08-connection-error
answer Return
wait_dialog "Proxy settings" "Proxy settings"
snap 09-proxy-settings
answer Escape
stop_wizard

# ---------------------------------------------------------------------------
echo "Update of the demo installation from the demo series"
serve "$BUILD/demo-series/series"
make_home update
cp -a "$BUILD/demo-series/client" "$WORK/update/client"
BEFORE=none
start_wizard update "$WORK/update/client/tesk-9/bin/raduda" -uri "http://127.0.0.1:$PORT/" -check-active
# Before the user has chosen, the list shows Finish alone.
wait_page "update list" 1 90
activate
click 33 $ROW1                      # the newest update ticks the older ones
sleep 0.3
click 70 $ROW2                      # the description of 9.0-002
wait_page "update list, updates ticked" 2
snap 10-update-list
press Apply 2
# The page moves on by itself a second after the download: no time to let
# it settle.
wait_page "update download" any
snap 11-update-download now
wait_page "update" 3
activate
snap 12-update
press Apply 2
wait_dialog "Close every TESK program"
answer Return
wait_dialog "notices" Information
activate
snap 13-update-notice
answer Return
wait_page "updates applied" 1
activate
snap 14-update-done
press Finish 1
wait_exit Finish

echo "The update list of the updated installation"
# With every offered update installed the wizard would not open; under
# -expert the server offers the update on hold (9.0-004), so the list shows
# it above the installed updates, which are ticked.
BEFORE=none
start_wizard update "$WORK/update/client/tesk-9/bin/raduda" -uri "http://127.0.0.1:$PORT/" -check-active -expert
wait_page "update list, updates installed" 1 90
activate
snap 15-update-list-installed
press Finish 1
wait_exit Finish

echo "Pictures in $OUT"
