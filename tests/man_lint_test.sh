#!/bin/sh
# Every manual page in doc/ formats without a single warning, with groff on
# a UTF-8 and an ASCII terminal and, where it is installed, with mandoc.
# Usage: man_lint_test.sh SOURCE_DIR
set -eu
src=$1
# shellcheck source=tests/scratch.sh
. "$(dirname "$0")/scratch.sh"

# Prints every warning about one page; prints nothing for a clean page.
lint() {
  groff -man -Tutf8 -ww -z "$1" 2>&1
  groff -man -Tascii -ww -z "$1" 2>&1
  if command -v mandoc >/dev/null 2>&1; then
    mandoc -Tlint -W warning "$1" 2>&1 || true
  fi
}

# The check must be able to fail: a page with an unknown escape and an
# undefined macro draws warnings.
printf '.TH BAD 1 2026-01-01 x y\n.SH NAME\nbad \\- page\n.SH DESCRIPTION\n\\(zz\n.XX\n' > "$tmp/bad.1"
if [ -z "$(lint "$tmp/bad.1")" ]; then
  echo "FAIL: the lint reports nothing for a faulty page" >&2
  exit 1
fi

status=0
found=0
for page in "$src"/doc/*.1; do
  [ -e "$page" ] || continue
  found=1
  warnings=$(lint "$page")
  if [ -n "$warnings" ]; then
    echo "FAIL: $page:" >&2
    echo "$warnings" >&2
    status=1
  fi
done
if [ "$found" -eq 0 ]; then
  echo "FAIL: no manual page in $src/doc" >&2
  exit 1
fi
exit "$status"
