#!/bin/sh
# A throw-away account for the tests of the installer's start through sudo:
#   test-sudo-account.sh add ACCOUNT PASSWORD COMMAND...
#       makes ACCOUNT (no home, no login) with PASSWORD and lets it run
#       exactly COMMAND with its arguments as root through sudo;
#   test-sudo-account.sh remove ACCOUNT
#       removes the rule and the account.
# Needs root. The sudoers rule is checked with visudo before it is put in
# place, so a broken rule can never lock sudo.
set -eu

usage() {
    echo "usage: $0 add ACCOUNT PASSWORD COMMAND... | remove ACCOUNT" >&2
    exit 2
}

[ $# -ge 2 ] || usage
action=$1
account=$2
case "$account" in
    *[!a-z0-9_-]*|"") echo "bad account name: $account" >&2; exit 2 ;;
esac
rule=/etc/sudoers.d/$account

remove() {
    rm -f "$rule"
    if id "$account" >/dev/null 2>&1; then
        userdel "$account"
    fi
}

case "$action" in
add)
    [ $# -ge 4 ] || usage
    password=$3
    shift 3
    remove
    useradd --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$account"
    printf '%s:%s\n' "$account" "$password" | chpasswd
    # sudoers needs blanks and a few characters in a command escaped.
    command=$(printf '%s ' "$@" | sed -e 's/[\\,:=]/\\&/g' -e 's/ $//')
    tmp=$(mktemp)
    trap 'rm -f "$tmp"' EXIT
    {
        printf 'Defaults:%s lecture=never, passwd_tries=3\n' "$account"
        printf '%s ALL=(root) %s\n' "$account" "$command"
    } > "$tmp"
    visudo -cqf "$tmp"
    install -m 0440 -o root -g root "$tmp" "$rule"
    ;;
remove)
    remove
    ;;
*)
    usage
    ;;
esac
