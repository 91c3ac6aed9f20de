#!/bin/sh
# The Debian package: cpack builds it outside the source tree; it holds the
# tool, its manual page, the README and the companions; its control data
# carry the version, the section and the dependencies, the shared libraries'
# packages as dpkg-shlibdeps computed them beside the companions' Python ones;
# the Python package vardelix imports from where it lies.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
src=$2
# shellcheck source=tests/scratch.sh
. "$(dirname "$0")/scratch.sh"

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" > "$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack"; }
set -- "$tmp"/out/*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "expected one .deb in the output directory"
deb=$1
case ${deb##*/} in
  vardelix_1.122_*.deb) ;;
  *) fail "package file name ${deb##*/}" ;;
esac

dpkg-deb -I "$deb" > "$tmp/info" || fail "dpkg-deb -I"
field() { sed -n "s/^ $1: //p" "$tmp/info"; }
[ "$(field Package)" = vardelix ] || fail "Package: $(field Package)"
[ "$(field Version)" = 1.122 ] || fail "Version: $(field Version)"
[ "$(field Section)" = science ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
case $(field Maintainer) in
  *@localhost*) fail "Maintainer at localhost: $(field Maintainer)" ;;
  *\<*@*\>) ;;
  *) fail "Maintainer without an address: $(field Maintainer)" ;;
esac
[ -n "$(field Description)" ] || fail "no Description"
[ "$(grep -c '^  ' "$tmp/info")" -ge 1 ] || fail "no description paragraph"
depends=$(field Depends)
# Computed from the binary: FFTW's runtime library and the C library (the C++
# runtime is linked in).
for dep in libfftw3-double3 libc6 python3 python3-numpy python3-scipy; do
  printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$dep" ||
    fail "Depends lacks $dep: $depends"
done
[ "$(field Recommends)" = python3-matplotlib ] || fail "Recommends: $(field Recommends)"
[ "$(field Suggests)" = parallel ] || fail "Suggests: $(field Suggests)"

dpkg-deb -x "$deb" "$tmp/root" || fail "dpkg-deb -x"
root=$tmp/root/usr
[ -x "$root/bin/vardelix" ] || fail "no usr/bin/vardelix"
cmp -s "$src/README.md" "$root/share/doc/vardelix/README.md" || fail "no usr/share/doc/vardelix/README.md"
for page in "$src"/doc/*.1; do
  gzip -dc "$root/share/man/man1/${page##*/}.gz" | cmp -s "$page" - || fail "no manual page ${page##*/}.gz"
done
doc=$root/share/doc/vardelix
[ -f "$doc/copyright" ] || fail "no usr/share/doc/vardelix/copyright"
[ -f "$doc/changelog.gz" ] || fail "no usr/share/doc/vardelix/changelog.gz"
[ -f "$doc/doc/vardelix-stat-example.svg" ] || fail "no example plot beside the README"
for recipe in "$src"/recipes/*; do
  [ -f "$doc/recipes/${recipe##*/}" ] || fail "recipe ${recipe##*/} not packaged"
done
for companion in "$src"/companions/*; do
  [ -f "$companion" ] && [ -x "$companion" ] || continue
  [ -x "$root/bin/${companion##*/}" ] || fail "companion ${companion##*/} not packaged"
done

# The Python package, under /usr in the folder the build was configured with:
# Debian's python3 imports it from there (here from the unpacked tree), its
# version is the packaged tool's, and the packaged engine is found beside it.
pydir=$(sed -n 's/^VARDELIX_PYTHON_INSTALL_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$pydir" ] || fail "no VARDELIX_PYTHON_INSTALL_DIR in the build's cache"
for module in "$src"/python/vardelix/*.py; do
  [ -f "$root/$pydir/vardelix/${module##*/}" ] || fail "module ${module##*/} not packaged in usr/$pydir/vardelix"
done
version=$("$root/bin/vardelix" --version | sed -n 's/^vardelix //p')
said=$(cd / && env -u VARDELIX -u VARDELIX_BATTERY PATH=/usr/bin:/bin PYTHONPATH="$root/$pydir" /usr/bin/python3 -c '
import vardelix
print(vardelix.__version__)
print(vardelix.find_program("vardelix-battery"))
') || fail "the packaged Python package does not import"
[ "$said" = "$(printf '%s\n%s' "$version" "$root/bin/vardelix-battery")" ] ||
  fail "the packaged Python package: $said (vardelix --version: $version)"
case $pydir in
  lib/python3.*/dist-packages)
    # That folder holds one Python version's modules: the package depends on that python3.
    minor=${pydir#lib/python3.}
    minor=${minor%%/*}
    printf '%s\n' "$depends" | grep -q "python3 (>= 3\.$minor), python3 (<< 3\.$((minor + 1)))" ||
      fail "Depends does not hold python3 3.$minor: $depends" ;;
esac

# The packaged binary runs: two bytes in 4-bit windows.
out=$(printf '\377\017' | "$root/bin/vardelix" -m 4 | tr '\n' ' ')
[ "$out" = "0 4 1 4 2 4 3 0 " ] || fail "packaged vardelix printed: $out"

# Debian's package checker, when installed (tools/install-deps installs it):
# no error and no warning. What it still says at the informational and
# pedantic levels is listed in packaging/lintian.md.
if command -v lintian > /dev/null 2>&1; then
  lintian --fail-on error,warning "$deb" > "$tmp/lintian" 2>&1 ||
    { grep -v '^running with root privileges' "$tmp/lintian" >&2; fail "lintian"; }
fi
