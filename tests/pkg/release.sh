#!/usr/bin/env bash
# scripts/release as its user meets the result: the folder holds the source tarball of HEAD,
# one package per architecture, all of one version, and a SHA256SUMS that verifies exactly
# these; every package passes deb.sh's checks (the ARM ones under qemu-user on Debian's ARM
# libraries).
#   release.sh OUT_DIR
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
out=$1
"$src/scripts/release" "$out" || fail "scripts/release failed"

tarballs=("$out"/morvaskelding-*.tar.gz)
((${#tarballs[@]} == 1)) && [[ -f ${tarballs[0]} ]] || fail "not one source tarball in $out"
name=$(basename "${tarballs[0]}" .tar.gz)
version=${name#morvaskelding-}
made=$(cd "$out" && ls | LC_ALL=C sort)
expected=$(LC_ALL=C sort <<FILES
$name.tar.gz
SHA256SUMS
morvaskelding_${version}_amd64.deb
morvaskelding_${version}_arm64.deb
morvaskelding_${version}_armhf.deb
FILES
)
[[ $made == "$expected" ]] || fail "$out holds:
$made
expected:
$expected"
(cd "$out" && sha256sum --check --strict --quiet SHA256SUMS) || fail "SHA256SUMS does not verify"
[[ $(awk '{ print $2 }' "$out/SHA256SUMS" | sort) == "$(grep -vx SHA256SUMS <<<"$made" | sort)" ]] \
  || fail "SHA256SUMS does not name exactly the files made: $(cat "$out/SHA256SUMS")"

# The tarball is HEAD's tree under one directory named for the release.
in_tarball=$(tar -tzf "${tarballs[0]}" | grep -v '/$' | sort)
in_head=$(git -C "$src" ls-tree -r --name-only HEAD | sed "s|^|$name/|" | sort)
[[ $in_tarball == "$in_head" ]] || fail "the tarball is not HEAD's tree:
$(diff <(echo "$in_head") <(echo "$in_tarball") | head -20)"

for deb in "$out"/*.deb; do
  bash "$src/tests/pkg/deb.sh" "$deb" || fail "$(basename "$deb")"
done
echo "release ok: $out"
