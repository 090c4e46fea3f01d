#!/usr/bin/env bash
# Builds the target's libraries that Debian does not ship for it into the
# cross prefix (default ~/.cache/quillon-cross/TARGET, ROUTER_CROSS_PREFIX):
#   cross_deps.sh TARGET     TARGET: mips-linux-gnu, arm-linux-gnueabihf, aarch64-linux-gnu
# GoogleTest for every target, from Debian's /usr/src/googletest; for
# big-endian MIPS, no longer a Debian architecture, also LMDB, Mini-XML,
# mbedTLS and zlib from their Debian source packages (Debian's patches, so mbedTLS has
# Debian's configuration), downloaded once from Debian's mirror
# into ~/.cache/quillon-cross/sources and checked against the checksums
# below (the .dsc) and the .dsc's own (the tarballs). Each library is built
# once; a second run finds it and does nothing.
set -euo pipefail

target=${1:?usage: $0 TARGET}
case $target in
  mips-linux-gnu | arm-linux-gnueabihf | aarch64-linux-gnu) ;;
  *) echo "unknown target $target" >&2; exit 2 ;;
esac
cache=${XDG_CACHE_HOME:-$HOME/.cache}/quillon-cross
prefix=${ROUTER_CROSS_PREFIX:-$cache/$target}
sources=$cache/sources
mirror=https://deb.debian.org/debian
jobs=${CROSS_JOBS:-2}
cc=$target-gcc
mkdir -p "$prefix/lib" "$prefix/include" "$sources"

# The Debian 12 source packages (the versions of the host's libraries) and
# the SHA-256 of their .dsc files.
lmdb_dsc=pool/main/l/lmdb/lmdb_0.9.24-1.dsc
lmdb_dsc_sha256=f90d1cc2b69cae56f1b465636c810f4e3667d43a2567cf3bfb48b62cb710da6e
mxml_dsc=pool/main/m/mxml/mxml_3.3.1-1+deb13u1~deb12u1.dsc
mxml_dsc_sha256=97e0a8cc9120cca196c07d069387c596fbfac808915f4315349ab89e73e486ae
mbedtls_dsc=pool/main/m/mbedtls/mbedtls_2.28.3-1.dsc
mbedtls_dsc_sha256=a8bf91b5ffb40654efb0ebe0c962ac1e87b8eed5e104880982eaa70dd4bb33e3
zlib_dsc=pool/main/z/zlib/zlib_1.2.13.dfsg-1.dsc
zlib_dsc_sha256=3fa1e6b2fc525062aa88207dda52fed8e045373c809d362fe8a2bfbf7cf515a8

# Downloads one file of the pool (its directory is that of the .dsc) unless
# the cache holds it.
fetch() {
    local url=$1 out=$sources/${1##*/}
    [ -s "$out" ] && return 0
    echo "downloading $url"
    curl -fsSL --retry 3 -o "$out.part" "$url"
    mv "$out.part" "$out"
}

# Downloads a source package, checks it and unpacks it with its Debian
# patches applied into $2.
unpack_debian_source() {
    local dsc_path=$1 dsc_sha256=$2 dir=$3 dsc
    dsc=$sources/${dsc_path##*/}
    fetch "$mirror/$dsc_path"
    if ! echo "$dsc_sha256  $dsc" | sha256sum -c --quiet -; then
        rm -f "$dsc"
        echo "checksum mismatch: $dsc" >&2
        exit 1
    fi
    # The tarballs the .dsc names, checked against its Checksums-Sha256.
    awk '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 } on && NF == 3 { print $1, $3 }' "$dsc" |
        while read -r sum file; do
            fetch "$mirror/${dsc_path%/*}/$file"
            if ! echo "$sum  $sources/$file" | sha256sum -c --quiet -; then
                rm -f "$sources/$file"
                echo "checksum mismatch: $file" >&2
                exit 1
            fi
        done
    rm -rf "$dir"
    dpkg-source --no-check -x "$dsc" "$dir" >/dev/null
}

work=$(mktemp -d "/tmp/quillon-cross-deps-XXXXXX")
trap 'rm -rf "$work"' EXIT

if [ "$target" = mips-linux-gnu ]; then
    if [ ! -e "$prefix/lib/liblmdb.so" ]; then
        unpack_debian_source "$lmdb_dsc" "$lmdb_dsc_sha256" "$work/lmdb"
        make -C "$work/lmdb/libraries/liblmdb" -j"$jobs" CC="$cc" AR="$target-ar" \
            OPT="-Os -g0" XCFLAGS="-fPIC" liblmdb.a liblmdb.so >"$work/lmdb.log" 2>&1 ||
            { cat "$work/lmdb.log"; exit 1; }
        cp "$work/lmdb/libraries/liblmdb/lmdb.h" "$prefix/include/"
        # The soname Debian gives it (liblmdb.so.0).
        (cd "$work/lmdb/libraries/liblmdb" &&
            $cc -shared -Wl,-soname,liblmdb.so.0 -o liblmdb.so.0 mdb.lo midl.lo -pthread)
        cp "$work/lmdb/libraries/liblmdb/liblmdb.so.0" "$prefix/lib/"
        ln -sf liblmdb.so.0 "$prefix/lib/liblmdb.so"
        echo "built LMDB for $target"
    fi
    if [ ! -e "$prefix/lib/libmxml.so" ]; then
        unpack_debian_source "$mxml_dsc" "$mxml_dsc_sha256" "$work/mxml"
        (cd "$work/mxml" &&
            CFLAGS="-Os -fPIC" ./configure --host="$target" --prefix="$prefix" --enable-shared \
                --disable-debug >"$work/mxml.log" 2>&1 &&
            make -j"$jobs" libmxml.so.1.6 >>"$work/mxml.log" 2>&1) || { cat "$work/mxml.log"; exit 1; }
        cp "$work/mxml/mxml.h" "$prefix/include/"
        cp "$work/mxml/libmxml.so.1.6" "$prefix/lib/"
        ln -sf libmxml.so.1.6 "$prefix/lib/libmxml.so.1"
        ln -sf libmxml.so.1 "$prefix/lib/libmxml.so"
        echo "built Mini-XML for $target"
    fi
    if [ ! -e "$prefix/lib/libmbedtls.so" ]; then
        unpack_debian_source "$mbedtls_dsc" "$mbedtls_dsc_sha256" "$work/mbedtls"
        # The shared libraries with Debian's sonames (libmbedcrypto.so.7,
        # libmbedx509.so.1, libmbedtls.so.14).
        make -C "$work/mbedtls/library" -j"$jobs" CC="$cc" AR="$target-ar" CFLAGS="-Os" SHARED=1 \
            >"$work/mbedtls.log" 2>&1 || { cat "$work/mbedtls.log"; exit 1; }
        cp -r "$work/mbedtls/include/mbedtls" "$prefix/include/"
        for lib in libmbedcrypto.so.7 libmbedx509.so.1 libmbedtls.so.14; do
            cp "$work/mbedtls/library/$lib" "$prefix/lib/"
            ln -sf "$lib" "$prefix/lib/${lib%%.so.*}.so"
        done
        echo "built mbedTLS for $target"
    fi
    if [ ! -e "$prefix/lib/libz.so" ]; then
        unpack_debian_source "$zlib_dsc" "$zlib_dsc_sha256" "$work/zlib"
        # The shared library with Debian's soname (libz.so.1).
        (cd "$work/zlib" &&
            CHOST="$target" CC="$cc" AR="$target-ar" RANLIB="$target-ranlib" CFLAGS="-Os -fPIC" \
                ./configure --shared --prefix="$prefix" >"$work/zlib.log" 2>&1 &&
            make -j"$jobs" libz.so.1.2.13 >>"$work/zlib.log" 2>&1) || { cat "$work/zlib.log"; exit 1; }
        cp "$work/zlib/zlib.h" "$work/zlib/zconf.h" "$prefix/include/"
        cp "$work/zlib/libz.so.1.2.13" "$prefix/lib/"
        ln -sf libz.so.1.2.13 "$prefix/lib/libz.so.1"
        ln -sf libz.so.1 "$prefix/lib/libz.so"
        echo "built zlib for $target"
    fi
fi

if [ ! -e "$prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B "$work/googletest" \
        -DCMAKE_TOOLCHAIN_FILE="$(cd "$(dirname "$0")/.." && pwd)/cmake/toolchains/$target.cmake" \
        -DROUTER_CROSS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=MinSizeRel \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
    cmake --build "$work/googletest" -j"$jobs" >/dev/null
    cmake --install "$work/googletest" >/dev/null
    echo "built GoogleTest for $target"
fi
