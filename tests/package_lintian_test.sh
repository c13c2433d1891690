#!/usr/bin/env bash
# Builds the Debian package from a build tree into a scratch directory and
# holds it against lintian: no error, and a changelog whose latest entry is
# the package's version. Changes nothing on the machine.
#
# Usage: package_lintian_test.sh CPACK CPACK_CONFIG VERSION
set -euo pipefail

cpack=$1 cpack_config=$2 version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

"$cpack" --config "$cpack_config" -G DEB -B "$work" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  fail "cpack could not build the package"
}
debs=("$work"/*.deb)
[[ -f ${debs[0]} ]] || fail "cpack made no package"
deb=${debs[0]}

# lintian warns about running as root, which is all the warning says.
status=0
lintian --fail-on error --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1 || status=$?
grep -v '^running with root privileges is not recommended!$' "$work/lintian.log" || true
((status == 0)) || fail "lintian reports errors on $(basename "$deb") (status $status)"

mkdir "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
changelog=$work/unpacked/usr/share/doc/talvenmar-archive/changelog.gz
latest=$(zcat "$changelog" | sed -n '1s/^talvenmar-archive (\([^)]*\)).*/\1/p')
[[ $latest == "$version" ]] ||
  fail "the changelog's latest entry is version '$latest', the package's $version"
echo "lintian: no error in $(basename "$deb")"
