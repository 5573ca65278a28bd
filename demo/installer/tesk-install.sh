#!/bin/sh
# tesk-install.sh: the installer of the demo server, fetched by the wizard as
# its "unpack_script" and started in the temporary directory that holds the
# downloaded package chunks:
#
#   ./tesk-install.sh sm_parameters.sh
#
# The parameter file is a shell file of single-quoted assignments written by
# the wizard, so it is read with "." (after a dry run in a subshell, so that
# a broken file ends here with a message instead of killing the shell).
#
# What it does, in this order, each step only when every earlier one worked:
#   1. checks everything it is about to do: each folder to remove lies below
#      the destination, reached through no symbolic link; each package's
#      chunks are here and together make one readable gzip tar whose members
#      all lie in its component's folder;
#   2. removes the confirmed folders (dirDelList);
#   3. unpacks each package below the destination: into a stage there
#      first, then moved into its folder in one step;
#   4. writes the release folder (teskDir) into the C-shell environment
#      script bin/tesk.setup-csh there, which cannot find it by itself;
#   5. copies "install.log" to logPath.
# Checking first means a missing or corrupt chunk, or a bad path, leaves the
# destination untouched. Progress goes to "install.log" in the working
# directory, which the wizard shows line by line; failures go to standard
# error as well, and the exit status is 0 only when everything worked.
#
# Only POSIX sh, cat, mkdir, rm, cp, mv, tar and gzip are used (sleep for the
# pause between components), so it runs on any base system, also as root
# through pkexec or sudo.

LC_ALL=C
export LC_ALL

log=install.log
# Seconds between components, so that a user sees the log move.
pause=0.5

note() {
  printf '%s\n' "$*" >> "$log"
  if [ "${stdOut:-no}" = yes ]; then
    printf '%s\n' "$*"
  fi
}

# The log ends with the failure, never with a success line, and goes to the
# destination as well when that can be written.
fail() {
  printf ' *** %s\n' "$*" >&2
  note "Installation failed: $*"
  if [ -n "${logPath:-}" ] && [ -d "$dest" ]; then
    cp -- "$log" "$logPath" 2>/dev/null
  fi
  exit 1
}

# The text with every "~" and "^" replaced by a blank, as the wizard writes
# paths and names into the package records.
blank_seps() {
  _s=$1
  _r=
  while :; do
    case $_s in
      *[~^]*)
        _h=${_s%%[~^]*}
        _r=$_r$_h' '
        _s=${_s#"$_h"?}
        ;;
      *) break ;;
    esac
  done
  printf '%s' "$_r$_s"
}

# $1 with every $2 (one character) replaced by $3.
replace_all() {
  _s=$1
  _r=
  while :; do
    case $_s in
      *"$2"*)
        _h=${_s%%"$2"*}
        _r=$_r$_h$3
        _s=${_s#"$_h$2"}
        ;;
      *) break ;;
    esac
  done
  printf '%s' "$_r$_s"
}

# The C-shell script $1 with its line "set tesk_release = ..." naming the
# folder $2, in single quotes as csh and tcsh read them: a quote ends them,
# and a "!" is a history event even between them. Written beside the
# script and renamed over it, keeping its mode.
write_csh_release() {
  _q=$(replace_all "$2" "'" "'\\''")
  _q=$(replace_all "$_q" '!' '\!')
  rm -f -- "$1.new"
  cp -p -- "$1" "$1.new" || return 1
  while IFS= read -r _l || [ -n "$_l" ]; do
    case $_l in
      'set tesk_release = '*) printf '%s\n' "set tesk_release = '$_q'" ;;
      *) printf '%s\n' "$_l" ;;
    esac
  done < "$1" > "$1.new" || { rm -f -- "$1.new"; return 1; }
  mv -f -- "$1.new" "$1" || { rm -f -- "$1.new"; return 1; }
}

# Whether $1 is a clean path strictly below the destination whose folders
# on the way (not the last name itself) are no symbolic links: removing it
# then can touch nothing outside.
removable() {
  case $1 in
    "$destSlash"?*) ;;
    *) return 1 ;;
  esac
  _rest=${1#"$destSlash"}
  case /$_rest/ in
    */./*|*/../*|*//*) return 1 ;;
  esac
  _p=$dest
  while :; do
    case $_rest in
      */*) ;;
      *) break ;;
    esac
    _p=$_p/${_rest%%/*}
    _rest=${_rest#*/}
    if [ -h "$_p" ]; then
      return 1
    fi
  done
  return 0
}

# The chunks of the current record, joined in order, on standard output.
cat_chunks() {
  while IFS= read -r _c <&4; do
    [ -n "$_c" ] || continue
    cat -- "./$_c" || return 1
  done 4<<EOF
$chunks
EOF
}

# Calls "$1" once per package record with name, folder (the record's path
# line), chunks (one per line) and ref set.
each_record() {
  _state=start
  while IFS= read -r _line <&3; do
    case $_state in
      start|sep)
        if [ -z "$_line" ]; then
          continue
        fi
        name=$_line
        chunks=
        _state=path
        ;;
      path)
        case $_line in
          ^*^) folder=${_line#^}; folder=${folder%^} ;;
          *) fail "Package list: no folder line for component '$name'" ;;
        esac
        _state=chunks
        ;;
      chunks)
        case $_line in
          ^*)
            ref=${_line#^}
            "$1"
            _state=end
            ;;
          '') ;;
          *) chunks=$chunks$_line'
' ;;
        esac
        ;;
      end)
        case $_line in
          '~') _state=sep ;;
          '') ;;
          *) fail "Package list: unexpected line '$_line' after component '$name'" ;;
        esac
        ;;
    esac
  done 3<<EOF
${packages:-}
EOF
  case $_state in
    start|end) ;;
    *) fail "Package list: the record of component '$name' is incomplete" ;;
  esac
}

# Sets dir (the component's folder below the destination) and sub (that
# folder relative to the destination, empty for the destination itself)
# from the record's path line, in which the wizard has blanked every "~"
# and "^", also those of the destination's own name.
component_folder() {
  _blank=$(blank_seps "$dest")
  if [ "$folder" = "$_blank" ] || [ "$folder" = "$_blank/" ]; then
    sub=
  else
    case $folder in
      "$_blank"/?*) sub=${folder#"$_blank"/} ;;
      *) fail "The folder of component '$name' ($folder) is not below the destination $dest" ;;
    esac
    sub=${sub%/}
    case /$sub/ in
      */./*|*/../*|*//*) fail "The folder of component '$name' ($folder) is not a clean path" ;;
    esac
  fi
  if [ -z "$sub" ]; then
    dir=$dest
  else
    dir=$destSlash$sub
  fi
}

# Step 1 for one record.
check_record() {
  component_folder
  [ -n "$chunks" ] || return 0
  while IFS= read -r _c <&4; do
    [ -n "$_c" ] || continue
    case $_c in
      */*) fail "Chunk name '$_c' of component '$name' is not a plain file name" ;;
    esac
    if [ ! -f "./$_c" ]; then
      fail "Chunk '$_c' of component '$name' is missing from $PWD"
    fi
  done 4<<EOF
$chunks
EOF
  if ! _members=$(cat_chunks | tar -tzf -); then
    fail "The chunks of component '$name' do not make a readable gzip tar"
  fi
  while IFS= read -r _m <&4; do
    [ -n "$_m" ] || continue
    case /$_m/ in
      */../*) fail "Package of component '$name' holds '$_m', outside its folder" ;;
    esac
    case $_m in
      /*) fail "Package of component '$name' holds the absolute path '$_m'" ;;
    esac
    if [ -n "$sub" ]; then
      # Folders on the way to the component's own come along as entries.
      case $_m in
        "$sub"|"$sub"/*) ;;
        */)
          case $sub/ in
            "$_m"*) ;;
            *) fail "Package of component '$name' holds '$_m', outside its folder $sub" ;;
          esac
          ;;
        *) fail "Package of component '$name' holds '$_m', outside its folder $sub" ;;
      esac
    fi
  done 4<<EOF
$_members
EOF
}

installed=0
# Step 3 for one record.
install_record() {
  component_folder
  if [ "$installed" -gt 0 ]; then
    sleep "$pause" 2>/dev/null || sleep 1
  fi
  installed=$((installed + 1))
  if [ -z "$chunks" ]; then
    note "Component '$name': nothing to unpack (it comes with another package)"
    return 0
  fi
  note "Installing component '$name' into $dir"
  # Member paths are relative to the destination and were checked to lie in
  # the component's folder.
  if [ -z "$sub" ] || [ -e "$dir" ] || [ -h "$dir" ]; then
    # Into what stands there already.
    if ! cat_chunks | tar -xzf - -C "$dest"; then
      fail "Unpacking component '$name' into $dir failed"
    fi
  else
    # Unpacked beside its place and then moved there in one step: a run
    # stopped half-way (the wizard ends the whole installer) leaves no
    # folder that looks like an installed component, only the stage, which
    # the next run clears.
    rm -rf -- "$stage"
    if ! mkdir -- "$stage" || ! cat_chunks | tar -xzf - -C "$stage"; then
      rm -rf -- "$stage"
      fail "Unpacking component '$name' into $dir failed"
    fi
    if ! mkdir -p -- "${dir%/*}" || ! mv -- "$stage/$sub" "$dir"; then
      rm -rf -- "$stage"
      fail "Cannot move component '$name' into $dir"
    fi
    rm -rf -- "$stage"
  fi
  if [ "${verbose:-no}" = yes ]; then
    while IFS= read -r _c <&4; do
      [ -n "$_c" ] || continue
      note "  from $_c"
    done 4<<EOF
$chunks
EOF
    cat_chunks | tar -tzf - | while IFS= read -r _m; do
      note "  $destSlash$_m"
    done
  fi
  note "Component '$name' (ref $ref) installed"
}

if [ $# -ne 1 ]; then
  echo "usage: tesk-install.sh <parameter file>" >&2
  exit 2
fi
[ -f "$log" ] || : > "$log"
# "." looks a bare name up in PATH, not here.
case $1 in
  */*) params=$1 ;;
  *) params=./$1 ;;
esac
dest=
unset smVersion sep1 sep2 stdOut teskDir logPath expert verbose startMsg \
  dirDelTmp dirDelList packages
if [ ! -r "$params" ]; then
  fail "Cannot read the parameter file $params"
fi
if ! (. "$params") >/dev/null 2>&1; then
  fail "The parameter file $params is not a valid shell file"
fi
. "$params"

# The wizard waits for this before it takes the privileged run as started.
if [ -n "${startMsg:-}" ]; then
  printf '%s' "$startMsg" >&2
fi

note "TESK installer started (setup ${smVersion:-of unknown version})"
# The destination is the folder of logPath, which the wizard always names
# there.
case ${logPath:-} in
  /*/install.log) dest=${logPath%/install.log} ;;
  /install.log) dest= ;;
  *) fail "logPath '${logPath:-}' does not name install.log in a destination folder" ;;
esac
destSlash=$dest/
# Where a package is unpacked before it goes into place.
stage=$destSlash.tesk-unpack
note "Destination: ${dest:-/}"
[ -z "${teskDir:-}" ] || note "Release folder: $teskDir"

# Step 1.
while IFS= read -r path <&3; do
  [ -n "$path" ] || continue
  if ! removable "$path"; then
    fail "Refusing to remove '$path': not a clean path below the destination ${dest:-/}"
  fi
done 3<<EOF
${dirDelList:-}
EOF
each_record check_record
if ! mkdir -p -- "${dest:-/}"; then
  fail "Cannot create the destination folder ${dest:-/}"
fi
if [ ! -w "${dest:-/}" ]; then
  fail "No write permission for the destination folder ${dest:-/}"
fi

# Step 2.
while IFS= read -r path <&3; do
  [ -n "$path" ] || continue
  if [ ! -e "$path" ] && [ ! -h "$path" ]; then
    note "Not there, nothing to remove: $path"
    continue
  fi
  note "Removing $path"
  rm -rf -- "$path"
  if [ -e "$path" ] || [ -h "$path" ]; then
    fail "Could not remove $path"
  fi
done 3<<EOF
${dirDelList:-}
EOF

# Step 3.
each_record install_record

# Step 4: the start-up line the wizard adds sources the script by its path,
# which csh and tcsh do not tell the script.
csh_script=${teskDir:-}/bin/tesk.setup-csh
if [ -n "${teskDir:-}" ] && [ -f "$csh_script" ] && [ ! -h "$csh_script" ] && removable "$csh_script"; then
  if ! write_csh_release "$csh_script" "$teskDir"; then
    fail "Cannot write the release folder into $csh_script"
  fi
fi

# Step 5: the copy gets the final line first, so that neither log claims
# success unless the copy was made.
done_line="Installation finished successfully."
if ! { cat -- "$log" && printf '%s\n' "$done_line"; } > "$logPath"; then
  fail "Cannot write the log $logPath"
fi
note "$done_line"
exit 0
