#!/usr/bin/env bash
# Installs the Debian packages of the Windows build (cross compiler, Wine, source-package tools),
# then cross-builds the Windows libraries from Debian's source packages into $WIN_PREFIX:
#   OpenSSL 3 (static libcrypto, libssl), libsodium, yaml-cpp, RE2, GoogleTest, fmt, and the
#   single-header cpp-httplib; Asio and nlohmann-json headers are copied from Debian's -dev packages.
# The prefix is reused while its stamp matches: a hash of this recipe, the toolchain file, the
# cross compiler's version and the Debian versions of every source. Runs as root on Debian 12.
source "$(dirname "$0")/common.sh"

# ---- packages ----
packages=(
  g++-mingw-w64-x86-64-posix ccache wine wine64
  cmake ninja-build make pkg-config dpkg-dev xz-utils perl python3 python3-six unicode-data
  autoconf automake libtool libasio-dev nlohmann-json3-dev curl ca-certificates iproute2 locales
)
need_update=0
# apt-get source needs deb-src entries; take them from the same archive as the binary ones.
if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      > /etc/apt/sources.list.d/localproxy-src.sources
  else
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > /etc/apt/sources.list.d/localproxy-src.list
  fi
  need_update=1
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ -z "$(apt-cache showsrc openssl 2>/dev/null)" ] && need_update=1
if [ ${#missing[@]} -gt 0 ] || [ $need_update = 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  t=$(now)
  apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    say "installing: ${missing[*]}"
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  say "packages: $(since "$t") s"
fi

# The locale the Windows programs run in under Wine (common.sh), generated once.
charmap="$(LC_ALL="$WIN_LOCALE" locale charmap 2>/dev/null)"
if [ "${charmap,,}" != "$(echo "${WIN_LOCALE#*.}" | tr '[:upper:]' '[:lower:]')" ]; then
  t=$(now)
  localedef -i "${WIN_LOCALE%%.*}" -f "${WIN_LOCALE#*.}" "$WIN_LOCALE"
  say "locale $WIN_LOCALE: $(since "$t") s"
fi

# ---- the prefix ----
sources=(openssl libsodium yaml-cpp re2 googletest fmtlib cpp-httplib)
# The recipe is this file from the line below on: adding a package above leaves the prefix valid.
key="$( {
  sed -n '/^# ---- the prefix ----$/,$p' "$WIN_HERE/deps.sh"
  cat "$WIN_TOOLCHAIN"
  "$WIN_HOST-g++-posix" --version | head -1
  dpkg-query -W mingw-w64-x86-64-dev libasio-dev nlohmann-json3-dev
  for s in "${sources[@]}"; do
    apt-cache showsrc --only-source "$s" | sed -n 's/^Version: /'"$s"' /p' | sort -V | tail -1
  done
} | sha256sum | cut -c1-16)"
mkdir -p "$WIN_CACHE"
exec 9>"$WIN_CACHE/.lock"
flock 9  # one build of the prefix at a time; a second caller waits, then finds it made
if [ "$(cat "$WIN_PREFIX/.stamp" 2>/dev/null)" = "$key" ]; then
  say "dependencies up to date ($key)"
  exit 0
fi

t0=$(now)
work="$WIN_CACHE/work"
logs="$WIN_CACHE/logs"
rm -rf "$WIN_PREFIX" "$work" "$logs"
mkdir -p "$WIN_PREFIX/include" "$WIN_PREFIX/lib/pkgconfig" "$work" "$logs"
export CC="$WIN_HOST-gcc-posix" CXX="$WIN_HOST-g++-posix"

# Runs a step with its output in a log; on failure shows the log's end.
step() {
  local name="$1"
  shift
  if ! "$@" >"$logs/$name.log" 2>&1; then
    echo "windows deps: $name failed; end of $logs/$name.log:" >&2
    tail -40 "$logs/$name.log" >&2
    exit 1
  fi
}

# Unpacks a Debian source package and echoes its directory. Falls back to the upstream tarball
# alone when the archive serves the tarball but not the .dsc (seen for a fresh security update).
fetch() {
  local pkg="$1" d="$work/src-$1" tarball
  mkdir -p "$d"
  if ! (cd "$d" && apt-get source -qq "$pkg" >"$logs/fetch-$pkg.log" 2>&1); then
    (cd "$d" && rm -rf ./* && apt-get source -qq --tar-only "$pkg" >>"$logs/fetch-$pkg.log" 2>&1) ||
      { echo "apt-get source $pkg failed (see $logs/fetch-$pkg.log)" >&2; return 1; }
    tarball="$(ls "$d"/*.orig.tar.* | grep -v '\.asc$' | head -1)"
    tar -xf "$tarball" -C "$d"
    echo "windows deps: $pkg is built from its upstream tarball, without Debian's patches" >&2
  fi
  find "$d" -mindepth 1 -maxdepth 1 -type d | head -1
}

cmake_dep() {  # name source-dir cmake-args...
  local name="$1" src="$2"
  shift 2
  step "$name-configure" cmake -S "$src" -B "$work/build-$name" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$WIN_TOOLCHAIN" -DMINGW_DEPS_PREFIX="$WIN_PREFIX" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$WIN_PREFIX" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@"
  step "$name-build" cmake --build "$work/build-$name" -j "$WIN_JOBS"
  step "$name-install" cmake --install "$work/build-$name"
}

t=$(now)
cp -r /usr/include/asio /usr/include/asio.hpp /usr/include/nlohmann "$WIN_PREFIX/include/"
mkdir -p "$WIN_PREFIX/share/cmake"
cp -r /usr/share/cmake/nlohmann_json "$WIN_PREFIX/share/cmake/"
src="$(fetch cpp-httplib)"
cp "$src/httplib.h" "$WIN_PREFIX/include/httplib.h"
say "headers: $(since "$t") s"

t=$(now)
src="$(fetch openssl)"
mkdir -p "$work/build-openssl"
(
  cd "$work/build-openssl"
  # Static libraries only, everything built into libcrypto: no engines, no loadable modules.
  step openssl-configure env AR="$WIN_HOST-ar" RANLIB="$WIN_HOST-ranlib" RC="$WIN_HOST-windres" \
    "$src/Configure" mingw64 --prefix="$WIN_PREFIX" --libdir=lib --openssldir="$WIN_PREFIX/ssl" \
    no-shared no-module no-tests no-engine no-dso no-legacy
  step openssl-build make -j"$WIN_JOBS" build_libs
  step openssl-install make install_dev
)
say "openssl: $(since "$t") s"

t=$(now)
src="$(fetch libsodium)"
# The Debian tarball is a repository snapshot without ./configure.
[ -x "$src/configure" ] || step libsodium-autogen sh -c "cd '$src' && ./autogen.sh -s"
mkdir -p "$work/build-libsodium"
(
  cd "$work/build-libsodium"
  step libsodium-configure "$src/configure" --host="$WIN_HOST" --prefix="$WIN_PREFIX" \
    --disable-shared --enable-static --disable-dependency-tracking
  step libsodium-build make -j"$WIN_JOBS"
  step libsodium-install make install
)
# Linked statically: the headers must not declare the functions as DLL imports.
sed -i 's|^Cflags:.*|& -DSODIUM_STATIC|' "$WIN_PREFIX/lib/pkgconfig/libsodium.pc"
say "libsodium: $(since "$t") s"

t=$(now)
src="$(fetch re2)"
# Debian's +dfsg tarball drops RE2's generated tables; make them as Debian's build does.
if [ ! -f "$src/re2/perl_groups.cc" ]; then
  step re2-tables sh -c "cd '$src' && perl re2/make_perl_groups.pl > re2/perl_groups.cc &&
    python3 re2/make_unicode_casefold.py > re2/unicode_casefold.cc &&
    python3 re2/make_unicode_groups.py > re2/unicode_groups.cc"
fi
cmake_dep re2 "$src" -DRE2_BUILD_TESTING=OFF
[ -f "$WIN_PREFIX/lib/pkgconfig/re2.pc" ] || cat >"$WIN_PREFIX/lib/pkgconfig/re2.pc" <<PC
prefix=$WIN_PREFIX
Name: re2
Description: RE2 regular expressions
Version: 0
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -lre2
PC
say "re2: $(since "$t") s"

t=$(now)
src="$(fetch yaml-cpp)"
cmake_dep yaml-cpp "$src" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
  -DYAML_CPP_BUILD_CONTRIB=OFF
src="$(fetch fmtlib)"
cmake_dep fmt "$src" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
src="$(fetch googletest)"
cmake_dep googletest "$src" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
say "yaml-cpp, fmt, googletest: $(since "$t") s"

# The single header, with TLS through the static OpenSSL and the Windows certificate store.
cat >"$WIN_PREFIX/lib/pkgconfig/cpp-httplib.pc" <<PC
prefix=$WIN_PREFIX
Name: cpp-httplib
Description: HTTP server and client in one header
Version: $(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$WIN_PREFIX/include/httplib.h")
Cflags: -I\${prefix}/include -DCPPHTTPLIB_OPENSSL_SUPPORT
Libs: -L\${prefix}/lib -lssl -lcrypto -lbcrypt -lcrypt32 -lws2_32
PC

rm -rf "$work"
echo "$key" >"$WIN_PREFIX/.stamp"
say "dependencies built in $(since "$t0") s ($key)"
