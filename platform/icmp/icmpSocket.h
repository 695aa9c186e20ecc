// Unprivileged ICMP echo sockets (datagram sockets of protocol ICMP). Linux
// differs from the macOS behaviour the probes were written for in two ways
// that this layer hides: the kernel replaces the echo identifier with the
// socket's own ident (and delivers each socket only its own replies), and
// replies arrive without the IPv4 header in front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace hxplatform::icmp {

// A datagram ICMP socket for IPv4, bound so that its ident is fixed. Returns
// the descriptor, or -1 with errno set: EACCES when the caller's group is not
// in net.ipv4.ping_group_range.
int openEchoSocket();

// The identifier the kernel writes into this socket's echo requests and
// matches replies against; -1 when it cannot be read.
int echoIdent(int fd);

// True where replies carry the IPv4 header in front of the ICMP message.
constexpr bool kRepliesCarryIpHeader = false;

// The ICMP message inside a received datagram: the datagram itself where the
// platform delivers bare messages, else what follows a well-formed IPv4
// header (version 4, header length checked). Empty when there is none.
std::span<const uint8_t> icmpMessage(std::span<const uint8_t> datagram);

// The IPv4 header in front of an ICMP message, when one is there: checks the
// version and the header length and returns the message behind it.
std::span<const uint8_t> stripIpv4Header(std::span<const uint8_t> datagram);

}  // namespace hxplatform::icmp
