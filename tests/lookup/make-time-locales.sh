#!/bin/sh
# Compiles the date part (LC_TIME) of a few locales into OUTDIR, for tests that load them with
# LOCPATH=OUTDIR: the machine needs no generated locales of its own. Only LC_TIME is defined,
# so localedef warns about the other categories (and exits 1); the LC_TIME file is what counts.
set -u
out=$1
shift
mkdir -p "$out"
for locale in "$@"; do
  src="$out/$locale.time-src"
  printf 'LC_TIME\ncopy "%s"\nEND LC_TIME\n' "$locale" > "$src"
  localedef -c -i "$src" -f UTF-8 "$out/$locale.UTF-8" >/dev/null 2>&1
  if [ ! -f "$out/$locale.UTF-8/LC_TIME" ]; then
    echo "make-time-locales: $locale could not be compiled (is the 'locales' package installed?)" >&2
    exit 1
  fi
done
touch "$out/.done"
