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
# The five trees (Release, ASan+UBSan, TSan, the fuzz tree, MinGW) take well under 1 GB together
# (compressed; the ASan tree's objects, the largest, are 280 MB uncompressed), but the cache also
# holds earlier versions of every object and other projects' ones: a limit below 5 GB is raised to
# 5 GB so that one tree's objects do not push out another's. A larger limit stays.
if [ -z "${CCACHE_MAXSIZE:-}" ] &&
  [ "$(numfmt --from=auto "$(ccache -k max_size)" 2>/dev/null || echo 0)" -lt 5000000000 ]; then
  export CCACHE_MAXSIZE=5G
fi
CCACHE_LAUNCHER=-DCMAKE_CXX_COMPILER_LAUNCHER=ccache
