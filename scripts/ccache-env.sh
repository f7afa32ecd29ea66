# Sourced by the scripts that compile (build.sh, fuzz.sh, windows/build.sh): every tree compiles
# through ccache (CCACHE_LAUNCHER goes on the cmake configure line), with its cache outside the
# checkout, so that the next run, and the next clone wherever it lies, finds the objects made here.
# The cache is ccache's own default, ${XDG_CACHE_HOME:-$HOME/.cache}/ccache, or $CCACHE_DIR.
# The caller has installed ccache (deps.sh).
lp_checkout="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Paths under the checkout are hashed relative to the build directory, and the build directory's
# own path is not hashed (the -g1 sanitizer trees would hash it for their debug information): a
# clone at another path hits the same entries.
export CCACHE_BASEDIR="$lp_checkout" CCACHE_NOHASHDIR=true
# The five trees (Release, ASan+UBSan, TSan, the fuzz tree, MinGW) take about 3 GB together; below
# 8 GB one tree's objects would push out another's. A larger limit configured by the user stays.
if [ -z "${CCACHE_MAXSIZE:-}" ] &&
  [ "$(numfmt --from=auto "$(ccache -k max_size)" 2>/dev/null || echo 0)" -lt 8000000000 ]; then
  export CCACHE_MAXSIZE=8G
fi
CCACHE_LAUNCHER=-DCMAKE_CXX_COMPILER_LAUNCHER=ccache
