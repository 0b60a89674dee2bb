#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package the way a packager would and checks what is in it:
#
#   scripts/check-package.sh [BUILD_DIR]      (default: build-package)
#
# A Release build without tests or benchmarks in BUILD_DIR, `cpack -G DEB`,
# then: the file is tolvex_<version>_<arch>.deb; unpacked (dpkg-deb -x) it
# holds exactly the expected files; the unpacked programs print their version,
# which is the package's; its Depends (found by dpkg-shlibdeps) name the
# runtime libraries and nothing that only building or testing needs.
# Exit status 0 when every check passed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-package}
failures=0
fail() { echo "check-package: FAIL: $*" >&2; failures=$((failures + 1)); }

echo "== package build ($build/)" >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTOLVEX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
rm -f "$build"/tolvex_*.deb
(cd "$build" && cpack -G DEB >/dev/null)

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb=$build/tolvex_${version}_${arch}.deb
[ -n "$version" ] && [ -f "$deb" ] || { echo "check-package: FAIL: no $deb (made: $(ls "$build"/*.deb 2>/dev/null))" >&2; exit 1; }
echo "== checking $deb" >&2

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"

expected="./usr/libexec/tolvex/tolvex-callwatch
./usr/libexec/tolvex/tolvex-capture
./usr/share/doc/tolvex/LICENSE
./usr/share/doc/tolvex/README.md
./usr/share/doc/tolvex/architecture.md
./usr/share/doc/tolvex/protocol.schema.json
./usr/share/man/man1/tolvex-callwatch.1.gz
./usr/share/man/man1/tolvex-capture.1.gz
./usr/share/tolvex/python/tolvex_client.py"
actual=$(cd "$work/root" && find . ! -type d | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  fail "files in the package differ from the expected list:"
  diff <(echo "$expected") <(echo "$actual") | sed 's/^/    /' >&2 || true
fi
for program in tolvex-capture tolvex-callwatch; do
  path=$work/root/usr/libexec/tolvex/$program
  [ -x "$path" ] || { fail "$program is not executable"; continue; }
  # No sound server is reachable from here: --version must not need one.
  said=$(PULSE_SERVER=unix:$work/none timeout 10 "$path" --version) || fail "$program --version failed"
  [ "$said" = "$program $version" ] || fail "$program --version printed '$said', expected '$program $version'"
  gzip -t "$work/root/usr/share/man/man1/$program.1.gz" || fail "$program.1.gz is not a valid gzip file"
done

info=$(dpkg-deb -I "$deb")
field() { sed -n "s/^ $1: //p" <<<"$info"; }
[ "$(field Package)" = tolvex ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', expected $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
depends=$(field Depends)
[ -z "$(field Pre-Depends)$(field Recommends)" ] || fail "unexpected Pre-Depends/Recommends in: $info"
# The package names of the depends, one a line.
names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*)//; s/^ *//; s/ *$//' | sed '/^$/d' | sort -u)
for lib in libc6 libstdc++6 libpulse0 libpipewire-0.3-0 libsndfile1 libsoxr0 libutf8proc2; do
  grep -qx "$lib" <<<"$names" || fail "Depends lacks $lib: $depends"
done
while IFS= read -r name; do
  case $name in
    *-dev | *-dbg | googletest | libgtest* | libgmock* | pulseaudio | pulseaudio-utils | pipewire* | wireplumber \
      | ffmpeg | sox | libsox[0-9]* | libsox-* | espeak* | python3* | clang* | cmake | ninja-build | procps | time | dbus)
      fail "Depends names $name, which only building or testing needs" ;;
  esac
done <<<"$names"

if [ "$failures" -gt 0 ]; then
  echo "check-package: $failures check(s) failed" >&2
  exit 1
fi
echo "check-package: $deb OK (Depends: $depends)" >&2
