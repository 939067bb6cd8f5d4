#!/usr/bin/env bash
# What scripts/setup.sh chooses and installs, against a fake Debian: dpkg-query, apt-cache
# and apt-get on the PATH answer from two lists (installed, offered), and apt-get install
# adds to the installed one. Registered with CTest as scripts.setup.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

fake="$(mktemp -d)"
trap 'rm -rf "$fake"' EXIT
mkdir -p "$fake/bin"

# Lines "package version" in $KR_FAKE/installed and $KR_FAKE/offered.
cat >"$fake/bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
fmt='' pats=()
for a; do
  case $a in
    -W) ;;
    -f=*) fmt=${a#-f=} ;;
    *) pats+=("$a") ;;
  esac
done
rc=0
for pat in "${pats[@]}"; do
  found=0
  while read -r p v; do
    [[ $p == $pat ]] || continue
    found=1
    out=${fmt//'${Package}'/$p}
    out=${out//'${Version}'/$v}
    out=${out//'${Status}'/install ok installed}
    printf '%b' "$out"
  done <"$KR_FAKE/installed"
  if [ $found -eq 0 ]; then echo "dpkg-query: no packages found matching $pat" >&2; rc=1; fi
done
exit $rc
EOF
cat >"$fake/bin/apt-cache" <<'EOF'
#!/usr/bin/env bash
case $1 in
  policy)
    v="$(awk -v p="$2" '$1 == p {print $2}' "$KR_FAKE/offered")"
    printf '%s:\n  Candidate: %s\n' "$2" "${v:-(none)}"
    ;;
  pkgnames)
    awk -v p="$2" 'index($1, p) == 1 {print $1}' "$KR_FAKE/offered"
    ;;
esac
EOF
cat >"$fake/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "apt-get $*" >>"$KR_FAKE/apt.log"
if [ "$1" = install ]; then
  for a in "${@:2}"; do
    case $a in
      -*) ;;
      *) echo "$a $(awk -v p="$a" '$1 == p {print $2}' "$KR_FAKE/offered")" >>"$KR_FAKE/installed" ;;
    esac
  done
fi
EOF
# A Node.js new enough, so the rows do not depend on this machine's.
printf '#!/bin/sh\nexit 0\n' >"$fake/bin/node"
printf '#!/bin/sh\nexit 0\n' >"$fake/bin/npm"
printf '#!/bin/sh\nexec "$@"\n' >"$fake/bin/sudo"
chmod +x "$fake/bin/"*

export KR_FAKE="$fake"
export PATH="$fake/bin:$PATH"
unset KR_SETUP_CLANG KR_SETUP_EXTRA

# The release's other packages, offered in every row: Boost 1.81 is installed.
base_installed="libboost1.81-dev 1.81.0-5"
base_offered="libboost-dev 1.74.0.3
libboost1.81-dev 1.81.0-5"
# "14 19" gives the pairs clang-14 with its runtimes and clang-19 with libclang-rt-19-dev (a
# runtime package named as Debian names it: libclang-common-N-dev up to 15);
# "19c" clang-19 alone (its runtime package missing).
pairs() {
  local n m
  for n in $1; do
    m=${n%c}
    echo "clang-$m 1:$m.0"
    if [ "$m" = "$n" ]; then
      if [ "$m" -ge 16 ]; then echo "libclang-rt-$m-dev 1:$m.0"; else echo "libclang-common-$m-dev 1:$m.0"; fi
    fi
  done
}
world() {
  { echo "$base_installed"; pairs "$1"; } | sed '/^$/d' >"$fake/installed"
  { echo "$base_offered"; pairs "$2"; } | sed '/^$/d' >"$fake/offered"
  : >"$fake/apt.log"
}

failed=0 passed=0
check() {
  local name=$1 got=$2 want=$3
  if [ "$got" = "$want" ]; then
    passed=$((passed + 1))
  else
    echo "FAIL $name: got '$got', want '$want'"
    failed=$((failed + 1))
  fi
}

# kr_clang_version: installed pairs, pairs on offer, the version chosen ("" when none fits).
while IFS='|' read -r name installed offered want; do
  world "$installed" "$offered"
  got="$(. "$here/debian.sh"; kr_clang_version)"
  check "clang: $name" "$got" "$want"
done <<'EOF'
14 installed, 16 and 19 on offer: the newest on offer|14|14 16 19|19
only 14, installed and on offer|14|14|
19 installed is kept over a newer one on offer|14 19|14 19 22|19
16 installed, the minimum, is kept|16|16 19|16
clang-19 without its runtime installed: taken from the offer|19c|19|19
15, the oldest that builds the targets, with its runtimes|14|14 15|15
clang 15 without its runtimes, and 14|14|14 15c|
14 installed beside 15 on offer without runtimes|14|15c|
a newer clang on offer without its runtime is passed over|14|14 16 19c|16
nothing installed|  |13 14 16|16
nothing installed or on offer| | |
EOF

# setup.sh end to end: its exit status, what it installs, and what a second run installs.
installs() { sed -n 's/^apt-get install .*--no-install-recommends //p' "$fake/apt.log" | tr ' ' '\n' | sort | tr '\n' ' '; }
has() { case " $1 " in *" $2 "*) echo yes ;; *) echo no ;; esac; }

world "14" "14 16 19"
out="$(KR_SETUP_CLANG=1 bash "$here/setup.sh" --test 2>&1)"
check "setup: exit with 14 installed" "$?" 0
check "setup: clang-19 installed" "$(has "$(installs)" clang-19)" yes
check "setup: libclang-rt-19-dev installed" "$(has "$(installs)" libclang-rt-19-dev)" yes
check "setup: chromium for the tests" "$(has "$(installs)" chromium)" yes
: >"$fake/apt.log"
KR_SETUP_CLANG=1 bash "$here/setup.sh" --test >/dev/null 2>&1
check "setup: a second run installs nothing" "$(installs)" ""

world "14" "13 14 15c"
out="$(KR_SETUP_CLANG=1 bash "$here/setup.sh" --test 2>&1)"
check "setup: stops when no clang fits" "$?" 1
check "setup: says why in one line" "$out" "setup: the fuzz targets need clang 15 or newer with its runtimes (installed: 14), and this release's packages offer none: install clang-N with libclang-rt-N-dev (N >= 15) and run this again"
check "setup: installs nothing before it stops" "$(installs)" ""

# The run command's set: what building and running needs, none of what only the tests use.
world "" ""
bash "$here/setup.sh" >/dev/null 2>&1
run="$(installs)"
for p in g++ cmake ninja-build pkg-config libsqlite3-dev ffmpeg fonts-noto-cjk brotli; do
  check "run: installs $p" "$(has "$run" "$p")" yes
done
for p in chromium nginx libgtest-dev libbenchmark-dev lld zbar-tools librsvg2-bin clang-19; do
  check "run: leaves $p to the tests" "$(has "$run" "$p")" no
done
: >"$fake/apt.log"
bash "$here/setup.sh" --test >/dev/null 2>&1
test_adds="$(installs)"
check "test: adds chromium" "$(has "$test_adds" chromium)" yes
check "test: adds nothing the run command installed" "$(has "$test_adds" ffmpeg)" no

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
