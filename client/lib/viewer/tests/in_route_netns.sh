#!/bin/sh
# Runs "$@" in a network namespace of its own with lo up and the addresses the route tables
# probe on it: private 10.0.0.5-8 and public 203.0.113.9. Where no namespace can be made (not
# root) it runs in place and the cases that need those addresses skip.
setup='ip link set lo up'
for a in 10.0.0.5 10.0.0.6 10.0.0.7 10.0.0.8 203.0.113.9; do setup="$setup && ip addr add $a/32 dev lo"; done
if unshare -n sh -c "$setup" >/dev/null 2>&1; then
  exec unshare -n sh -c "$setup && VELMORA_ROUTE_NETNS=1 exec \"\$0\" \"\$@\"" "$@"
fi
exec "$@"
