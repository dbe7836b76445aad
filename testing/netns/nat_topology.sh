#!/usr/bin/env bash
# Builds (or removes) a small routed network of network namespaces with NAT routers, for tests
# of UDP hole punching. Root only.
#
#   nat_topology.sh up PREFIX NAT_A NAT_B LOSS
#   nat_topology.sh loss PREFIX LOSS
#   nat_topology.sh rate PREFIX MBIT   (0 removes the limit)
#   nat_topology.sh flush PREFIX ROUTER
#   nat_topology.sh drop PREFIX MATCH...   (one more drop rule on the public router)
#   nat_topology.sh down PREFIX
#
# NAT kinds: none, eim (masquerade: one public port per socket, whatever the destination),
# random (masquerade fully-random: a new public port for every destination) and full (eim that
# also lets in packets from anyone to a mapped port: endpoint-independent filtering). NAT_B may
# be shared instead: host B then sits behind NAT A too (its second LAN, 10.0.2.1 on NAT A), NAT A
# is full and hairpins (a host reaches the other through 192.0.2.2), and the hosts cannot reach
# each other on their private addresses. NAT B is not built then.
# A full NAT keeps each host's ports (host A binds in 20000-29999, host B in 30000-39999, so
# their ports never meet on the public address) and forwards those ranges to their host.
# LOSS (0..100) drops that percentage of the packets crossing the public router, in both
# directions, with an nftables rule (numgen random mod 100 < LOSS drop).
# MBIT limits each of the public router's links (pa towards NAT A, pb towards NAT B) to that rate
# with a tbf qdisc (burst of 1 ms of traffic, at least 64 KiB; 50 ms queue); removing the
# namespaces removes it too.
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
  echo "usage: $0 up PREFIX NAT_A NAT_B LOSS | loss PREFIX LOSS | rate PREFIX MBIT | flush PREFIX na|nb | drop PREFIX MATCH... | down PREFIX" >&2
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
    full) echo "masquerade" ;;
    *) echo "unknown NAT kind $1" >&2; exit 2 ;;
  esac
}

check_loss() {
  case "$1" in
    ''|*[!0-9]*) echo "LOSS must be 0..100" >&2; exit 2 ;;
  esac
  [ "$1" -le 100 ] || { echo "LOSS must be 0..100" >&2; exit 2; }
}

set_rate() {
  local prefix=$1 rate=$2 dev burst
  case "$rate" in
    ''|*[!0-9]*) echo "MBIT must be a whole number" >&2; exit 2 ;;
  esac
  burst=$((rate * 125))
  [ "$burst" -ge 65536 ] || burst=65536
  for dev in pa pb; do
    if [ "$rate" -eq 0 ]; then
      ip netns exec "$prefix-pub" tc qdisc del dev "$dev" root 2>/dev/null || true
    else
      ip netns exec "$prefix-pub" tc qdisc replace dev "$dev" root tbf rate "${rate}mbit" \
        burst "$burst" latency 50ms
    fi
  done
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

# Endpoint-independent filtering: new packets to the public address on a host's port range go to
# that host (from outside, or hairpinned from inside); a hairpinned packet leaves with the public
# address as its source, so the answer comes back through the router.
full_cone() {
  local prefix=$1 ns=$2 public=$3 shared=$4 forward_a="" forward_b="" private=""
  if [ "$ns" = na ]; then
    forward_a="ip daddr $public udp dport 20000-29999 dnat to 10.0.1.2"
  fi
  if [ "$ns" = nb ] || [ "$shared" = yes ]; then
    forward_b="ip daddr $public udp dport 30000-39999 dnat to 10.0.2.2"
  fi
  if [ "$shared" = yes ]; then
    private='iifname { "lan", "lan2" } oifname { "lan", "lan2" } ct status & dnat == 0 drop'
  fi
  ip netns exec "$prefix-$ns" nft -f - <<NFT
table ip cone {
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    $forward_a
    $forward_b
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    oifname != "wan" ct status dnat ip saddr 10.0.0.0/16 snat to $public
  }
  chain forward {
    type filter hook forward priority 0; policy accept;
    $private
  }
}
NFT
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
  local prefix=$1 kind_a=$2 kind_b=$3 rule_a rule_b ns shared=no
  if [ "$kind_b" = shared ]; then
    shared=yes
    kind_a=full
    kind_b=none
  fi
  rule_a=$(nat_rule "$kind_a")
  rule_b=$(nat_rule "$kind_b")
  check_loss "$4"
  trap 'down "$prefix"' ERR
  for ns in ha hb na nb pub; do
    ip netns add "$prefix-$ns"
    ip -n "$prefix-$ns" link set dev lo up
  done
  ip netns exec "$prefix-ha" sysctl -qw net.ipv4.ip_local_port_range="20000 29999"
  ip netns exec "$prefix-hb" sysctl -qw net.ipv4.ip_local_port_range="30000 39999"
  # Each pair is made inside one namespace with its peer placed in the other at once, so no
  # interface name is ever taken in the caller's namespace.
  ip -n "$prefix-ha" link add name eth0 type veth peer name lan netns "$prefix-na"
  if [ "$shared" = yes ]; then
    ip -n "$prefix-hb" link add name eth0 type veth peer name lan2 netns "$prefix-na"
    ip -n "$prefix-na" addr add 10.0.2.1/24 dev lan2
    ip -n "$prefix-na" link set dev lan2 up
  else
    ip -n "$prefix-hb" link add name eth0 type veth peer name lan netns "$prefix-nb"
  fi
  ip -n "$prefix-pub" link add name pa type veth peer name wan netns "$prefix-na"
  ip -n "$prefix-pub" link add name pb type veth peer name wan netns "$prefix-nb"

  host "$prefix" ha 10.0.1.2/24 10.0.1.1
  host "$prefix" hb 10.0.2.2/24 10.0.2.1
  router "$prefix" na 10.0.1.1/24 192.0.2.2/24 192.0.2.1 "$rule_a"
  if [ "$kind_a" = full ]; then full_cone "$prefix" na 192.0.2.2 "$shared"; fi
  if [ "$shared" = no ]; then
    router "$prefix" nb 10.0.2.1/24 198.51.100.2/24 198.51.100.1 "$rule_b"
    if [ "$kind_b" = full ]; then full_cone "$prefix" nb 198.51.100.2 no; fi
  fi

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
  rate) [ $# -eq 3 ] || usage; set_rate "$2" "$3" ;;
  drop)
    [ $# -ge 3 ] || usage
    prefix=$2
    shift 2
    ip netns exec "$prefix-pub" nft add rule inet loss forward "$@" drop ;;
  # Forgets every mapping of a router (na or nb), as when they expire.
  flush)
    [ $# -eq 3 ] || usage
    case "$3" in na|nb) ;; *) usage ;; esac
    ip netns exec "$2-$3" conntrack -F 2>&1 ;;
  down) [ $# -eq 2 ] || usage; down "$2" ;;
  *) usage ;;
esac
