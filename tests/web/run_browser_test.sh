#!/bin/sh
# A test file of this folder (the dashboard's by default) in Debian's
# chromium; skipped (77) when chromium or the npm packages (npm ci --prefix
# tests/web) are not there.
dir=$(cd "$(dirname "$0")" && pwd)
if [ ! -x "${VEDRANO_CHROMIUM:-/usr/bin/chromium}" ]; then
  echo "no chromium at ${VEDRANO_CHROMIUM:-/usr/bin/chromium}"; exit 77
fi
if [ ! -d "$dir/node_modules/puppeteer-core" ]; then
  echo "puppeteer-core is not installed: npm ci --prefix tests/web"; exit 77
fi
exec node --test "$dir/${1:-dashboard.test.mjs}"
