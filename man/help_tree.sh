#!/bin/bash
# What help2man reads as a tool's --help: the tool's own --help, then the --help of each of its
# subcommands (and theirs), each under a heading of its own, with the tool's plain name where
# the usage line would show the path it was run by.
# Run by the tool's name (a link to this script) with the tool in $LUMO_HELP_TOOL:
#   LUMO_HELP_TOOL=build/src/tools/lumoctl man/bin/lumoctl --help
set -euo pipefail
name=$(basename "$0") path=$LUMO_HELP_TOOL
if [ "${1:-}" = --version ]; then
  exec "$path" --version
fi
subcommands() {
  "$path" "$@" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }'
}
# A subcommand's description and usage lines are indented under its heading; its option lists
# follow as they are.
show() {
  if [ $# -eq 0 ]; then
    "$path" --help | sed "s|^Usage: [^ ]*|Usage: $name|"
  else
    printf '\n%s:\n' "$name $*"
    "$path" "$@" --help | sed "s|^Usage: [^ ]*|Usage: $name|" |
      awk '/^[A-Z][a-z]*:$/ { body = 1 } /^Usage:/ && !body { print "" } { print (body || $0 == "" ? "" : "  ") $0 }'
  fi
  local sub
  for sub in $(subcommands "$@"); do
    show "$@" "$sub"
  done
}
show
