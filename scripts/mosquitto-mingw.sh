#!/usr/bin/env bash
# Unpacks libmosquitto and OpenSSL for Windows into build-mosquitto-mingw/mosquitto-mingw, where
# the Windows builds look for them to publish. The archive is made by build-mosquitto-mingw.sh
# (a quarter of an hour, most of it OpenSSL) and handed out beside the project as Qt's is.
#   NIRA_MOSQUITTO_MINGW_ARCHIVE  the archive (default: mosquitto-mingw-2.0.11.tar.xz in the
#                                 shared folder beside the clone, ../shared)
#   --build                       without the archive, build it once into the user's cache
#                                 ($XDG_CACHE_HOME/nira7, else ~/.cache/nira7) and use that
# Exit status 3: no archive, so the Windows builds leave publishing out.
set -euo pipefail
cd "$(dirname "$0")/.."
name=mosquitto-mingw-2.0.11.tar.xz
archive="${NIRA_MOSQUITTO_MINGW_ARCHIVE:-../shared/$name}"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/nira7"
if [ ! -f "$archive" ] && [ -f "$cache/$name" ]; then
    archive="$cache/$name"
fi
if [ ! -f "$archive" ] && [ "${1:-}" = --build ]; then
    echo "mosquitto-mingw: no archive at $archive; building it into $cache (about 15 minutes)"
    scripts/build-mosquitto-mingw.sh "$cache"
    archive="$cache/$name"
fi
target=build-mosquitto-mingw
if [ -f "$target/mosquitto-mingw/lib/libmosquitto_static.a" ] && [ "$target/.unpacked" -nt "$archive" ]; then
    exit 0
fi
if [ ! -f "$archive" ]; then
    echo "mosquitto-mingw: no libmosquitto for Windows at $archive; set NIRA_MOSQUITTO_MINGW_ARCHIVE" \
        "to the archive, or run with --build" >&2
    exit 3
fi
rm -rf "$target"
mkdir -p "$target"
tar -xJf "$archive" -C "$target"
touch "$target/.unpacked"
echo "mosquitto-mingw: unpacked into $target/mosquitto-mingw"
