#!/bin/sh
# Checks of the daemon's (and dorvixctl's) executable as built, run by CTest:
#   binary_test.sh hardened FILE READELF    every hardening feature present
#                                           (control-flow protection aside:
#                                           Debian's compiler adds none)
#   binary_test.sh only-libc FILE READELF   no shared library needed but libc
#   binary_test.sh no-unwinder FILE NM      nothing of the exception machinery
#                                           linked or imported
# Either C library: glibc's, or musl's (a dynamic executable whose loader is
# ld-musl-*, or a static one that needs no loader at all).
# Exits 77 (a skip) when hardening-check is not installed.
set -eu
# The loader and the libraries needed, for the checks that read them with
# READELF.
case $1 in
  hardened | only-libc)
    loader=$("$3" -lW "$2" | sed -n 's/.*program interpreter: \(.*\)\]/\1/p')
    needed=$("$3" -dW "$2" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    ;;
esac
case $1 in
  hardened)
    if ! command -v hardening-check >/dev/null; then
      echo "SKIP: hardening-check (devscripts) is not installed"
      exit 77
    fi
    case ${loader##*/}:$needed in
      ld-musl-*:*)
        # musl has no fortified variants of its functions (glibc's __*_chk)
        # for _FORTIFY_SOURCE to call, so none can be found.
        echo "musl: fortified functions not checked (musl has none)"
        hardening-check --nocfprotection --nofortify "$2"
        ;;
      :)
        # Static (on musl): hardening-check takes a position-independent
        # executable without an interpreter for a library, and looks for the
        # stack protector among dynamic symbols, which it has none of; both
        # are read from the file here instead.
        echo "static: fortified functions not checked (musl has none)"
        hardening-check --nocfprotection --nofortify --nopie --nostackprotector "$2"
        "$3" -dW "$2" | grep -q 'FLAGS_1.*PIE' || { echo "not a position-independent executable"; exit 1; }
        echo " Position Independent Executable: yes (static)"
        "$3" -sW "$2" | grep -q ' __stack_chk_fail$' || { echo "no stack protector"; exit 1; }
        echo " Stack protected: yes (__stack_chk_fail linked in)"
        ;;
      *) hardening-check --nocfprotection "$2" ;;
    esac
    ;;
  only-libc)
    # The dynamic loader is the C library's own; some processors take the
    # stack protector's guard from it and so name it as needed.
    needed=$(echo "$needed" | grep -vx "${loader##*/}" || true)
    case ${loader##*/} in
      "")
        # A static executable: no loader, and so nothing it could load.
        echo "static: no program interpreter; shared libraries needed: ${needed:-none}"
        [ -z "$needed" ]
        ;;
      ld-musl-*)
        echo "shared libraries needed besides the loader ${loader##*/}: $needed"
        [ "$needed" = "libc.so" ]
        ;;
      *)
        echo "shared libraries needed besides the loader ${loader##*/}: $needed"
        [ "$needed" = "libc.so.6" ]
        ;;
    esac
    ;;
  no-unwinder)
    found=$("$3" "$2" | grep -E '_Unwind_|__gxx_personality|__cxa_(throw|begin_catch|end_catch|rethrow|allocate_exception)' || true)
    if [ -n "$found" ]; then
      echo "${2##*/} links or imports the exception machinery:"
      echo "$found"
      exit 1
    fi
    echo "no unwinder, personality routine or throw in ${2##*/}"
    ;;
  *) echo "binary_test.sh: unknown check $1" >&2; exit 2 ;;
esac
