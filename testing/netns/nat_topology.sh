#!/usr/bin/env bash
# Builds (or removes) a small routed network of network namespaces with NAT routers, for tests
# of UDP hole punching. Root only.
#
#   nat_topology.sh up PREFIX NAT_A NAT_B LOSS
#   nat_topology.sh loss PREFIX LOSS
#   nat_topology.sh down PREFIX
#
# NAT kinds: none, eim (masquerade: one public port per socket, whatever the destination) and
# random (masquerade fully-random: a new public port for every destination).
# LOSS (0..100) drops that percentage of the packets crossing the public router, in both
# directions, with an nftables rule (numgen random mod 100 < LOSS drop).
#
#   PREFIX-ha  10.0.1.2/24  --  10.0.1.1/24 PREFIX-na 192.0.2.2/24  --  192.0.2.1/24 PREFIX-pub (pa)
#   PREFIX-hb  10.0.2.2/24  --  10.0.2.1/24 PREFIX-nb 198.51.100.2/24 -- 198.51.100.1/24 PREFIX-pub (pb)
#   PREFIX-pub also holds 203.0.113.1 and 203.0.113.2 (for servers on the public side).
#
# A NAT router drops unsolicited packets addressed to itself, as home routers do; that also
# keeps such a packet from leaving a connection-tracking entry that would make the router move
# its own host's mapping to another port.
#
# Every name begins with PREFIX, so "down PREFIX" removes everything "up" made; "up" removes
# what it made when a step fails.
set -euo pipefail

usage() {
  echo "usage: $0 up PREFIX NAT_A NAT_B LOSS | loss PREFIX LOSS | down PREFIX" >&2
  exit 2
}

down() {
  local prefix=$1 ns
  for ns in ha hb na nb pub; do
    if [ -e "/var/run/netns/$prefix-$ns" ]; then ip netns del "$prefix-$ns" || true; fi
  done
}

nat_rule() {
  case "$1" in
    none) echo "" ;;
    eim) echo "masquerade" ;;
    random) echo "masquerade fully-random" ;;
    *) echo "unknown NAT kind $1" >&2; exit 2 ;;
  esac
}

check_loss() {
  case "$1" in
    ''|*[!0-9]*) echo "LOSS must be 0..100" >&2; exit 2 ;;
  esac
  [ "$1" -le 100 ] || { echo "LOSS must be 0..100" >&2; exit 2; }
}

set_loss() {
  local prefix=$1 loss=$2
  ip netns exec "$prefix-pub" nft flush chain inet loss forward
  if [ "$loss" -ge 100 ]; then
    ip netns exec "$prefix-pub" nft add rule inet loss forward drop
  elif [ "$loss" -gt 0 ]; then
    ip netns exec "$prefix-pub" nft add rule inet loss forward numgen random mod 100 "<" "$loss" drop
  fi
}

router() {
  local prefix=$1 ns=$2 lan=$3 wan=$4 gateway=$5 rule=$6
  ip -n "$prefix-$ns" addr add "$lan" dev lan
  ip -n "$prefix-$ns" addr add "$wan" dev wan
  ip -n "$prefix-$ns" link set dev lan up
  ip -n "$prefix-$ns" link set dev wan up
  ip -n "$prefix-$ns" route add default via "$gateway"
  ip netns exec "$prefix-$ns" sysctl -qw net.ipv4.ip_forward=1
  if [ -n "$rule" ]; then
    ip netns exec "$prefix-$ns" nft -f - <<NFT
table ip nat {
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    oifname "wan" $rule
  }
}
table ip filter {
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "wan" ct state new drop
  }
}
NFT
  fi
}

host() {
  local prefix=$1 ns=$2 address=$3 gateway=$4
  ip -n "$prefix-$ns" addr add "$address" dev eth0
  ip -n "$prefix-$ns" link set dev eth0 up
  ip -n "$prefix-$ns" route add default via "$gateway"
}

up() {
  local prefix=$1 rule_a rule_b ns
  rule_a=$(nat_rule "$2")
  rule_b=$(nat_rule "$3")
  check_loss "$4"
  trap 'down "$prefix"' ERR
  for ns in ha hb na nb pub; do
    ip netns add "$prefix-$ns"
    ip -n "$prefix-$ns" link set dev lo up
  done
  # Each pair is made inside one namespace with its peer placed in the other at once, so no
  # interface name is ever taken in the caller's namespace.
  ip -n "$prefix-ha" link add name eth0 type veth peer name lan netns "$prefix-na"
  ip -n "$prefix-hb" link add name eth0 type veth peer name lan netns "$prefix-nb"
  ip -n "$prefix-pub" link add name pa type veth peer name wan netns "$prefix-na"
  ip -n "$prefix-pub" link add name pb type veth peer name wan netns "$prefix-nb"

  host "$prefix" ha 10.0.1.2/24 10.0.1.1
  host "$prefix" hb 10.0.2.2/24 10.0.2.1
  router "$prefix" na 10.0.1.1/24 192.0.2.2/24 192.0.2.1 "$rule_a"
  router "$prefix" nb 10.0.2.1/24 198.51.100.2/24 198.51.100.1 "$rule_b"

  ip -n "$prefix-pub" addr add 192.0.2.1/24 dev pa
  ip -n "$prefix-pub" addr add 198.51.100.1/24 dev pb
  ip -n "$prefix-pub" addr add 203.0.113.1/32 dev lo
  ip -n "$prefix-pub" addr add 203.0.113.2/32 dev lo
  ip -n "$prefix-pub" link set dev pa up
  ip -n "$prefix-pub" link set dev pb up
  ip netns exec "$prefix-pub" sysctl -qw net.ipv4.ip_forward=1
  ip netns exec "$prefix-pub" nft -f - <<NFT
table inet loss {
  chain forward {
    type filter hook forward priority 0; policy accept;
  }
}
NFT
  set_loss "$prefix" "$4"
  trap - ERR
}

[ $# -ge 2 ] || usage
case "$1" in
  up) [ $# -eq 5 ] || usage; up "$2" "$3" "$4" "$5" ;;
  loss) [ $# -eq 3 ] || usage; check_loss "$3"; set_loss "$2" "$3" ;;
  down) [ $# -eq 2 ] || usage; down "$2" ;;
  *) usage ;;
esac
