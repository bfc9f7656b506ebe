#!/bin/bash
# The manual pages list the options the programs take: the set of options in the
# OPTIONS section of vardok-dump(1) is the set `vardok-dump --help` lists, and the set
# in vardok(8) is the set its usage line names. Sets, not order or wording, so an
# option added on both sides needs no change here; one added or removed on one side
# only fails, naming it.
# Usage: man_options_test.sh <vardok> <vardok-dump> <vardok.8> <vardok-dump.1>
set -euo pipefail
vardok="$1" dump="$2" servicePage="$3" dumpPage="$4"
failed=0

# The options named on the line after each .TP of the OPTIONS section: \-x and
# \-\-long-name, without the roff escapes, one per line, sorted.
manOptions() {  # page
  awk '/^\.SH /{ inOptions = ($2 == "OPTIONS") } inOptions && tagged { print } { tagged = inOptions && /^\.TP/ }' "$1" \
    | grep -oE '\\-(\\-)?[A-Za-z0-9](\\-|[A-Za-z0-9])*' | sed 's/\\//g' | sort -u
}

compare() {  # what, program's options, page's options
  local onlyProgram onlyPage
  onlyProgram="$(comm -23 <(echo "$2") <(echo "$3"))"
  onlyPage="$(comm -13 <(echo "$2") <(echo "$3"))"
  if [[ -n "$onlyProgram" ]]; then
    echo "FAIL: $1: the program takes options its manual page does not list:" $onlyProgram >&2
    failed=1
  fi
  if [[ -n "$onlyPage" ]]; then
    echo "FAIL: $1: the manual page lists options the program does not take:" $onlyPage >&2
    failed=1
  fi
  [[ -n "$2" ]] || { echo "FAIL: $1: no options found in the program's text" >&2; failed=1; }
  [[ -n "$3" ]] || { echo "FAIL: $1: no options found in the manual page" >&2; failed=1; }
}

# --help lists each option at the start of a line indented by two spaces:
# "  -g, --grep TEXT   ...", "  --index [DIR|FILE...]".
help="$("$dump" --help)"
dumpOptions="$(grep -E '^  -' <<<"$help" | grep -oE '^  (-[A-Za-z0-9], )?--?[A-Za-z0-9][A-Za-z0-9-]*' \
  | grep -oE -- '--?[A-Za-z0-9][A-Za-z0-9-]*' | sort -u)"
compare vardok-dump "$dumpOptions" "$(manOptions "$dumpPage")"

# The service has no --help: any other argument prints its usage line, "usage: vardok
# [--version]", on standard error with status 2.
status=0
usage="$("$vardok" --no-such-option 2>&1 >/dev/null)" || status=$?
[[ "$status" == 2 ]] || { echo "FAIL: vardok with an unknown option exited $status" >&2; failed=1; }
serviceOptions="$(grep -oE '\[--?[A-Za-z0-9][A-Za-z0-9-]*' <<<"$usage" | tr -d '[' | sort -u)"
compare vardok "$serviceOptions" "$(manOptions "$servicePage")"

((failed == 0)) || exit 1
echo "vardok-dump: $(wc -l <<<"$dumpOptions") options; vardok: $(wc -l <<<"$serviceOptions")"
