#!/bin/sh
# The dashboard bound to an address other than loopback asks for a token.
# Runs in a network namespace of its own, where 192.0.2.1 (a documentation
# address) sits on the namespace's loopback device: nothing leaves it.
# Usage: netns_test.sh VEDRANO CLIP
set -u
command=$1 clip=$2
if [ "${IN_NAMESPACE:-}" != 1 ]; then
  unshare -n true 2>/dev/null || { echo "cannot make a network namespace here"; exit 77; }
  exec env IN_NAMESPACE=1 unshare -n sh "$0" "$@"
fi
ip link set lo up && ip addr add 192.0.2.1/32 dev lo || exit 1
work=$(mktemp -d)
fail=0
check() { # what expected actual
  if [ "$2" = "$3" ]; then echo "ok: $1"; else echo "FAILED: $1: expected $2, got $3"; fail=1; fi
}
"$command" --serve 192.0.2.1:8080 --loop --no-realtime --fps 20 "$clip" 2>"$work/err" &
pid=$!
trap 'kill $pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  grep -q "dashboard is at" "$work/err" && break
  sleep 0.1
done
path=$(sed -n 's/.*a token: it is in \([^ ]*\) (.*/\1/p' "$work/err")
[ -n "$path" ] && [ -f "$path" ] || { echo "FAILED: no token file named"; cat "$work/err"; exit 1; }
token=$(cat "$path")
check "the token file is 0600" 600 "$(stat -c %a "$path")"
url=http://192.0.2.1:8080
code() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$@"; }
for route in / /api/state /api/schema /metrics /snapshot.png /heatmap.png /stream.mjpg /events /missing; do
  check "$route without the token" 401 "$(code "$url$route")"
done
check "/healthz without the token" 200 "$(code "$url/healthz")"
check "/metrics with the token" 200 "$(code -H "Authorization: Bearer $token" "$url/metrics")"
check "POST without the token" 401 "$(code -X POST -H 'Content-Type: application/json' -d '{"delta":99}' "$url/api/settings")"
check "a wrong token" 401 "$(code -H "Authorization: Bearer x$token" "$url/api/state")"
check "the Bearer token" 200 "$(code -H "Authorization: Bearer $token" "$url/api/state")"
check "a foreign Host even with the token" 403 "$(code -H "Authorization: Bearer $token" -H 'Host: attacker.example' "$url/api/state")"
check "the page with the token once" 303 "$(code -c "$work/jar" "$url/?token=$token")"
grep -q "vedrano_session" "$work/jar" && jar=ok || jar=missing
check "a session cookie" ok "$jar"
check "the page with the cookie" 200 "$(code -b "$work/jar" "$url/")"
check "the API with the cookie" 200 "$(code -b "$work/jar" "$url/api/state")"
check "POST with the cookie" 200 "$(code -b "$work/jar" -X POST -H 'Content-Type: application/json' -H "Origin: $url" -d '{"delta":41}' "$url/api/settings")"
check "the change made" 41 "$(curl -s -b "$work/jar" "$url/api/state" | sed -n 's/.*"delta":\([0-9]*\).*/\1/p')"
if grep -q "$token" "$work/err"; then check "the token kept out of the log" absent present; fi
kill -INT $pid
wait $pid
check "exit status after SIGINT" 0 $?
exit $fail
