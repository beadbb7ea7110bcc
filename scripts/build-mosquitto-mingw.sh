#!/usr/bin/env bash
# Builds libmosquitto with TLS for x86-64 Windows with Debian's MinGW-w64 (posix threads), from
# Debian's own source packages, so the Windows listener publishes with the same library version
# as the Linux one: OpenSSL (static: libssl and libcrypto, no tests, no engines, no shared
# libraries) and then libmosquitto (static, threaded, TLS; no broker, no clients, no plugins).
#
# Usage: build-mosquitto-mingw.sh OUT_DIR       (needs root for apt)
# Result: OUT_DIR/mosquitto-mingw-2.0.11.tar.xz, which unpacks to mosquitto-mingw/ with include/
# and lib/ (libmosquitto_static.a, libssl.a, libcrypto.a); it prints how long the build took.
set -euo pipefail
out=$(mkdir -p "$1" && cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each step's output goes to its log; a step that fails shows the end of its log.
step() {
    local name=$1
    shift
    if ! "$@" > "$work/$name.log" 2>&1; then
        tail -40 "$work/$name.log" >&2
        echo "build-mosquitto-mingw: $name failed" >&2
        exit 1
    fi
}
started=$(date +%s)

need=(g++-mingw-w64-x86-64-posix cmake ninja-build make perl xz-utils dpkg-dev)
missing=()
for p in "${need[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
[ ${#missing[@]} -eq 0 ] || { apt-get update -q; apt-get install -y -q "${missing[@]}"; }

# Debian's source packages: mirror the machine's own deb entries as deb-src if there are none.
if ! apt-cache showsrc mosquitto 2>/dev/null | grep -q '^Version: 2\.0\.11'; then
    for f in /etc/apt/sources.list.d/*.sources; do
        grep -q '^Types: deb$' "$f" || continue
        sed 's/^Types: deb$/Types: deb-src/' "$f" > "/etc/apt/sources.list.d/src-$(basename "$f")"
    done
    apt-get update -q
fi
cd "$work"
# The newest version the mirror serves whole (a security update's files may not be there yet).
fetch() {
    local v
    for v in $(apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -V -r); do
        apt-get source -q "$1=$v" >/dev/null 2>&1 && return 0
        rm -rf "./$1"[-_]*
    done
    echo "build-mosquitto-mingw: Debian's $1 source cannot be fetched" >&2
    return 1
}
fetch mosquitto
fetch openssl
mosquitto_src=$(find . -maxdepth 1 -type d -name 'mosquitto-2.0.11*' | head -1)
openssl_src=$(find . -maxdepth 1 -type d -name 'openssl-3*' | head -1)
[ -n "$mosquitto_src" ] && [ -n "$openssl_src" ] || {
    echo "build-mosquitto-mingw: Debian's mosquitto 2.0.11 or openssl 3 source is not there" >&2
    exit 1
}
stage="$work/stage/mosquitto-mingw"

# OpenSSL: the library alone, static, for mingw64.
(
    cd "$openssl_src"
    step openssl-configure ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- \
        --prefix="$stage" --libdir=lib no-shared no-tests no-engine no-dso \
        CC=gcc-posix CXX=g++-posix
    step openssl-build make -j"$(nproc)" build_libs
    step openssl-install make install_dev
)

cat > mingw.cmake <<EOS
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 $stage)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOS

# libmosquitto: static, with its own thread (winpthreads) and TLS from the OpenSSL above.
step mosquitto-configure cmake -S "$mosquitto_src" -B mosquitto-build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/mingw.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" \
    -DCMAKE_C_FLAGS="-ffile-prefix-map=$work/=" \
    -DOPENSSL_ROOT_DIR="$stage" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DWITH_TLS=ON -DWITH_TLS_PSK=ON -DWITH_THREADING=ON -DWITH_STATIC_LIBRARIES=ON \
    -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_CLIENTS=OFF \
    -DWITH_PLUGINS=OFF -DWITH_CJSON=OFF -DWITH_SRV=OFF -DWITH_UNIX_SOCKETS=OFF \
    -DWITH_LIB_CPP=OFF -DDOCUMENTATION=OFF
# The static library alone: the shared one would link the MSVC pthreads its CMake names for
# Windows; MinGW's own (winpthreads) comes with the program that links this.
step mosquitto-build cmake --build mosquitto-build --parallel --target libmosquitto_static
install -d "$stage/include" "$stage/lib"
install -m 644 "$mosquitto_src/include/mosquitto.h" "$mosquitto_src/include/mqtt_protocol.h" \
    "$stage/include/"
find mosquitto-build -name 'libmosquitto_static.a' -exec install -m 644 {} "$stage/lib/" \;
[ -f "$stage/lib/libmosquitto_static.a" ] || {
    echo "build-mosquitto-mingw: libmosquitto_static.a was not built" >&2
    exit 1
}
rm -rf "$stage/lib/pkgconfig" "$stage/lib/cmake" "$stage/bin" "$stage/ssl"
tar -C "$work/stage" -cJf "$out/mosquitto-mingw-2.0.11.tar.xz" mosquitto-mingw
echo "build-mosquitto-mingw: $out/mosquitto-mingw-2.0.11.tar.xz in $(($(date +%s) - started)) s"
