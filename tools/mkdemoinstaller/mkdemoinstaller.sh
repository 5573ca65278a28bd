#!/bin/sh
# mkdemoinstaller: builds the demo installer server directory.
#
#   mkdemoinstaller.sh <demo dir> <output dir> [chunk size]
#
# Every package of <demo dir>/installer/packages.txt is packed as a
# gzip-compressed tar, split into chunks of <chunk size> bytes (default 256,
# small so that each package has several) named <name pattern>-00, -01, ...
# The output directory gets the chunks, the listing "directory.lst", the
# setup task "sm_task.xml" with the packages' sizes filled in, and the other
# files the task fetches (the installer script), copied from <demo
# dir>/installer. It is made afresh on every run.
#
# The archives are reproducible: names sorted, one fixed time, numeric owner
# 0, permissions an installer gives (executables 0775, data 0664) whatever
# the checkout's umask, and gzip without name or time stamp. So the listed
# MD5s stay the same from build to build.
set -eu
# Byte order for the sorted names, whatever the user's locale.
LC_ALL=C
export LC_ALL

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: mkdemoinstaller.sh <demo dir> <output dir> [chunk size]" >&2
  exit 2
fi
demo=$(cd "$1" && pwd)
out=$2
chunk=${3:-256}
sources=$demo/installer
# The time of every archived file and of the long listing lines.
stamp=1704067200
stampText="Jan  1  2024"

fail() {
  echo " *** $*" >&2
  exit 1
}

[ -f "$sources/sm_task.xml" ] || fail "No setup task at '$sources/sm_task.xml'"
[ -f "$sources/packages.txt" ] || fail "No package list at '$sources/packages.txt'"
# Only an earlier output (or nothing) may be replaced.
if [ -e "$out" ] && [ ! -f "$out/directory.lst" ] && [ -n "$(ls -A "$out")" ]; then
  fail "'$out' is not a demo installer directory; not replaced"
fi
rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

listing=$out/directory.lst
: > "$listing"
cp "$sources/sm_task.xml" "$work/task.xml"

while read -r pattern form trees; do
  case $pattern in ''|'#'*) continue ;; esac
  case $pattern in */*|*..*) fail "$pattern: a name pattern must be a plain file name" ;; esac
  case $form in md5|long) ;; *) fail "$pattern: unknown listing form '$form'" ;; esac
  [ -n "$trees" ] || fail "$pattern: no trees"

  stage=$work/stage/$pattern
  mkdir -p "$stage"
  for tree in $trees; do
    [ -d "$demo/$tree" ] || fail "$pattern: no directory '$demo/$tree'"
    cp -R "$demo/$tree/." "$stage/"
  done
  # Unpacked size in units of 1000 bytes, rounded up, for the task's size.
  bytes=$(find "$stage" -type f -exec cat {} + | wc -c)
  kB=$(( (bytes + 999) / 1000 ))
  escaped=$(printf '%s' "$pattern" | sed 's/[.]/\\./g')
  sed "s|@kB:$escaped@|$kB|g" "$work/task.xml" > "$work/task.new"
  mv "$work/task.new" "$work/task.xml"

  # The top entries are named, not ".", so that unpacking leaves the
  # destination folder's own permissions alone.
  (cd "$stage" && tar --create --format=gnu --sort=name --mtime="@$stamp" \
      --owner=0 --group=0 --numeric-owner --mode='u=rwX,g=rwX,o=rX' -- *) \
    | gzip -n -9 > "$work/$pattern.tgz"
  split -b "$chunk" -d -a 2 "$work/$pattern.tgz" "$out/$pattern-"

  for file in "$out/$pattern"-*; do
    name=$(basename "$file")
    size=$(wc -c < "$file" | tr -d ' ')
    if [ "$form" = md5 ]; then
      md5=$(md5sum < "$file" | cut -d ' ' -f 1)
      echo "$md5 $size $name" >> "$listing"
    else
      echo "-rw-rw-r-- 1 0 0 $size $stampText $name" >> "$listing"
    fi
  done
done < "$sources/packages.txt"

if grep -q '@kB:' "$work/task.xml"; then
  fail "The setup task names a package size of no package: $(grep -o '@kB:[^@]*@' "$work/task.xml" | head -n 1)"
fi
mv "$work/task.xml" "$out/sm_task.xml"

# The setup data the task fetches besides the listing (the installer
# script) lies beside the task in the sources and is served as it is.
fetched=$(sed -n 's|.*<fetch[^>]*>[[:space:]]*\([^<]*[^<[:space:]]\)[[:space:]]*</fetch>.*|\1|p' "$out/sm_task.xml")
for name in $fetched; do
  case $name in */*|*..*) fail "$name: a fetched file must be a plain file name" ;; esac
  [ "$name" = directory.lst ] && continue
  [ -f "$sources/$name" ] || fail "The setup task fetches '$name', which is not in $sources"
  cp "$sources/$name" "$out/$name"
  chmod 0755 "$out/$name"
done
echo " --- demo installer server in '$out'"
