#!/bin/sh
# Checks of the daemon's executable as built, run by CTest:
#   binary_test.sh hardened FILE            every hardening feature present
#                                           (control-flow protection aside:
#                                           Debian's compiler adds none)
#   binary_test.sh only-libc FILE READELF   no shared library needed but libc
#   binary_test.sh no-unwinder FILE NM      nothing of the exception machinery
#                                           linked or imported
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
  only-libc)
    # The dynamic loader is the C library's own; some processors take the
    # stack protector's guard from it and so name it as needed.
    loader=$("$3" -l "$2" | sed -n 's/.*program interpreter: \(.*\)\]/\1/p')
    needed=$("$3" -d "$2" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -vx "${loader##*/}" || true)
    echo "shared libraries needed besides the loader ${loader##*/}: $needed"
    [ "$needed" = "libc.so.6" ]
    ;;
  no-unwinder)
    found=$("$3" "$2" | grep -E '_Unwind_|__gxx_personality|__cxa_(throw|begin_catch|end_catch|rethrow|allocate_exception)' || true)
    if [ -n "$found" ]; then
      echo "the daemon links or imports the exception machinery:"
      echo "$found"
      exit 1
    fi
    echo "no unwinder, personality routine or throw in the daemon"
    ;;
  *) echo "binary_test.sh: unknown check $1" >&2; exit 2 ;;
esac
