#!/bin/sh
# Checks of the daemon's executable as built, run by CTest:
#   binary_test.sh hardened FILE            every hardening feature present
#                                           (control-flow protection aside:
#                                           Debian's compiler adds none)
# Exits 77 (a skip) when hardening-check is not installed.
set -eu
case $1 in
  hardened)
    if ! command -v hardening-check >/dev/null; then
      echo "SKIP: hardening-check (devscripts) is not installed"
      exit 77
    fi
    hardening-check --nocfprotection "$2"
    ;;
  *) echo "binary_test.sh: unknown check $1" >&2; exit 2 ;;
esac
