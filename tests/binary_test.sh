#!/bin/sh
# Checks of the daemon's (and dorvixctl's) executable as built, run by CTest:
#   binary_test.sh hardened FILE READELF    every hardening feature present
#                                           (control-flow protection aside:
#                                           Debian's compiler adds none)
#   binary_test.sh only-libc FILE READELF   no shared library needed but libc
#   binary_test.sh no-shared-cxx-runtime FILE READELF
#                                           the shared C++ runtime
#                                           (libstdc++, libgcc_s) not needed
#   binary_test.sh no-unwinder FILE NM      nothing of the exception machinery
#                                           linked or imported
#   binary_test.sh musl-built TREE PREFIX READELF
#                                           every program and shared object of
#                                           the musl build TREE is made of its
#                                           own objects and of what
#                                           scripts/build-musl-sysroot built
#                                           against musl (the sysroot
#                                           around PREFIX), as the link maps
#                                           beside them say; none takes a
#                                           symbol at run time that musl's
#                                           libc.so does not define
#   binary_test.sh size FILE STRIP CEILING  FILE, stripped, is at most
#                                           CEILING bytes
#   binary_test.sh platform-seam CMAKE TREE STUB PROGRAM HEADER NM
#                                           the daemon's (or dorvixctl's)
#                                           code links against the stub STUB
#                                           of the platform's store library,
#                                           which defines exactly HEADER's
#                                           functions, and the PROGRAM it
#                                           makes runs (dorvixctl: show, on
#                                           the stub's failing gets)
# Either C library: glibc's, or musl's (a dynamic executable whose loader is
# ld-musl-*, or a static one that needs no loader at all).
# Exits 77 (a skip) when hardening-check is not installed.
set -eu
# The loader and the libraries needed, for the checks that read them with
# READELF.
case $1 in
  hardened | only-libc | no-shared-cxx-runtime)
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
  no-shared-cxx-runtime)
    echo "shared libraries needed: $(echo "$needed" | tr '\n' ' ')"
    ! echo "$needed" | grep -qE '^(libstdc\+\+|libgcc_s)\.so'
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
  musl-built)
    tree=$2 prefix=$3 readelf=$4
    sysroot=${prefix%/*}
    if [ ! -e "$tree/mrvnddns.map" ] || [ ! -e "$tree/dorvixctl.map" ]; then
      echo "no link map of the daemon or dorvixctl in $tree"
      exit 1
    fi
    # What libc.so defines, for the symbols a dynamic object takes.
    defined=$("$readelf" --dyn-syms -W "$prefix/lib/libc.so" | awk '$7 != "UND" && $8 != "" { sub(/@.*/, "", $8); print $8 }')
    maps=0 status=0
    while IFS= read -r map; do
      maps=$((maps + 1))
      output=${map%.map}
      # Every input file: a relative path is the tree's own, and the
      # link-time optimiser writes its partitions and their debugging
      # information to the temporary directory.
      foreign=$(sed -n 's/^LOAD //p' "$map" | while read -r input; do
        case $input in
          /*.ltrans.o | /*.debug.temp.o | "$tree"/* | "$sysroot"/*) ;;
          /*) echo "$input" ;;
        esac
      done)
      if [ -n "$foreign" ]; then
        echo "${output#"$tree"/} links what scripts/build-musl-sysroot did not build:"
        echo "$foreign" | sort -u
        status=1
      fi
      [ -e "$output" ] || continue
      # The weak references of the start files and of libstdc++ to what no
      # C library has and nothing here links are left unresolved: the
      # transactional memory runtime and its clones of the allocation
      # functions, the unwinder's frame registry when no unwinder is
      # linked, and the handler of a pure virtual call.
      missing=$("$readelf" --dyn-syms -W "$output" 2>/dev/null |
        awk '$7 == "UND" && $8 != "" { sub(/@.*/, "", $8); print $5, $8 }' |
        grep -vE '^WEAK (_ITM_|_ZGTt|__register_frame_info$|__deregister_frame_info$|__cxa_pure_virtual$)' |
        sed 's/^[A-Z]* //' | grep -vxF "$defined" || true)
      if [ -n "$missing" ]; then
        echo "${output#"$tree"/} takes symbols that musl's libc.so does not define:"
        echo "$missing"
        status=1
      fi
    done <<MAPS
$(find "$tree" -name '*.map' ! -path '*/CMakeFiles/*')
MAPS
    [ "$maps" -ge 3 ] || { echo "only $maps link maps in $tree"; exit 1; }
    [ $status -eq 0 ] && echo "$maps programs and shared objects: every input built against musl, every symbol musl's"
    exit $status
    ;;
  size)
    stripped=$2.size-check
    "$3" -o "$stripped" "$2"
    size=$(wc -c <"$stripped")
    rm -f "$stripped"
    echo "${2##*/} stripped: $size bytes, at most $4"
    [ "$size" -le "$4" ]
    ;;
  platform-seam)
    cmake=$2 tree=$3 stub=$4 program=$5 header=$6 nm=$7
    wanted=$(grep -o '^[a-z ]*[ *]Dorvix[A-Za-z_]*(' "$header" | sed 's/.*[ *]\(Dorvix[A-Za-z_]*\)(/\1/' | sort)
    defined=$("$nm" -C --defined-only -g "$stub" | awk 'NF >= 3 { sub(/\(.*/, "", $3); print $3 }' | sort)
    [ -n "$wanted" ] || { echo "no function found in $header"; exit 1; }
    if [ "$wanted" != "$defined" ]; then
      echo "the stub does not define exactly the functions of $header:"
      printf '%s\n' "$wanted" >"$program.wanted"
      printf '%s\n' "$defined" | diff "$program.wanted" - || true
      exit 1
    fi
    # The link is the check: a symbol of the stand-in the program needs
    # beyond the interface is an undefined reference here.
    if ! "$cmake" --build "$tree" --target "${program##*/}"; then
      echo "${program##*/} needs more of the store than $header"
      exit 1
    fi
    status=0
    case ${program##*/} in
      dorvixctl-*)
        # Every get of the stub fails, and is said to fail.
        DORVIX_STORE=$program.store "$program" show >"$program.out" 2>&1 || status=$?
        ran='^login = (unreadable)$'
        ;;
      *)
        "$program" -H >"$program.out" 2>&1 || status=$?
        ran='^usage: '
        ;;
    esac
    if [ "$status" -ne 1 ] || ! grep -q "$ran" "$program.out"; then
      echo "the linked ${program##*/} did not run:"
      cat "$program.out"
      exit 1
    fi
    echo "${program##*/} links against $(echo "$wanted" | wc -l) functions of $header alone, and runs"
    ;;
  *) echo "binary_test.sh: unknown check $1" >&2; exit 2 ;;
esac
