# Sourced by the scripts here: picks the packages whose names differ between Debian releases
# from what the running release's package lists offer, says whether the Node.js on the path
# can build the front-end, and keeps the build folders on one generator.

# The version apt would install of a package, or nothing when the lists do not know it.
kr_candidate() {
  apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: //p' | grep -v '^(none)$' || true
}

kr_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# Boost's development files, 1.81 or newer: one already installed, else the release's
# default package when it is new enough, else the newest versioned one on offer.
kr_boost_package() {
  local p v
  for p in $(dpkg-query -W -f='${Package}\n' 'libboost*-dev' 2>/dev/null | grep -E '^libboost(1\.[0-9]+)?-dev$'); do
    kr_installed "$p" || continue
    v="$(dpkg-query -W -f='${Version}' "$p")"
    if dpkg --compare-versions "$v" ge 1.81; then echo "$p"; return; fi
  done
  v="$(kr_candidate libboost-dev)"
  if [ -n "$v" ] && dpkg --compare-versions "$v" ge 1.81; then echo libboost-dev; return; fi
  apt-cache pkgnames libboost 2>/dev/null | grep -E '^libboost1\.[0-9]+-dev$' | sort -t. -k2,2n |
    awk -F'[.-]' '$2 >= 81' | tail -n 1
}

# The versions the code needs. g++ 12 and CMake 3.25 (Debian 12's defaults; Debian 13's are
# newer) are the oldest it is built with: C++23's std::expected comes with libstdc++ 12, and
# CMakeLists.txt asks for CMake 3.25. So setup takes the release's g++ and cmake as they are.
# Node.js: kr_node_ok below.
# clang builds the fuzz targets only. 15 is the oldest that builds them: clang 14 cannot
# instantiate libstdc++ 12's std::expected of a type with a destructor (conditionally trivial
# special members), so every TRY over such a Result fails ("destructor of 'expected<...>' is
# implicitly deleted"). clang 15 builds the targets (not the rest of the engine, which
# captures structured bindings in lambdas, but the fuzz build compiles only what they run).
kr_clang_min=15

# The package with clang-N's libFuzzer and sanitizer runtimes: libclang-rt-N-dev from 16
# on; Debian keeps 15's in libclang-common-15-dev.
kr_clang_runtime() {
  if [ "$1" -ge 16 ]; then echo "libclang-rt-$1-dev"; else echo "libclang-common-$1-dev"; fi
}

# The clang majors known here, newest first: those installed and those the lists offer.
kr_clang_majors() {
  { dpkg-query -W -f='${Package}\n' 'clang-[0-9]*' 2>/dev/null; apt-cache pkgnames clang- 2>/dev/null; } |
    sed -n 's/^clang-\([0-9][0-9]*\)$/\1/p' | sort -rnu
}

# The clang major version for the fuzz targets: the newest clang-N (N >= kr_clang_min)
# installed with its runtimes, else the newest such pair on offer, else nothing. An older
# clang installed is passed over.
kr_clang_version() {
  local n
  for n in $(kr_clang_majors); do
    [ "$n" -ge "$kr_clang_min" ] || continue
    if kr_installed "clang-$n" && kr_installed "$(kr_clang_runtime "$n")"; then echo "$n"; return; fi
  done
  for n in $(kr_clang_majors); do
    [ "$n" -ge "$kr_clang_min" ] || continue
    if [ -n "$(kr_candidate "clang-$n")" ] && [ -n "$(kr_candidate "$(kr_clang_runtime "$n")")" ]; then echo "$n"; return; fi
  done
}

# Whether the node on the path is Node.js 20.19 or newer (the front-end's build tools need it).
kr_node_ok() {
  command -v node >/dev/null && command -v npm >/dev/null &&
    node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'
}

# Every build folder is built with Ninja. cmake cannot switch a folder's generator, so one
# configured for another (an older checkout's) is configured anew.
kr_ninja_folder() {
  if [ -f "$1/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$1/CMakeCache.txt"; then
    rm -rf "$1"
  fi
}
