#!/bin/sh
# scripts/fetch-platform-sources against repositories of this test's own,
# served over file:// and over plain HTTP on loopback (busybox httpd, the
# dumb protocol, which cannot fetch a single commit): a tarball is made from
# the listed commit (not the branch's head), a subset of paths when listed,
# kept only with the listed SHA-256, and one already there is kept.
#   fetch_sources_test.sh HELPER
set -eu
helper=$1
for tool in git busybox sha256sum; do
  command -v "$tool" >/dev/null || { echo "needs $tool"; exit 77; }
done
work=$(mktemp -d)
httpd=
cleanup() {
  [ -z "$httpd" ] || kill "$httpd" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
git_as_test() { git -c user.name=test -c user.email=test@example.org -c init.defaultBranch=main "$@"; }

# Two commits: the list names the first.
git_as_test init -q "$work/upstream"
mkdir -p "$work/upstream/sub"
echo one >"$work/upstream/a"
echo two >"$work/upstream/sub/b"
echo three >"$work/upstream/sub/c"
git_as_test -C "$work/upstream" add -A
git_as_test -C "$work/upstream" commit -qm first
first=$(git -C "$work/upstream" rev-parse HEAD)
echo changed >"$work/upstream/a"
git_as_test -C "$work/upstream" commit -qam second
short=$(echo "$first" | cut -c1-7)
mkdir "$work/served"
git clone -q --bare "$work/upstream" "$work/served/lib.git"
git -C "$work/served/lib.git" update-server-info

git -C "$work/upstream" archive --format=tar.gz --prefix="lib-$short/" -o "$work/whole.tar.gz" "$first"
git -C "$work/upstream" archive --format=tar.gz --prefix="part-$short/" -o "$work/part.tar.gz" "$first" a sub/b
whole_sha=$(sha256sum <"$work/whole.tar.gz" | cut -d' ' -f1)
part_sha=$(sha256sum <"$work/part.tar.gz" | cut -d' ' -f1)

port=
for try in 1 2 3 4 5 6 7 8; do
  candidate=$((20000 + $(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % 40000))
  busybox httpd -f -p "127.0.0.1:$candidate" -h "$work/served" &
  httpd=$!
  sleep 0.2
  if kill -0 "$httpd" 2>/dev/null; then
    port=$candidate
    break
  fi
  httpd=
  echo "port $candidate taken (try $try)"
done
[ -n "$port" ] || fail "no loopback port for the HTTP server"

cat >"$work/list" <<LIST
# tarball sha256 repository commit paths
lib-$short.tar.gz $whole_sha file://$work/served/lib.git $first
part-$short.tar.gz $part_sha http://127.0.0.1:$port/lib.git $first a sub/b
LIST
"$helper" "$work/out" "$work/list" >"$work/log" 2>&1 || fail "the helper failed: $(cat "$work/log")"
cmp "$work/out/lib-$short.tar.gz" "$work/whole.tar.gz" || fail "file:// tarball differs"
cmp "$work/out/part-$short.tar.gz" "$work/part.tar.gz" || fail "HTTP tarball differs"
[ "$(tar -xzOf "$work/out/lib-$short.tar.gz" "lib-$short/a")" = one ] || fail "not the listed commit"
[ "$(tar -tzf "$work/out/part-$short.tar.gz" | grep -c -v '/$')" = 2 ] || fail "more than the listed paths"

# Kept when right, made again when not.
echo corrupt >"$work/out/part-$short.tar.gz"
"$helper" "$work/out" "$work/list" >"$work/log" 2>&1 || fail "the second run failed: $(cat "$work/log")"
grep -qx "have lib-$short.tar.gz" "$work/log" || fail "a good tarball fetched again: $(cat "$work/log")"
cmp "$work/out/part-$short.tar.gz" "$work/part.tar.gz" || fail "a corrupt tarball not replaced"

# A wrong checksum or an unknown commit: refused, nothing kept.
zero=0000000000000000000000000000000000000000000000000000000000000000
cat >"$work/bad" <<LIST
wrong-$short.tar.gz $zero file://$work/served/lib.git $first
gone-1234567.tar.gz $whole_sha file://$work/served/lib.git 1234567890123456789012345678901234567890
LIST
if "$helper" "$work/out" "$work/bad" >"$work/log" 2>&1; then fail "a wrong checksum accepted"; fi
grep -q "wrong-$short.tar.gz made from $first has SHA-256 [0-9a-f]*, not $zero: not kept" "$work/log" ||
  fail "no word of the wrong checksum: $(cat "$work/log")"
grep -q "has no commit 1234567890123456789012345678901234567890" "$work/log" ||
  fail "no word of the missing commit: $(cat "$work/log")"
if [ -e "$work/out/wrong-$short.tar.gz" ] || [ -e "$work/out/gone-1234567.tar.gz" ]; then fail "a refused tarball kept"; fi
echo "fetched by commit over file:// and HTTP, checked, kept and refused as listed"
