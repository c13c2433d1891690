#!/usr/bin/env bash
# Builds the Debian package from a build tree, installs it on this machine with
# apt-get, runs the installed program from the system's PATH, and purges the
# package again, leaving the installed packages as they were.
#
# Usage: package_install_test.sh CPACK CPACK_CONFIG VERSION PROGRAM with-optical|without-optical CMAKE
#
# It changes the machine, so it runs only in CI (CI=true) or when asked
# (TALVENMAR_SYSTEM_TESTS=1); otherwise it is skipped (status 77). It needs
# root and a machine on which the package is not installed. When it cannot run
# it is skipped too, except under CI=true, where that is a failure. The whole
# test holds a machine-wide lock, so that two build trees (or two worktrees)
# never install the package at the same time.
set -euo pipefail

if [[ ${CI:-} != true && ${TALVENMAR_SYSTEM_TESTS:-} != 1 ]]; then
  echo "SKIPPED: the package test installs the package on this machine and purges it again;" \
    "it runs in CI and with TALVENMAR_SYSTEM_TESTS=1"
  exit 77
fi

cpack=$1 cpack_config=$2 version=$3 program=$4 optical=$5 cmake=$6
build_dir=$(dirname "$cpack_config")
package=talvenmar-archive
helper_dir=/usr/libexec/talvenmar-archive
helper=$helper_dir/talvenmar-archive-optical
system_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

cannot_run() {
  if [[ "${CI:-}" == true ]]; then
    echo "FAILED: the package test cannot run: $*" >&2
    exit 1
  fi
  echo "SKIPPED: the package test cannot run: $*" >&2
  exit 77
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

((EUID == 0)) || cannot_run "it installs a package and needs root"
for tool in apt-get dpkg dpkg-deb dpkg-query dpkg-shlibdeps flock readelf getent userdel; do
  command -v "$tool" >/dev/null || cannot_run "$tool is missing (scripts/install-deps installs it)"
done

lock_dir=/run/lock
[[ -d $lock_dir ]] || lock_dir=/tmp
exec 9>"$lock_dir/talvenmar-archive-package-test.lock"
flock -w 600 9 || cannot_run "another package test held $lock_dir/talvenmar-archive-package-test.lock for 10 minutes"

if dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -qv '^un'; then
  cannot_run "$package is already installed here; the test would replace it (dpkg -P $package removes it)"
fi
for path in /usr/bin/$package "$helper_dir"; do
  [[ ! -e $path ]] || cannot_run "$path exists and belongs to no package; the test would overwrite it"
done

export DEBIAN_FRONTEND=noninteractive
apt_options=(-y -q -o DPkg::Lock::Timeout=600)
installed_before=$(dpkg-query -W -f='${Package}:${Architecture} ${Version} ${db:Status-Abbrev}\n' | sort)
work=$(mktemp -d)
# apt-get reads the package as its unprivileged download user.
chmod 755 "$work"
we_installed=0
# The package makes the service's system user and keeps it after a purge, as
# Debian's packages do; the test removes it again when it was not there.
service_user=talvenmar
user_before=$(getent passwd "$service_user" || true)
cleanup() {
  if ((we_installed)); then
    dpkg --purge "$package" >/dev/null 2>&1 || echo "could not purge $package: run dpkg -P $package" >&2
  fi
  if [[ -z $user_before ]] && getent passwd "$service_user" >/dev/null; then
    userdel "$service_user" >/dev/null 2>&1 || echo "could not remove the user $service_user" >&2
    getent group "$service_user" >/dev/null && groupdel "$service_user" >/dev/null 2>&1
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The package, from this build tree.
if ! "$cpack" --config "$cpack_config" -G DEB -B "$work" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack could not build the package"
fi
debs=("$work"/*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
  fail "cpack made ${#debs[@]} packages: ${debs[*]}"
fi
deb=${debs[0]}
chmod 644 "$deb"

# Its metadata.
arch=$(dpkg --print-architecture)
[[ $(basename "$deb") == "${package}_${version}_${arch}.deb" ]] || fail "package file name $(basename "$deb")"
for field in "Package=$package" "Version=$version" "Architecture=$arch" "Section=utils"; do
  got=$(dpkg-deb -f "$deb" "${field%%=*}")
  [[ $got == "${field#*=}" ]] || fail "${field%%=*} is '$got', not '${field#*=}'"
done
for field in Maintainer Description; do
  [[ -n $(dpkg-deb -f "$deb" "$field") ]] || fail "the package has no $field"
done

# Its files: exactly what `cmake --install` puts under /usr (the programs,
# the optical helper when the build has it, the manual pages, the copyright
# and the changelog), nothing else.
DESTDIR=$work/stage "$cmake" --install "$build_dir" --prefix /usr >/dev/null
expected=$(cd "$work/stage" && find . ! -type d | sort)
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
[[ $files == "$expected" ]] ||
  fail "the package holds:"$'\n'"$files"$'\n'"where cmake --install puts:"$'\n'"$expected"
for file in ./usr/bin/$package ./usr/share/man/man1/$package.1.gz ./usr/share/doc/$package/copyright \
  ./usr/share/doc/$package/changelog.gz; do
  grep -Fxq "$file" <<<"$files" || fail "the package lacks $file"
done
if [[ $optical == with-optical ]]; then
  grep -Fxq ".$helper" <<<"$files" || fail "the package lacks .$helper"
fi

# Nothing else is installed or removed with it, and nothing is downloaded: its
# dependencies are there already.
plan=$(apt-get install -s "${apt_options[@]}" "$deb" 2>&1) || fail "apt-get cannot install it:"$'\n'"$plan"
others=$(grep -E '^(Inst|Remv|Purg) ' <<<"$plan" | grep -v "^Inst $package " || true)
[[ -z $others ]] || fail "installing it would also change (scripts/install-deps installs the dependencies):"$'\n'"$others"

we_installed=1
apt-get install "${apt_options[@]}" "$deb" >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log" >&2
  fail "apt-get install failed"
}
[[ $(dpkg-query -W -f='${Status} ${Version}' "$package") == "install ok installed $version" ]] ||
  fail "dpkg does not list $package $version as installed"

# Every shared library an installed executable needs comes from a declared dependency.
owner_of() {
  # With /lib a link to /usr/lib, a library can be listed by dpkg under either.
  local real candidate
  real=$(readlink -f "$1")
  for candidate in "$1" "$real" "${1#/usr}" "${real#/usr}" "/usr${1#/usr}" "/usr${real#/usr}"; do
    dpkg -S "$candidate" 2>/dev/null | head -n1 | cut -d: -f1 | grep . && return 0
  done
  return 1
}
depends=$(dpkg-deb -f "$deb" Depends)
# The package names alone, one a line: "a (>= 1), b | c" gives a, b and c.
depends_names=$(sed 's/(.*//; s/[[:space:]]//g' <<<"${depends//[,|]/$'\n'}")
for file in $files; do
  path=${file#.}
  while read -r soname; do
    [[ -n $soname ]] || continue
    resolved=$(env -i PATH=$system_path ldd "$path" | awk -v so="$soname" '$1 == so {print $3}')
    [[ -n $resolved && $resolved != "not" ]] || fail "$path needs $soname, which is not found"
    owner=$(owner_of "$resolved") || fail "no package holds $resolved, needed by $path"
    grep -Fxq "$owner" <<<"$depends_names" ||
      fail "$path needs $soname from $owner, which the package does not declare (Depends: $depends)"
  done < <(readelf -d "$path" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done

# The installed program, found the way a user's shell finds it.
found=$(env -i PATH=$system_path bash -c "command -v $package") || fail "$package is not on the PATH"
[[ $found == /usr/bin/$package ]] || fail "$package on the PATH is $found, not /usr/bin/$package"
env -i PATH=$system_path "$package" status >"$work/installed-status" ||
  fail "the installed program's status ended with status $?"
"$program" status >"$work/built-status"
cmp -s "$work/installed-status" "$work/built-status" || {
  diff "$work/built-status" "$work/installed-status" >&2 || true
  fail "the installed program's status differs from the built program's"
}
(($(wc -l <"$work/installed-status") == 10)) || fail "status printed $(wc -l <"$work/installed-status") lines"
# Its manual page, found the way man finds it.
[[ $(env -i PATH=$system_path man -w "$package") == /usr/share/man/man1/$package.1.gz ]] ||
  fail "man -w $package does not find /usr/share/man/man1/$package.1.gz"

# The service: its system user, and a unit file systemd accepts as it is.
IFS=: read -r _ _ uid _ _ home shell <<<"$(getent passwd "$service_user")" ||
  fail "the package made no user $service_user"
((uid < 1000)) || fail "$service_user is not a system user (uid $uid)"
[[ $home == /var/lib/talvenmar ]] || fail "$service_user's home is $home"
[[ $shell == */nologin || $shell == /bin/false ]] || fail "$service_user can log in (shell $shell)"
unit=/usr/lib/systemd/system/talvenmar.service
[[ -f $unit ]] || fail "the package lacks $unit"
if command -v systemd-analyze >/dev/null; then
  verdict=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify $unit:"$'\n'"$verdict"
  [[ -z $verdict ]] || fail "systemd-analyze verify $unit warns:"$'\n'"$verdict"
else
  cannot_run "systemd-analyze is missing (scripts/install-deps installs systemd)"
fi

if [[ $optical == with-optical ]]; then
  # The installed program finds its helper and draws the frames as pictures.
  [[ -x $helper ]] || fail "$helper is not installed"
  env -i PATH=$system_path TALVENMAR_QR_IMAGE_DIR="$work/frames" "$package" qr-encode -p PACKAGED \
    >"$work/qr-encode" 2>&1 || {
    cat "$work/qr-encode" >&2
    fail "the installed program could not draw the frames"
  }
  compgen -G "$work/frames/*.png" >/dev/null || fail "the installed program drew no PNG"
  [[ -f $work/frames/index.html ]] || fail "the installed program wrote no index.html"
fi

apt-get purge "${apt_options[@]}" "$package" >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log" >&2
  fail "apt-get purge failed"
}
we_installed=0
for path in /usr/bin/$package "$helper_dir"; do
  [[ ! -e $path ]] || fail "$path is still there after the purge"
done
installed_after=$(dpkg-query -W -f='${Package}:${Architecture} ${Version} ${db:Status-Abbrev}\n' | sort)
[[ $installed_before == "$installed_after" ]] || {
  diff <(echo "$installed_before") <(echo "$installed_after") >&2 || true
  fail "the installed packages differ from before the test"
}
echo "installed, ran and purged $(basename "$deb")"
