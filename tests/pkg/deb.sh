#!/usr/bin/env bash
# The Debian package as a user's machine meets it. lintian passes it (scripts/build-deb); it
# holds exactly the programs (stripped, hardened, built for the package's architecture), the unit
# starting the packaged bridge, the gzipped man pages, copyright and changelog. Its Depends names
# packages of its architecture in versions that Debian's, installed here, satisfy. Laid over this
# machine's /usr, its unit passes systemd-analyze verify. Its programs run (under qemu-user) in a
# root holding nothing but the package and its dependencies: every library they load is there,
# the bridge rejects a bad argument with its usage and status 1, the uploader without an image
# exits 1 with its message.
#   deb.sh BUILD_DIR [ARCH]    builds the package for ARCH (default: this machine's) with
#                              scripts/build-deb in BUILD_DIR, then checks it
#   deb.sh PACKAGE.deb         checks a package already built (scripts/release's)
# Runs the checks that need their own /opt or /usr in a user and mount namespace (unshare -rm).
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [[ $1 == *.deb ]]; then
  deb=$1
else
  "$src/scripts/build-deb" --arch "${2:-$(dpkg --print-architecture)}" "$1" | tee "$tmp/build-deb.log" \
    || fail "build-deb failed"
  deb=$(tail -n 1 "$tmp/build-deb.log")
fi
[[ -f $deb ]] || fail "no package $deb"
arch=$(dpkg-deb -f "$deb" Architecture)
case $arch in
  amd64) qemu=qemu-x86_64 machine='x86-64' ;;
  arm64) qemu=qemu-aarch64 machine='ARM aarch64' ;;
  armhf) qemu=qemu-arm machine='ARM, EABI5' ;;
  *) fail "$deb: unexpected architecture '$arch'" ;;
esac
[[ $(basename "$deb") == morvaskelding_*_"$arch".deb ]] || fail "$deb is not named for $arch"

# Path and mode of every file, root-owned.
listing=$(dpkg-deb -c "$deb")
! grep -v ' root/root ' <<<"$listing" || fail "files not owned by root"
files=$(awk '$1 !~ /^d/ { print $1, $6 }' <<<"$listing" | sort)
expected=$(sort <<'FILES'
-rwxr-xr-x ./usr/bin/morvaskelding
-rwxr-xr-x ./usr/bin/quorrelby
-rw-r--r-- ./usr/lib/systemd/system/morvaskelding@.service
-rw-r--r-- ./usr/share/doc/morvaskelding/changelog.gz
-rw-r--r-- ./usr/share/doc/morvaskelding/copyright
-rw-r--r-- ./usr/share/man/man1/morvaskelding.1.gz
-rw-r--r-- ./usr/share/man/man1/quorrelby.1.gz
FILES
)
[[ $files == "$expected" ]] || fail "package contents differ:
$(diff <(echo "$expected") <(echo "$files"))"

pkg=$tmp/pkg
dpkg-deb -x "$deb" "$pkg"
for program in morvaskelding quorrelby; do
  p=$pkg/usr/bin/$program
  # Read whole: grep -q ending a pipe early would fail the writer under pipefail.
  kind=$(file -b "$p") dynamic=$(readelf -dW "$p") headers=$(readelf -lW "$p") symbols=$(readelf --dyn-syms -W "$p")
  [[ $kind == *"$machine"[\ ,]*", stripped" ]] || fail "$program is not a stripped $arch program: $kind"
  grep -q 'FLAGS).*BIND_NOW' <<<"$dynamic" || fail "$program is not linked with -z now"
  grep -q GNU_RELRO <<<"$headers" || fail "$program is not linked with -z relro"
  grep -q ' __stack_chk_fail' <<<"$symbols" || fail "$program is built without stack protection"
  grep -q ' __[a-z]*printf_chk' <<<"$symbols" || fail "$program is built without _FORTIFY_SOURCE"
done
grep -qx 'ExecStart=/usr/bin/morvaskelding %i' "$pkg/usr/lib/systemd/system/morvaskelding@.service" \
  || fail "the unit does not start /usr/bin/morvaskelding"
for page in morvaskelding quorrelby; do
  zcat "$pkg/usr/share/man/man1/$page.1.gz" | grep -c '^\.TH' >/dev/null || fail "$page.1.gz is no man page"
done

version=$(dpkg-deb -f "$deb" Version)
changelog_version=$(zcat "$pkg/usr/share/doc/morvaskelding/changelog.gz" | dpkg-parsechangelog -l - -S Version)
[[ $changelog_version == "$version" ]] || fail "changelog names version $changelog_version, the package $version"
[[ $(dpkg-deb -f "$deb" Suggests) == can-utils ]] || fail "Suggests is not can-utils"

# Depends: plain package names with a version, libc6 among them, each satisfied by Debian's own
# package of that architecture as installed here (not by a cross-compiling package).
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == libc6\ * || $depends == *,\ libc6\ * ]] || fail "Depends lacks libc6: $depends"
deps=()
IFS=, read -ra items <<<"$depends"
for item in "${items[@]}"; do
  [[ $item =~ ^\ ?([a-z0-9][a-z0-9.+-]+)\ \((\>=|=)\ ([^\)]+)\)$ ]] \
    || fail "dependency '$item' is no package with a version"
  name=${BASH_REMATCH[1]} op=${BASH_REMATCH[2]} want=${BASH_REMATCH[3]}
  have=$(dpkg-query -W -f='${Version}' "$name:$arch" 2>/dev/null) \
    || fail "dependency $name: Debian's $name:$arch is not installed here (scripts/install-deps)"
  [[ $op == '>=' ]] && rel=ge || rel=eq
  dpkg --compare-versions "$have" "$rel" "$want" || fail "dependency $item: Debian has $name:$arch $have"
  deps+=("$name")
done

# The root: the files of the package and of its dependencies with theirs, as dpkg installed
# them here (directories as tar makes them), and the loader's cache of their libraries.
root=$tmp/root
declare -A seen=()
while ((${#deps[@]})); do
  p=${deps[0]}
  deps=("${deps[@]:1}")
  [[ -n ${seen[$p]:-} ]] && continue
  seen[$p]=1
  q=$p:$arch
  dpkg-query -W "$q" >/dev/null 2>&1 || q=$p   # Architecture: all
  dpkg-query -W "$q" >/dev/null 2>&1 || fail "$p, needed by the package's dependencies, is not installed here"
  # The first of alternatives, without version or architecture qualifier.
  mapfile -t more < <(dpkg-query -W -f='${Pre-Depends},${Depends}' "$q" | tr ',' '\n' |
                      sed -e 's/|.*//' -e 's/^ *//' -e 's/[ (:].*//' -e '/^$/d')
  deps+=("${more[@]}")
done
# Merged /usr as on this Debian and a user's: /lib and its kin lead into /usr, so a library the
# loader seeks under /lib is found in the root (the loader's cache cannot help: this machine's
# ldconfig does not read a foreign architecture's libraries).
mkdir -p "$root/usr"
for d in /bin /sbin /lib /lib32 /lib64 /libx32; do
  [[ -L $d ]] || continue
  mkdir -p "$root/usr/${d#/}"
  ln -s "usr/${d#/}" "$root$d"
done
for p in "${!seen[@]}"; do
  q=$p:$arch
  dpkg-query -W "$q" >/dev/null 2>&1 || q=$p
  dpkg-query -L "$q"
done | sed -n 's|^/||p' | while read -r f; do [[ -d /$f ]] || echo "$f"; done |
  tar -C / -cf - --no-recursion -T - | tar -C "$root" --keep-directory-symlink -xf -
cp -a "$pkg/." "$root/"
mkdir -p "$root/etc"
echo 'include /etc/ld.so.conf.d/*.conf' >"$root/etc/ld.so.conf"
ldconfig -r "$root"
echo "root for $arch: ${!seen[*]} and the package"

# Every library the programs need, as the package's architecture's loader finds it, is in the
# root (qemu-user looks for a file outside the root where the root has none).
run=(env -u LD_LIBRARY_PATH -u LD_PRELOAD -u QEMU_LD_PREFIX "$qemu" -L "$root")
for program in morvaskelding quorrelby; do
  interp=$(readelf -lW "$root/usr/bin/$program" | sed -n 's/.*program interpreter: \(.*\)]$/\1/p')
  [[ -e $root$interp ]] || fail "$program's loader $interp is not in the root"
  libs=$("${run[@]}" "$root$interp" --list "/usr/bin/$program") || fail "$program: the loader cannot resolve its libraries"
  ! grep -q 'not found' <<<"$libs" || fail "$program: libraries not found: $libs"
  while read -r lib; do
    [[ $lib == "$root$interp" ]] && continue   # the loader itself, run from the root
    [[ -e $root$lib ]] || fail "$program loads $lib, which the package's dependencies do not hold"
  done < <(sed -n 's/.* => \(\/[^ ]*\) .*/\1/p' <<<"$libs")
done

# The bridge rejects a bad argument: its usage on standard output, status 1.
status=0
"${run[@]}" "$root/usr/bin/morvaskelding" nonsense >"$tmp/out" 2>"$tmp/err" || status=$?
((status == 1)) || fail "morvaskelding nonsense: status $status, expected 1"
[[ $(head -c 33 "$tmp/out") == $'Incorrectly entered parameters!\n\r' ]] \
  || fail "morvaskelding nonsense printed: $(cat -A "$tmp/out")"
grep -q $'^\r\\*                    Usage: morvaskelding canxmcuxfd - CAN FD  \\*$' "$tmp/out" \
  || fail "morvaskelding nonsense printed no usage: $(cat -A "$tmp/out")"
# The uploader, with no /opt/klipper.bin (an empty /opt hides the machine's), exits 1 with its message.
status=0
unshare -rm sh -c 'mount -t tmpfs none /opt && exec "$@"' sh "${run[@]}" "$root/usr/bin/quorrelby" </dev/null \
  >"$tmp/out" 2>"$tmp/err" || status=$?
((status == 1)) || fail "quorrelby without an image: status $status, expected 1; $(cat "$tmp/out" "$tmp/err")"
[[ $(cat "$tmp/err") == "Firmware file not found! /opt/klipper.bin: No such file or directory: "* && ! -s $tmp/out ]] \
  || fail "quorrelby without an image printed: $(cat -A "$tmp/out" "$tmp/err")"

# The unit where the package puts it, the program and man page beside it: systemd accepts it.
report=$(unshare -rm sh -c 'mount -t overlay overlay -o "lowerdir=$1/usr:/usr" /usr &&
                             systemd-analyze verify /usr/lib/systemd/system/morvaskelding@.service 2>&1' \
                            sh "$pkg") || fail "systemd-analyze verify: $report"
[[ -z $report ]] || fail "systemd-analyze verify complains: $report"
echo "package ok: $deb (Depends: $depends)"
