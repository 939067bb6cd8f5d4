# Sourced by setup.sh, app.sh and fuzz.sh: picks the packages whose names differ between
# Debian releases from what the running release's package lists offer, and says whether the
# Node.js on the path can build the front-end.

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

# The clang major version for the fuzz targets: the newest clang-N installed with its
# libclang-rt-N-dev (libFuzzer and the sanitizer runtimes), else the newest pair on offer.
kr_clang_version() {
  local n
  for n in $(apt-cache pkgnames clang- 2>/dev/null | sed -n 's/^clang-\([0-9][0-9]*\)$/\1/p' | sort -rn); do
    if kr_installed "clang-$n" && kr_installed "libclang-rt-$n-dev"; then echo "$n"; return; fi
  done
  for n in $(apt-cache pkgnames clang- 2>/dev/null | sed -n 's/^clang-\([0-9][0-9]*\)$/\1/p' | sort -rn); do
    if [ -n "$(kr_candidate "libclang-rt-$n-dev")" ]; then echo "$n"; return; fi
  done
}

# Whether the node on the path is Node.js 20.19 or newer (the front-end's build tools need it).
kr_node_ok() {
  command -v node >/dev/null && command -v npm >/dev/null &&
    node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'
}
