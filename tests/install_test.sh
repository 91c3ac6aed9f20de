#!/bin/sh
# cmake --install into a temporary prefix gives a tool that runs from
# PREFIX/bin, its manual page, the README, and every executable companion.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
src=$2
# shellcheck source=tests/scratch.sh
. "$(dirname "$0")/scratch.sh"
prefix=$tmp/prefix

cmake --install "$build" --prefix "$prefix" > "$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log" >&2; fail "cmake --install"; }

bin=$prefix/bin/vardelix
[ -x "$bin" ] || fail "no executable $bin"
# Every manual page, compressed; the README, the copyright file, the
# changelog, the recipes and the plot the README shows, under share/doc.
for page in "$src"/doc/*.1; do
  installed=$prefix/share/man/man1/${page##*/}.gz
  [ -f "$installed" ] || fail "no manual page ${page##*/}.gz in share/man/man1"
  gzip -dc "$installed" | cmp -s "$page" - || fail "installed manual page ${page##*/} differs"
done
doc=$prefix/share/doc/vardelix
cmp -s "$src/README.md" "$doc/README.md" || fail "README not in share/doc/vardelix"
cmp -s "$src/packaging/copyright" "$doc/copyright" || fail "no copyright file in share/doc/vardelix"
gzip -dc "$doc/changelog.gz" | head -1 | grep -q '^vardelix (1\.122) ' || fail "no changelog for 1.122"
cmp -s "$src/doc/vardelix-stat-example.svg" "$doc/doc/vardelix-stat-example.svg" ||
  fail "the README's example plot is not at share/doc/vardelix/doc/"
for recipe in "$src"/recipes/*; do
  cmp -s "$recipe" "$doc/recipes/${recipe##*/}" || fail "recipe ${recipe##*/} not in share/doc/vardelix/recipes"
  if [ -x "$recipe" ]; then
    [ -x "$doc/recipes/${recipe##*/}" ] || fail "recipe ${recipe##*/} not executable"
  fi
done

# The Python package, under the folder the build was configured with (read
# from the cache), with every module of python/vardelix/.
pydir=$(sed -n 's/^VARDELIX_PYTHON_INSTALL_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$pydir" ] || fail "no VARDELIX_PYTHON_INSTALL_DIR in the build's cache"
package=$prefix/$pydir/vardelix
for module in "$src"/python/vardelix/*.py; do
  cmp -s "$module" "$package/${module##*/}" || fail "module ${module##*/} not installed in $pydir/vardelix"
done
[ -f "$package/_version.py" ] || fail "no _version.py in $pydir/vardelix"
# Relative to bin/, where the Python companions look for it.
bin_to_python=$(/usr/bin/python3 -c 'import os, sys; print(os.path.relpath(sys.argv[1], sys.argv[2]))' \
  "$prefix/$pydir" "$prefix/bin")

# Every executable file directly in companions/ is in bin/, and nothing else
# besides the tool; a Python one with the package's folder written into its
# line PACKAGE_PARENT, and otherwise the same.
for companion in "$src"/companions/*; do
  [ -f "$companion" ] && [ -x "$companion" ] || continue
  name=${companion##*/}
  [ -x "$prefix/bin/$name" ] || fail "companion $name not installed"
  sed "s|^PACKAGE_PARENT = \".*\"\$|PACKAGE_PARENT = \"$bin_to_python\"|" "$companion" > "$tmp/expected-$name"
  cmp -s "$tmp/expected-$name" "$prefix/bin/$name" || fail "companion $name differs"
done
# Each installed companion tells the project's version, and runs from bin/
# (the Python ones import the installed package).
version=$(sed -n 's/^project(vardelix VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
for companion in "$src"/companions/*; do
  [ -f "$companion" ] && [ -x "$companion" ] || continue
  name=${companion##*/}
  said=$("$prefix/bin/$name" --version) || fail "$name --version failed"
  [ "$said" = "$name $version" ] || fail "$name --version printed: $said"
done
for installed in "$prefix"/bin/*; do
  name=${installed##*/}
  [ "$name" = vardelix ] || [ "$name" = vardelix-battery ] && continue
  [ -f "$src/companions/$name" ] && [ -x "$src/companions/$name" ] || fail "unexpected bin/$name"
done

# The battery's engine tells the version too, and the installed vardelix-test
# finds it beside itself (no VARDELIX, no build tree on PATH).
said=$("$prefix/bin/vardelix-battery" --version) || fail "vardelix-battery --version failed"
[ "$said" = "vardelix-battery $version" ] || fail "vardelix-battery --version printed: $said"
status=0
head -c 65536 /dev/zero | env -u VARDELIX -u VARDELIX_BATTERY PATH=/usr/bin:/bin "$prefix/bin/vardelix-test" \
  > "$tmp/verdict" 2>&1 || status=$?
[ "$status" = 2 ] && tail -1 "$tmp/verdict" | grep -q '^verdict: FAIL' ||
  { cat "$tmp/verdict" >&2; fail "installed vardelix-test on zero bytes: status $status"; }

# The installed package, imported by Debian's python3 from the prefix: its
# version is the tool's, it finds the installed engine beside its prefix (no
# VARDELIX, no build tree on PATH), and its verdict is the installed
# vardelix-test's. Under /usr/local (or /usr) it needs no PYTHONPATH at all.
tool_version=$("$bin" --version | sed -n 's/^vardelix //p')
[ "$tool_version" = "$version" ] || fail "vardelix --version: $tool_version"
said=$(cd / && env -u VARDELIX -u VARDELIX_BATTERY PATH=/usr/bin:/bin PYTHONPATH="$prefix/$pydir" /usr/bin/python3 -c '
import vardelix
print(vardelix.__file__)
print(vardelix.__version__)
print(vardelix.find_program("vardelix-battery"))
v = vardelix.test(bytes(65536))
print(v.word, v.status)
') || fail "the installed package does not import or run"
printf '%s\n' "$said" > "$tmp/package"
expected=$(printf '%s\n%s\n%s\n%s' "$package/__init__.py" "$version" "$prefix/bin/vardelix-battery" "FAIL 2")
[ "$said" = "$expected" ] || { diff "$tmp/package" - <<END >&2
$expected
END
fail "the installed package printed other lines"; }
case $pydir in
  lib/python3.*/dist-packages)
    # The folder is one that Debian's python3 reads under /usr/local and /usr.
    for system in /usr/local /usr; do
      env -u PYTHONPATH /usr/bin/python3 -c 'import sys; sys.exit(sys.argv[1] not in sys.path)' "$system/$pydir" ||
        fail "$system/$pydir is not on the path of /usr/bin/python3"
    done ;;
esac

# The installed tool, in an empty working directory: print mode on two bytes.
mkdir "$tmp/work"
cd "$tmp/work"
printf '\377\017' | "$bin" -m 4 > out || fail "installed vardelix -m 4 failed"
printf '0 4\n1 4\n2 4\n3 0\n' | cmp -s - out || { cat out >&2; fail "print mode output"; }

# The summary of the 16 nibbles 0 to 15 (one binomial histogram, m = 4).
printf '\020\062\124\166\230\272\334\376' | "$bin" -m 4 -s > out || fail "installed vardelix -m 4 -s failed"
cat > expected <<'END'
observation sets ........................................... 1
microstate size in bits .................................... 4
log2(number of microstates) ................................ 1.969361e+00
number of observations ..................................... 16
macrostates observed ....................................... 5
equilibrium temperature .................................... 2.500000e-01
average energy per microstate .............................. 1.250000e-01
equilibrium average energy ................................. 1.250000e-01
binomial average energy .................................... 1.250000e-01
2xE0/T ..................................................... 1.000000e+00
equilibrium pressure ....................................... 2.000000e+00
total entropy per observation per bit ...................... 8.921584e-01
microstate entropy per observation per bit ................. 4.923402e-01
shannon microstate entropy per observation per bit ......... 7.806391e-01
equilibrium microstate entropy per observation per bit ..... 1.000000e+00
termodynamic entropy per observation in bits ............... 1.599273e+00
shannon thermodynamic entropy per observation in bits ...... 2.030639e+00
equilibrium thermodynamic entropy per observation in bits .. 2.047096e+00
actual No .................................................. 6
binomial No ................................................ 6
normal No .................................................. 6
average(C)/M ............................................... 5.000000e-01
p0 ......................................................... 5.000000e-01
sum of binomial probabilities .............................. 1.000000
END
cmp -s expected out || { diff expected out >&2; fail "summary output"; }
[ ! -e vardelix.dat ] || fail "a run without -a wrote the data file"

# A refused command line: the usage text and status 1.
status=0
"$bin" -m 0 2> err || status=$?
[ "$status" -eq 1 ] || fail "status $status after the usage text"
grep -q '^Usage: vardelix ' err || fail "no usage text"

# The page is readable with man -l.
if command -v man >/dev/null 2>&1; then
  MANWIDTH=80 man -l "$prefix/share/man/man1/vardelix.1.gz" > page 2>&1 || fail "man -l failed"
  grep -q 'statistics of the bits of binary data' page || fail "man -l does not show the page"
fi

# The Python engine, when this build made it: installed with its Python face,
# and importable by /usr/bin/python3 from the folder it went to, without the
# build tree.
if ls "$build"/python/vardelix/_engine*.so > /dev/null 2>&1; then
  module=$(find "$prefix" -name '_engine*.so' -path '*/vardelix/*' | head -1)
  [ -n "$module" ] || fail "the Python engine vardelix/_engine is not installed"
  package=$(dirname "$module")
  [ -f "$package/engine.py" ] || fail "vardelix/engine.py is not installed beside vardelix/_engine"
  # A module built with AddressSanitizer needs its runtime, and the C++
  # runtime it wraps, loaded before Python starts.
  preload=$(ldd "$module" | awk '/libasan|libstdc\+\+/ {printf "%s%s", sep, $3; sep = ":"}')
  case $preload in *libasan*) ;; *) preload= ;; esac
  said=$(cd "$tmp" && env -u PYTHONPATH PYTHONPATH="$(dirname "$package")" ${preload:+LD_PRELOAD=$preload} \
    ASAN_OPTIONS=detect_leaks=0 /usr/bin/python3 -c \
    'from vardelix import engine; print(engine.windows(b"\377\017", 4).tolist())') ||
    fail "the installed Python engine does not import"
  [ "$said" = "[4, 4, 4, 0]" ] || fail "the installed Python engine counted $said"
fi
