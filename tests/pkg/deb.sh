#!/usr/bin/env bash
# The Debian package: scripts/build-deb builds it and lintian passes it; it holds exactly the
# programs (stripped), the unit starting the packaged bridge, the gzipped man pages, copyright
# and changelog, and its fields name its dependencies.
#   deb.sh BUILD_DIR
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
"$src/scripts/build-deb" "$1" | tee "$root/build-deb.log" || fail "build-deb failed"
deb=$(tail -n 1 "$root/build-deb.log")
[[ -f $deb ]] || fail "build-deb made no package"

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

dpkg-deb -x "$deb" "$root/pkg"
for program in morvaskelding quorrelby; do
  file "$root/pkg/usr/bin/$program" | grep -q ', stripped' || fail "$program is not stripped"
done
grep -qx 'ExecStart=/usr/bin/morvaskelding %i' "$root/pkg/usr/lib/systemd/system/morvaskelding@.service" \
  || fail "the unit does not start /usr/bin/morvaskelding"
for page in morvaskelding quorrelby; do
  zcat "$root/pkg/usr/share/man/man1/$page.1.gz" | grep -q '^\.TH' || fail "$page.1.gz is no man page"
done

version=$(dpkg-deb -f "$deb" Version)
changelog_version=$(zcat "$root/pkg/usr/share/doc/morvaskelding/changelog.gz" | dpkg-parsechangelog -l - -S Version)
[[ $changelog_version == "$version" ]] || fail "changelog names version $changelog_version, the package $version"
[[ $(dpkg-deb -f "$deb" Architecture) == "$(dpkg --print-architecture)" ]] || fail "wrong architecture"
[[ $(dpkg-deb -f "$deb" Depends) == *libc6* ]] || fail "Depends lacks libc6: $(dpkg-deb -f "$deb" Depends)"
[[ $(dpkg-deb -f "$deb" Suggests) == can-utils ]] || fail "Suggests is not can-utils"
echo "package ok: $deb"
