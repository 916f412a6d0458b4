#!/usr/bin/env bash
# The README's commands, as a new user types them, on a minimal Debian 12
# root (debootstrap --variant=minbase bookworm) holding only the tracked
# files of this clone: a package that tools/setup.sh forgets fails here
# instead of on someone's fresh machine.  Needs root (chroot, mounts).
#
#   .ci/fresh-debian.sh [BUILD_DIR]
#
# The fresh root's `make test` is the test run; this machine only gives the
# tests a fresh root must have: every test BUILD_DIR, a configured tree of
# this clone, defines (default: a scratch configure, removed after), so a
# package that tools/setup.sh forgets cannot drop a test unseen.  No test
# may skip in the fresh root.  Each phase's time is printed.
#
# Cached under SORVIK_CI_CACHE (default ${XDG_CACHE_HOME:-~/.cache}/sorvik-ci):
# a tarball of the fresh root, straight from debootstrap, so later runs skip
# debootstrap; the .deb files apt downloads, and the chroot's ccache.  Each
# run starts from the untouched tarball.  Delete the directory to start over.
set -euo pipefail

[ "$(id -u)" -eq 0 ] || { echo "fresh-debian: must run as root (chroot, mounts)" >&2; exit 1; }

# Mounts live in a private mount namespace: if this script is killed before
# its trap runs, the kernel drops them with the namespace, so a leftover
# root never has the host's /dev bound inside it.
if [ -z "${SORVIK_FRESH_NS:-}" ] && command -v unshare >/dev/null; then
  SORVIK_FRESH_NS=1 exec unshare --mount --propagation private -- "$0" "$@"
fi

cd "$(dirname "$0")/.."
build=${1:+$(realpath -m "$1")}
cache=${SORVIK_CI_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/sorvik-ci}
arch=$(dpkg --print-architecture 2>/dev/null || echo amd64)
tarball=$cache/bookworm-minbase-$arch.tar
root=$cache/root
# Wall-clock budgets (seconds): the first run downloads some 280 MB of
# packages and builds without ccache hits, which on a busy machine takes
# more than 20 minutes.
install_budget=${SORVIK_FRESH_INSTALL_BUDGET:-2400}
boot_budget=60
# The suite takes some 550 s on an idle machine; a busy one needs three times that.
test_budget=${SORVIK_FRESH_TEST_BUDGET:-1800}

phase_t0=$SECONDS
phase() {
  echo "fresh-debian: $1 ($((SECONDS - phase_t0)) s)"
  phase_t0=$SECONDS
}

mkdir -p "$cache/apt-archives" "$cache/ccache"
exec 9>"$cache/lock"
flock 9

# Mount points under $root, deepest first, for unmounting.
mounts_under() {
  awk -v r="$1" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/self/mounts | sort -r
}
unmount_root() {
  local m
  for m in $(mounts_under "$root"); do
    umount -l "$m" || true
  done
}
remove_root() {
  unmount_root
  if [ -n "$(mounts_under "$root")" ]; then
    echo "fresh-debian: $root still has mounts, not removed" >&2
    return 1
  fi
  rm -rf --one-file-system "$root"
}
scratch=
trap 'remove_root; [ -z "$scratch" ] || rm -rf "$scratch"' EXIT

# The tests this clone defines (its configure, without a build: the test
# programs' own cases come from the same sources in both trees).
if [ -z "$build" ]; then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/sorvik-ci-host.XXXXXX")
  build=$scratch
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$cache/host-configure.log" 2>&1 || {
    tail -20 "$cache/host-configure.log" >&2; echo "fresh-debian: this clone does not configure" >&2; exit 1; }
fi
test_names() { sed -n 's/^ *Test *#[0-9]*: //p' | sort; }
# The tests of ctest's LastTest.log whose output says they are checked on
# the target only.
target_only_tests() {
  awk '/^[0-9]+\/[0-9]+ Testing: / { name = substr($0, index($0, "Testing: ") + 9); out = 0; only = 0; next }
       /^Output:$/ { out = 1; next }
       /^<end of output>$/ { if (only) print name; out = 0; next }
       out && index($0, "checked on the target only") { only = 1 }' "$1" 2>/dev/null || true
}
# (A test program not built yet stands in its cases' place as NAME_NOT_BUILT.)
want=$(ctest --test-dir "$build" -N | test_names | grep -v '_NOT_BUILT$' || true)
[ -n "$want" ] || { echo "fresh-debian: $build defines no tests" >&2; exit 1; }
phase "this clone defines $(echo "$want" | wc -l) tests"

# The Debian mirror the host's apt already uses.
. tools/apt-mirror.sh

if [ ! -f "$tarball" ]; then
  if ! command -v debootstrap >/dev/null; then
    echo "fresh-debian: installing debootstrap"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends debootstrap debian-archive-keyring
  fi
  m=$(apt_mirror bookworm) || { echo "fresh-debian: no mirror for debootstrap" >&2; exit 1; }
  remove_root
  echo "fresh-debian: debootstrap --variant=minbase bookworm from $m"
  debootstrap --variant=minbase bookworm "$root" "$m" >"$cache/debootstrap.log" 2>&1 || {
    tail -30 "$cache/debootstrap.log" >&2; exit 1; }
  tar -C "$root" -cf "$tarball.tmp" .
  mv "$tarball.tmp" "$tarball"
  phase "fresh root made and cached in $tarball"
fi

remove_root
mkdir -p "$root"
tar -C "$root" -xf "$tarball"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/root/sorvik" "$root/root/.cache/ccache"
git ls-files -z | tar --null -T - -cf - | tar -C "$root/root/sorvik" -xf -
phase "fresh root unpacked, $(git ls-files | wc -l) tracked files copied"

# The root a mount of its own, as a machine's is: namespaces made inside
# (ip netns exec, unshare -m) change the propagation of "/".
mount --bind "$root" "$root"
mount --make-private "$root"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount --bind "$cache/apt-archives" "$root/var/cache/apt/archives"
mount --bind "$cache/ccache" "$root/root/.cache/ccache"

# in_root SECONDS COMMAND: COMMAND in the source tree of the fresh root, as
# root, with a clean environment and no input, killed after SECONDS.
in_root() {
  timeout -k 10 "$1" env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      LANG=C.UTF-8 TERM=dumb ${JOBS:+JOBS=$JOBS} \
      ${http_proxy:+http_proxy=$http_proxy} ${https_proxy:+https_proxy=$https_proxy} \
      chroot "$root" /bin/bash -c "cd /root/sorvik && $2" </dev/null 9>&-
}

# The README's commands, word for word (keep them in step with README.md).
in_root 300 'apt-get update && apt-get install -y make'
phase "make installed"
# A failed build's own messages, and the room it had, last: a record that
# keeps only the ends of long output must still show why.
build_failure() {
  tail -40 "$1" >&2
  echo "fresh-debian: the build's errors:" >&2
  grep -E -m 20 'error:|Error [0-9]|No space left|Killed|terminated|undefined reference' "$1" >&2 || true
  df -h "$root" >&2 || true
  free -m >&2 || true
}
log=$cache/boot.log
if ! in_root "$install_budget" "make boot EMUFLAGS='--timeout $boot_budget'" >"$log" 2>&1; then
  build_failure "$log"
  echo "fresh-debian: make boot failed or did not end by itself" >&2
  exit 1
fi
grep -m1 '^setup: installing' "$log" || true
tail -3 "$log"
phase "make boot: set-up, build and a boot that ended with status 0"

# `make test` builds again: it must remake nothing (no disk image either).
if ! in_root 600 'tools/rebuild-check.sh build'; then
  echo "fresh-debian: a second build remade something" >&2
  exit 1
fi
phase "second build checked"

log=$cache/test.log
if ! in_root "$test_budget" 'make test' 2>&1 | tee "$log" | tail -5; then
  grep -A40 'tests failed' "$log" >&2 || tail -40 "$log" >&2
  echo "fresh-debian: make test failed" >&2
  exit 1
fi
phase "make test"
# The run's own record, before `ctest -N` below writes an empty one there.
cp "$root/root/sorvik/build/Testing/Temporary/LastTest.log" "$cache/last-test.log"

# Every test this clone defines, none of them skipped: the test suites
# skip, rather than fail, without the debugger or other tools, and leave
# the fuzzers out without clang.
got=$(in_root 60 'ctest --test-dir build -N' | test_names)
missing=$(comm -23 <(echo "$want") <(echo "$got"))
if [ -n "$missing" ]; then
  echo "fresh-debian: tests of this clone missing on the fresh root (a missing package?):" >&2
  echo "$missing" >&2
  exit 1
fi
# A host test of a record's layout on the board skips here by design
# ("checked on the target only": the in-kernel tests check it).
skipped=$(sed -nE 's/^\s*[0-9]+ - (.*) \(Skipped\)$/\1/p' "$log" | sort)
target_only=$(target_only_tests "$cache/last-test.log" | sort)
bad=$(comm -23 <(echo "$skipped") <(echo "$target_only") | sed '/^$/d')
if [ -n "$bad" ]; then
  echo "fresh-debian: skipped on the fresh root (a missing package?):" >&2
  echo "$bad" >&2
  exit 1
fi
ran=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$log")
echo "fresh-debian: $ran tests ran and passed on a fresh Debian 12 root, $(echo "$skipped" | sed '/^$/d' | wc -l) checked on the target only ($SECONDS s)"
