// lwIP options of the engine's userspace stack: one interface over the tun
// device that terminates every destination, driven from the engine's event
// loop (no OS, no threads).
#ifndef HX_LWIPOPTS_H
#define HX_LWIPOPTS_H

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
// The engine calls tcp_tmr and the reassembly timers from its own timers;
// lwip_init runs at every start and would queue lwIP's cyclic timeouts again.
#define LWIP_TIMERS 0

#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_NETIF_API 0
// The engine's code includes the system's socket headers next to lwIP's.
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1

#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_TCP 1
#define LWIP_UDP 1
#define LWIP_UDPLITE 0
#define LWIP_ICMP 1
#define LWIP_RAW 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_ND6_QUEUEING 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define LWIP_IPV6_REASS 1
#define LWIP_IPV6_FRAG 1
// 64-bit pointers do not fit the fragment header; ip6_reass_tmr asserts so.
#define IPV6_FRAG_COPYHEADER 1

// One interface: a second netif_add fails, and the interface is number 0 at
// every start, so the catch-all pcbs bound to "ho0" match it again.
#define LWIP_SINGLE_NETIF 1
// The application's own address is the interface's: nothing loops back.
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0

// Per-flow UDP pcbs of two applications talking to one server share its
// address and port.
#define SO_REUSE 1

// The tun device's packets come from the local kernel.
#define CHECKSUM_CHECK_IP 0
#define CHECKSUM_CHECK_UDP 0
#define LWIP_CHECKSUM_ON_COPY 1

// Memory: everything from the C heap. Pools would cap the flows the stack can
// terminate, and a second lwip_init over static pools rebuilds their free
// lists under pcbs still alive.
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
// One pool pbuf holds one tun packet.
#define PBUF_POOL_BUFSIZE 1520
// The heap is unbounded, so what one peer can make the stack hold is bounded:
// fragments awaiting reassembly (a 64 KB datagram is 45 of them) and each
// connection's out-of-order queue (one window).
#define MEMP_NUM_REASSDATA 32
#define IP_REASS_MAX_PBUFS 256

// Throughput: a 256 KB window each way, scaled.
#define TCP_MSS 1460
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 3
#define TCP_WND (256 * 1024)
#define TCP_SND_BUF (256 * 1024)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF) / TCP_MSS)
#define TCP_SNDLOWAT (16 * TCP_MSS)
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_MAX_BYTES TCP_WND
#define TCP_OOSEQ_MAX_PBUFS ((TCP_WND / TCP_MSS) + 1)
#define LWIP_TCP_KEEPALIVE 1
// The listen backlog is not enforced: the catch-all listener takes every flow.
#define TCP_LISTEN_BACKLOG 0

// LWIP_DEBUG stays undefined: lwIP tests it with #ifdef, so even 0 would
// print its diagnostics of bad input and slow every list insertion.
#define LWIP_STATS 0

#endif
