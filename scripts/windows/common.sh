# Sourced by the Windows build scripts: paths, logging and the Wine environment.
# Settings (environment): WIN_BUILD_DIR (build-win), LOCALPROXY_WIN_CACHE (/var/cache/localproxy-win,
# where the cross-built dependencies are kept between runs), JOBS (all cores), LOCALPROXY_WINE_LOCALE
# (zh_CN.GB18030: the locale the Windows programs run in).
set -euo pipefail
WIN_HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
WIN_ROOT="$(cd "$WIN_HERE/../.." && pwd)"
WIN_BUILD="${WIN_BUILD_DIR:-build-win}"
case "$WIN_BUILD" in /*) ;; *) WIN_BUILD="$WIN_ROOT/$WIN_BUILD" ;; esac
WIN_CACHE="${LOCALPROXY_WIN_CACHE:-/var/cache/localproxy-win}"
WIN_PREFIX="$WIN_CACHE/prefix"
WIN_JOBS="${JOBS:-$(nproc)}"
WIN_HOST=x86_64-w64-mingw32
WIN_TOOLCHAIN="$WIN_ROOT/cmake/mingw-w64-x86_64.cmake"
# A Chinese Windows, as the program's users run it: its ANSI code page is 936 (GBK). Wine takes the
# locale from the environment of each program it starts, so only Wine is started in it
# (LC_ALL="$WIN_LOCALE" wine ...); the scripts' own tools keep theirs. deps.sh generates it.
WIN_LOCALE="${LOCALPROXY_WINE_LOCALE:-zh_CN.GB18030}"

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
say() { printf '[windows %s] %s\n' "$(date +%H:%M:%S)" "$*"; }

# A quiet, headless Wine: no display, no Mono/Gecko prompts, no menu entries written to $HOME.
wine_env() {
  export WINEDEBUG="${WINEDEBUG:--all}"
  export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}"
  export WINEARCH=win64
  export LOCALPROXY_WINE_LOCALE="$WIN_LOCALE"  # for wine-run.sh, under ctest
  unset DISPLAY WAYLAND_DISPLAY
}
