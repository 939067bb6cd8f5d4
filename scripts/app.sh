#!/usr/bin/env bash
# Builds the web front-end into app/dist, where the C++ build embeds it from (only when
# something it is built from changed).
#   bash scripts/app.sh          install (when needed) and build
#   bash scripts/app.sh --test   also run the front-end's unit tests; a missing Node fails
# Without Node and without --test it warns and leaves the engine to serve its fallback page.
set -euo pipefail
. "$(dirname "$0")/debian.sh"
cd "$(dirname "$0")/../app"

testing=0
if [ "${1:-}" = "--test" ]; then testing=1; fi

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  if [ $testing -eq 1 ]; then
    echo "app: node and npm are needed to build the front-end" >&2
    exit 1
  fi
  echo "app: node/npm not found; the engine will serve its fallback page" >&2
  exit 0
fi

# Vite needs Node.js 20.19 or newer; say so plainly instead of failing deep inside the build.
if ! kr_node_ok; then
  echo "app: Node.js 20.19 or newer is needed to build the front-end (found $(node --version))" >&2
  if [ $testing -eq 1 ]; then exit 1; fi
  exit 0
fi

# Reinstall only when the lock file changed since the last install (or nothing is installed).
stamp=node_modules/.kr-lock-sha256
want="$(sha256sum package-lock.json | cut -d' ' -f1)"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "app: installing the front-end's npm packages (npm ci)"
  # The browser tests drive Debian's chromium; no npm package may fetch a browser of its own.
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
  echo "$want" >"$stamp"
fi

if [ $testing -eq 1 ]; then
  echo "app: running the front-end's tests"
  npm test
fi

# app/dist is embedded by the engine's build, so rewriting it with the same content costs a
# compile and a link. The build runs only when its inputs (every file here but the installed
# packages, the output and the browser tests; and the Node.js version) or app/dist itself
# changed since the last build.
digest() { sort -z | xargs -0 -r sha256sum | sha256sum | cut -d' ' -f1; }
inputs() {
  { node --version
    find . \( -path ./node_modules -o -path ./dist -o -path ./e2e \) -prune -o -type f -print0 | digest
  } | sha256sum | cut -d' ' -f1
}
output() { if [ -d dist ]; then find dist -type f -print0 | digest; fi; }
built=node_modules/.kr-dist-sha256
if [ -f "$built" ] && [ "$(cat "$built")" = "$(inputs) $(output)" ]; then
  exit 0
fi
echo "app: building the front-end (app/dist)"
npm run build --silent
echo "$(inputs) $(output)" >"$built"
