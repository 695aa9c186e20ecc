# Sourced by scripts/test and scripts/demo: both build the same tree, so they
# configure it the same way (a difference would rebuild it from scratch).
#   hx_configure_test_tree ROOT BUILD
hx_configure_test_tree() {
  local root="$1" build="$2"
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
  # Fresh clones in other directories still hit the cache.
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  # The test targets use precompiled headers; these let ccache cache their users.
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
  # -g1 keeps the line tables and inlined frames a sanitizer report names, and
  # drops the variable locations that made up a third of every compile.
  # The programs link the libraries statically and without PIE: a process then
  # has no relocations to apply at start, where relocating the sanitizers' data
  # in a hundred shared libraries cost every test process a quarter second.
  # lld (scripts/setup installs it) links them three times faster than ld.
  # clang compiles the sanitized tree in about 60% of GCC's time; a tree
  # configured with another compiler is configured afresh.
  if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++$' "$build/CMakeCache.txt"; then
    rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
  fi
  cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG="-g1 -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
    -DCMAKE_EXE_LINKER_FLAGS="-no-pie -fuse-ld=lld" \
    -DHX_SANITIZE=ON -DHX_BUILD_TESTS=ON >/dev/null
}
