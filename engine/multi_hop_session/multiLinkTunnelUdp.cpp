/*
 * Carries one UDP flow over several relay paths at once. connect() builds a link socket per path,
 * sends each link its option as a connect frame, and sizes the MTU budget from the longest option
 * and any tunnel headers. Outgoing datagrams pass through send() (rate limit, XOR), then
 * sendPacket() (destination rewrite), then sendFramed(), which prefixes the multi-link header or
 * splits the payload into fragments; every frame then goes to every link. Frames arriving on any
 * link reach onLinkReceive(), which drops repeated sequences, reassembles fragments, undoes the
 * XOR and hands the datagram to the session. Two timers run on the engine loop: one repeats the
 * connection check until all links answer, and the other batches link failures and removes them,
 * stopping the session's output once no usable link is left.
 */
#include "engine/multi_hop_session/multiLinkTunnelUdp.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/udptunnel/kcpTunnelMgr.h"
#include "engine/log/nuvixLog.h"
#include "engine/multi_hop_session/hopFrame.h"
#include "engine/multi_hop_session/multiLinkTcpOverUdp.h"
#include "engine/multi_hop_session/multiLinkTlsSocket.h"
#include "engine/multi_hop_session/multiLinkUdpSocket.h"
#include "engine/ratelimit/rateLimiterHandler.h"
#include "engine/common/scramblePayload.h"
#include "engine/session/gameRateLimiter.h"
#include "engine/session/session.h"
#include "engine/udptunnel/udpTunnel.h"

namespace hxproxy {

namespace {

// Datagrams to this port have their destination rewritten to loopback in sendPacket.
constexpr uint16_t kDnsPort = 53;
// TCP and TLS paths are switched to this port in connect, replacing the path's own port.
constexpr uint16_t kStreamLinkPort = 443;
// Largest datagram a reassembly can produce, and the room reserved in m_reassembled.
constexpr uint32_t kMaxDatagram = 0xFFFF;

// The header that carries a datagram to `destination`.
MultiLinkHeader headerTo(const EndPointAdapter& destination) {
    // Sequence and fragment fields are left for sendFramed to set per frame.
    MultiLinkHeader header;
    header.port = destination.getPort();
    header.ipv6 = destination.isIpv6();
    if (header.ipv6) {
        header.address = destination.getIpv6();
    } else {
        // One store: encode reads the four bytes back as one.
        const uint32_t address = htonl(destination.getIpv4());
        std::memcpy(header.address.data(), &address, 4);
    }
    return header;
}

// The datagram's source as the header names it.
void fillSource(sockaddr_union& source, const MultiLinkHeader& header) {
    // Zeroing first clears the other address family's fields and any padding, since the same
    // sockaddr_union can be reused across deliveries.
    std::memset(source.bytes, 0, sizeof(source.bytes));
    // High byte first, i.e. network order regardless of host order: port 5000 (0x1388) is written
    // as 0x13, 0x88.
    const uint8_t port[2] = {uint8_t(header.port >> 8), uint8_t(header.port)};
    if (header.ipv6) {
        source.in6.sin6_family = kBsdAfInet6;
        std::memcpy(&source.in6.sin6_port, port, 2);
        std::memcpy(source.in6.sin6_addr, header.address.data(), 16);
    } else {
        source.in.sin_family = kBsdAfInet;
        std::memcpy(&source.in.sin_port, port, 2);
        std::memcpy(source.in.sin_addr, header.address.data(), 4);
    }
}

}  // namespace

// Only m_mtu32 is the working budget that connect() later shrinks; m_mtu keeps the value passed
// in.
MultiLinkTunnelUdp::MultiLinkTunnelUdp(const EndPointAdapter& remote, uint16_t mtu)
    : OutputTransportBase(remote), m_mtu32(mtu) {
    m_mtu = mtu;
    // Every slot starts at -1, below any uint32 sequence, so the first frame landing in each slot
    // passes acceptSequence (sequence 0 against -1 is accepted).
    m_replayWindow.fill(-1);
}

MultiLinkTunnelUdp::~MultiLinkTunnelUdp() = default;

void MultiLinkTunnelUdp::initRateLimiter(boost::asio::io_context& io) {
    // Only tunnel-type endpoints are limited; otherwise m_rateLimiter stays null, and both send
    // and onLinkReceive skip limiting.
    if (!m_remoteEndpoint.isTunnelType()) return;
    m_rateLimiter = std::make_shared<RateLimiterHandler>();
    m_rateLimiter->init(io, gameRateLimiterManager(m_gameId), m_remoteEndpoint.getProtocol(), {}, {});
}

void MultiLinkTunnelUdp::connect(boost::asio::io_context& io, const PathTable& paths) {
    initRateLimiter(io);
    // The key the session knows this output by, used for stopOutput, markRemoteConnected and
    // sendToInput; the original endpoint type wins when one is set.
    m_outputKey = !m_remoteEndpoint.m_originalEndPointType.empty() ? m_remoteEndpoint.m_originalEndPointType
                                                                   : m_remoteEndpoint.getEndPointType();
    // Reset so that connect measures the option lengths afresh.
    m_maxOptionLength = 0;
    m_pathOptions = paths;
    uint32_t kcpTunnelHeadMtu = 0, udpTunnelHeadMtu = 0;
    // Link callbacks hold this strong reference, so the tunnel lives as long as a link can still
    // call back into it.
    auto self = shared_from_this();

    for (const auto& [path, pathOption] : m_pathOptions) {
        // A copy: the flag changes below shape only this link's connect frame, not the stored path
        // table.
        PbOptionInfo option = pathOption;
        const std::shared_ptr<KcpTunnelMgr> manager = option.getKcpTunnelMgr();
        bool kcpTunnelOn = false, udpTunnelOn = false;
        // A sealed option gets neither tunnel, and the link then uses its own socket.
        if (!option.isSealed()) {
            if (option.getOption31() && manager) {
                kcpTunnelOn = manager->isKcpTunnelAvailable();
                HXLOG_DEBUG("MultiLinkTunnelUdp enable kcp tunnel, kcpTunnelOn %d, m_mtu %d",
                            int(kcpTunnelOn), int(m_mtu32));
            }
            // The UDP tunnel is tried only when no KCP tunnel came up, so at most one of the two
            // is on.
            if (!kcpTunnelOn && option.getOption22()) {
                udpTunnelOn =
                    UdpTunnel::getInstance()->sendMsgAndWait(path->m_hopText, path->getAddressString());
                HXLOG_DEBUG("MultiLinkTunnelUdp enable udp tunnel, udpTunnelOn %d", int(udpTunnelOn));
            }
        }
        // With either tunnel on, frames travel through the tunnel; the link's socket object is
        // created but never opened (see MultiLinkUdpSocket::init).
        const bool noOwnSocket = kcpTunnelOn || udpTunnelOn;
        // These flags are read by the relay from the option serialized below, so they must be set
        // before serialize().
        if (noOwnSocket) {
            option.setTunnelOn(true);
            option.setUdpTunnelOn(false);
            option.setOption31WithId(false, 0);
        } else {
            option.setOptions22And27(false);
            option.setUdpTunnelOn(false);
            option.setOption31WithId(false, 0);
            option.setTunnelOn(false);
        }

        std::shared_ptr<MultiLinkSocketBase> link;
        std::shared_ptr<MultiLinkUdpSocket> udpLink;
        const char* kind = "udp";
        if (option.isUseTcp()) {
            link = std::make_shared<MultiLinkTcpOverUdp>();
            // This changes the shared path endpoint itself, so the new port also shows through the
            // keys of m_pathOptions.
            path->setPort(kStreamLinkPort);
            kind = "tcp";
        } else if (option.isUseTls()) {
            link = std::make_shared<MultiLinkTLSSocket>();
            path->setPort(kStreamLinkPort);
            kind = "tls";
        } else {
            udpLink = std::make_shared<MultiLinkUdpSocket>();
            link = udpLink;
        }
        // Link kinds draw their numbers from different sources (descriptors,
        // stream and tunnel ids): a failure names its link, not its number.
        std::weak_ptr<MultiLinkSocketBase> failing = link;
        // The failure callback captures the link only weakly; a strong capture would let the link
        // own itself through its own callback.
        link->init(
            io, path, [self](const BufferPtr& frame) { self->onLinkReceive(frame); },
            [self, failing](int32_t handle) { self->onLinkFailed(failing.lock(), handle); }, noOwnSocket);
        // TCP links register no on-connected callback, so only UDP and TLS acknowledgments give
        // the reserve back in notifyNodeConnected.
        if (!option.isUseTcp()) link->setOnConnected([self] { self->notifyNodeConnected(); });
        HXLOG_DEBUG("MultiLinkTunnelUdp connect to %s server, address:%s", kind, path->toString().c_str());

        // Tunnel and KCP setups apply to UDP links only; the header sizes noted here are taken off
        // the budget after the loop.
        if (udpLink) {
            if (kcpTunnelOn) {
                udpLink->setKcpTunnelMgr(manager);
                kcpTunnelHeadMtu = std::max(kcpTunnelHeadMtu, 26u);
                udpTunnelHeadMtu = std::max(udpTunnelHeadMtu, 2u);
            } else if (udpTunnelOn) {
                udpLink->createUdpTunnelClient(path->m_hopText, path);
                udpTunnelHeadMtu = std::max(udpTunnelHeadMtu, 2u);
            } else if (option.getKcpOn()) {
                // The conversation id's byte order is swapped before it reaches the KCP client;
                // the log prints the unswapped value.
                const uint32_t conv = __builtin_bswap32(option.getKcpConv());
                udpLink->createKcpClient(conv, uint16_t(option.getMtu()));
                HXLOG_DEBUG("MultiLinkTunnelUdp:%p create kcp client, address:%s, conv:%u, mtu:%u",
                            static_cast<void*>(this), path->toString().c_str(), option.getKcpConv(),
                            option.getMtu());
            }
        }

        // Connect frame: the path's option in a hop frame.
        const std::string serialized = option.serialize();
        // Ends as the longest serialized option over all paths; options of 80 and 120 bytes leave
        // 120.
        if (m_maxOptionLength == 0 || m_maxOptionLength < serialized.size())
            m_maxOptionLength = uint32_t(serialized.size());
        uint8_t type = HopFrame::kTypeClear;
        // TLS links are never scrambled. Any other option with a session tag turns XOR on for the
        // whole tunnel, and each later tag overwrites the key.
        if (option.hasSessionTag() && !option.isUseTls()) {
            const std::string tag = option.getSessionTag();
            // Copies at most 8 bytes; a shorter tag leaves the rest of the key as it was (zero on
            // first use).
            std::memcpy(m_xorKey.data(), tag.data(), std::min(tag.size(), m_xorKey.size()));
            m_scramble = true;
            type = HopFrame::kTypeScrambled;
        }
        BufferPtr frame = HopFrame::build(serialized, type);  // type 7 comes scrambled
        // A frame that failed to build is not sent, but the link is still kept in m_links.
        if (frame) link->sendConnectMsg(frame);
        m_links.insert(link);
    }

    // Until the first acknowledgment, data may carry the connect frame in front (see
    // MultiLinkUdpSocket::sendRaw), so the longest option and the tunnel headers are reserved.
    const uint32_t reserve = m_maxOptionLength + kcpTunnelHeadMtu + udpTunnelHeadMtu;
    // A budget below the headers would leave no room for a payload.
    const uint32_t budget = m_mtu32 > reserve + kMinMtu ? m_mtu32 - reserve : kMinMtu;
    HXLOG_DEBUG(
        "MultiLinkTunnelUdp new mtu %d, old mtu:%d, kcpTunnelHeadMtu %d, udpTunnelHeadMtu %d, "
        "m_maxOptionLength %d "
        "this:%p",
        int(budget), int(m_mtu32), int(kcpTunnelHeadMtu), int(udpTunnelHeadMtu), int(m_maxOptionLength),
        static_cast<void*>(this));
    m_mtu32 = budget;
    m_open = true;

    // onLinkFailed ignores failures until m_removalTimer exists, and startConnectCheck needs
    // m_timer.
    m_timer = std::make_shared<AsioTimer>(io);
    m_removalTimer = std::make_shared<AsioTimer>(io);
    startConnectCheck();
}

void MultiLinkTunnelUdp::startConnectCheck() {
    // A timer that is reset or stopped (both done by close()) ends the check chain.
    if (!m_timer || m_timer->isStopped()) return;
    // Re-armed after each unfinished check, so checks repeat every kConnectCheckTicks until all
    // links report connected.
    m_timer->async_wait(TimeType(kConnectCheckTicks),
                        [self = shared_from_this()](const boost::system::error_code& error) {
                            // A cancelled wait arrives with an error and runs no check.
                            if (!error) self->onConnectCheck();
                        });
}

void MultiLinkTunnelUdp::onConnectCheck() {
    bool all = true;
    // A check may report a link error: iterate a copy.
    const LinkSet links = m_links;
    // The call stays on the left of &&, so checkConnect still runs on every link after one returns
    // false.
    for (const auto& link : links) all = link->checkConnect() && all;
    if (all) {
        // Reported once: returning without re-arming ends the checks.
        if (auto session = lockSession()) session->notifyOutputConnected();
        return;
    }
    startConnectCheck();
}

size_t MultiLinkTunnelUdp::send(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) {
    if (!buffer) return 0;
    // Nobody would take it: the flow's uploads must not keep it open.
    if (!hasUsableLink()) return 0;
    const size_t size = buffer->size();
    try {
        // A datagram dropped by the rate limiter is still reported as fully sent.
        if (m_rateLimiter && !m_rateLimiter->limitUpload(buffer)) return size;
        // Scrambles the caller's buffer in place before framing, so the receiver undoes it only
        // after reassembly.
        if (m_scramble) applyXor(buffer->data(), buffer->size());
        // A local pointer copy: sendPacket may reseat this one, never the caller's.
        std::shared_ptr<EndPointAdapter> destination = remote;
        return sendPacket(buffer, destination);
    } catch (const boost::system::system_error& e) {
        HXLOG_ERROR("send udp msg failed, message:%s", e.what());
        return 0;
    } catch (const BufferException& e) {
        HXLOG_ERROR("send udp msg failed, message:%s", e.what());
        return 0;
    }
}

void MultiLinkTunnelUdp::applyXor(uint8_t* data, size_t size) const {
    // The key repeats every 8 bytes; applying the XOR twice restores the data, so the same call
    // both scrambles and descrambles.
    for (size_t i = 0; i < size; ++i) data[i] ^= m_xorKey[i & 7];
}

size_t MultiLinkTunnelUdp::sendPacket(const BufferPtr& buffer,
                                      std::shared_ptr<EndPointAdapter>& destination) {
    // An empty destination means the flow's own remote, copied so the rewrite below leaves
    // m_remoteEndpoint untouched.
    if (!destination) destination = std::make_shared<EndPointAdapter>(m_remoteEndpoint);
    // Port-53 traffic goes to the loopback address of the same family as the destination.
    if (destination->getPort() == kDnsPort)
        destination->setAddress(destination->isIpv6() ? "::1" : "127.0.0.1");
    return sendFramed(buffer, *destination);
}

size_t MultiLinkTunnelUdp::sendFramed(const BufferPtr& buffer, const EndPointAdapter& destination) {
    MultiLinkHeader header = headerTo(destination);
    // Sized for a fragment header, so the limit holds for whole and fragmented frames alike.
    const size_t fragmentHeader = MultiLinkHeader::sizeFor(true, header.ipv6);
    // A budget not above the header still yields a limit of 1.
    const size_t limit = m_mtu32 > fragmentHeader ? m_mtu32 - fragmentHeader : 1;
    const size_t size = buffer->size();

    // The datagram counts as sent when every frame of it went out on some
    // link: the relay puts it together from whichever link brings a frame.
    if (size <= limit) {
        // A whole datagram takes one sequence and no packet id.
        header.sequence = m_sendSeq.fetch_add(1);
        // The header goes into the caller's buffer headroom, so the payload is not copied.
        const size_t headerSize = header.encode(buffer->prepend_alloc(header.encodedSize()));
        const bool taken = sendOnAllLinks(buffer) != 0;
        buffer->advance(headerSize);  // the caller's buffer holds its payload again
        return taken ? size : 0;
    }

    // Ceiling division: 3000 bytes with a limit of 1180 gives 3 fragments of 1180, 1180 and 640.
    const size_t count = (size + limit - 1) / limit;
    // A datagram needing more fragments than this is dropped whole.
    if (count > kMaxFragments) {
        HXLOG_ERROR("multi link tunnel datagram of %zu bytes needs %zu fragments, dropped", size, count);
        return 0;
    }
    // The buffer is rebuilt whenever a link still holds the previous one, so frames a link has
    // queued are never overwritten.
    if (!m_fragmentBuffer || m_fragmentBuffer->use_count() > 1) m_fragmentBuffer = newFrameBuffer();
    BufferPtr& fragment = m_fragmentBuffer;
    // The initial offset is kept and restored for each fragment, so every fragment has the same
    // headroom in front.
    const size_t headroom = fragment->offset();
    header.fragment = true;
    // One packet id covers all fragments of the datagram, while each fragment gets its own
    // sequence, so acceptSequence dedups them one by one.
    header.sequence = m_sendSeq.fetch_add(1);
    header.packetId = m_fragmentId.fetch_add(1);

    const uint8_t* payload = buffer->c_data();
    size_t left = size;
    bool taken = true;
    while (true) {
        const size_t chunk = std::min(left, limit);
        // True only for the final piece: with 640 left and a limit of 1180, last is set.
        header.last = left <= limit;
        fragment->set_offset(headroom);
        fragment->reset_size();
        header.encode(fragment->write_alloc(fragmentHeader));
        fragment->write(payload, chunk);
        // Keeps sending every fragment even after one reached no link; a single miss makes the
        // whole datagram count as unsent.
        taken = sendOnAllLinks(fragment) != 0 && taken;
        payload += chunk;
        left -= chunk;
        if (!left) break;
        ++header.index;
        header.sequence = m_sendSeq.fetch_add(1);
    }
    return taken ? size : 0;
}

size_t MultiLinkTunnelUdp::sendOnAllLinks(const BufferPtr& frame) {
    size_t taken = 0;
    for (const auto& link : m_links) {
        // One broken link must not silence the others: each gets the frame.
        try {
            // The largest count any link accepted, so one working link makes the frame count as
            // sent.
            taken = std::max(taken, link->send(frame));
        } catch (const boost::system::system_error& e) {
            HXLOG_ERROR("multi link tunnel send udp msg failed, message:%s", e.what());
        }
    }
    return taken;
}

void MultiLinkTunnelUdp::onLinkReceive(const BufferPtr& frame) {
    // Without a session there is nowhere to deliver, so the frame is dropped before parsing.
    std::shared_ptr<Session> session = lockSession();
    if (!session) {
        HXLOG_ERROR("multi link tunnel udp shared session is nullptr");
        return;
    }
    if (!frame) return;
    MultiLinkHeader header;
    // Decoded against the remote's address family. Malformed frames and copies already taken from
    // another link stop here, before rate limiting, so a datagram sent on several links is counted
    // once.
    if (!MultiLinkHeader::decode(std::span<const uint8_t>(frame->c_data(), frame->size()),
                                 m_remoteEndpoint.isIpv6(), header) ||
        !acceptSequence(header))
        return;
    // The download limit sees the whole frame, header included.
    if (m_rateLimiter && !m_rateLimiter->limitDownload(int(frame->size()), frame)) return;
    // m_peer is replaced only while the session still holds the previous delivery's address;
    // otherwise it is reused.
    if (!m_peer || m_peer.use_count() > 1) m_peer = std::make_shared<sockaddr_union>();
    fillSource(*m_peer, header);
    BufferPtr buffer = frame;
    if (header.fragment) {
        // A fragment waits for the rest of its packet; only the one completing it goes on, with
        // buffer then being the reassembled datagram.
        if (!reassemble(buffer, header)) return;
    } else {
        // Strips the header in place, leaving only the payload in the link's frame.
        buffer->advance(header.size);
    }
    if (buffer->size() == 0) return;
    // Descrambling comes after reassembly because the sender scrambled the whole payload before
    // splitting it.
    if (m_scramble) applyXor(buffer->data(), buffer->size());
    session->sendToInput(buffer, m_peer, m_outputKey);
}

bool MultiLinkTunnelUdp::acceptSequence(const MultiLinkHeader& header) {
    // Frames without a sequence skip de-duplication.
    if (!header.hasSequence) return true;
    // Each sequence owns slot sequence mod 512, which keeps the newest sequence seen there.
    // Sequence 1000 uses slot 488: a copy of 1000 or an older 488 is rejected, while 1512 replaces
    // it.
    int64_t& slot = m_replayWindow[header.sequence % kReplayWindow];
    if (slot >= int64_t(header.sequence)) return false;  // a copy from another link, or older
    slot = header.sequence;
    return true;
}

bool MultiLinkTunnelUdp::reassemble(BufferPtr& buffer, const MultiLinkHeader& header) {
    // Fragments are filed under the sender address just written to m_peer, plus the packet id and
    // index, with the header bytes skipped.
    const auto packet =
        m_fragments.addFragment(*m_peer, buffer->c_data() + header.size, buffer->size() - header.size,
                                header.packetId, header.index, header.last);
    if (!packet) {
        HXLOG_DEBUG("(udp): this fragment packet, waiting reassembly");
        return false;
    }
    // A fresh buffer is made while the session still holds the previous reassembled datagram.
    if (!m_reassembled || m_reassembled->use_count() > 1) {
        m_reassembled = newBuffer(kMaxDatagram);
    }
    BufferPtr out = m_reassembled;
    out->reset_size();
    // Places the offset so that exactly kMaxDatagram bytes lie before the capacity, whatever
    // headroom the buffer came with.
    out->set_offset(out->capacity() - kMaxDatagram);
    size_t total = 0;
    // Missing fragment entries count as zero bytes; a total larger than the room drops the
    // datagram instead of writing past it.
    for (const auto& f : packet->getFragments()) total += f ? f->getLength() : 0;
    if (total > out->max_size() || !packet->gatherInto(*out)) {
        HXLOG_ERROR("multi link tunnel reassembled datagram of %zu bytes dropped", total);
        return false;
    }
    buffer = out;
    return true;
}

void MultiLinkTunnelUdp::onLinkError(int32_t handle) {
    // A failure known only by its number is queued unnamed and resolved by handle at removal.
    onLinkFailed(nullptr, handle);
}

void MultiLinkTunnelUdp::onLinkFailed(const std::shared_ptr<MultiLinkSocketBase>& link, int32_t handle) {
    // Failures after close() (timer reset or stopped) are ignored.
    if (!m_removalTimer || m_removalTimer->isStopped()) return;
    // named records whether a link was given, so an expired weak pointer later is not mistaken for
    // a failure reported by number.
    m_failedLinks.push_back({link, handle, link != nullptr});
    // The wait pending takes this link along.
    if (m_failedLinks.size() > 1) return;
    // Removal happens in a later handler, not inside the failing link's own call, so a link is not
    // closed while it is still running.
    m_removalTimer->async_wait(TimeType(kLinkErrorTicks),
                               [self = shared_from_this()](const boost::system::error_code& error) {
                                   if (!error) self->removeFailedLinks();
                               });
}

void MultiLinkTunnelUdp::removeFailedLinks() {
    // Taken out before removal, so failures reported while links close start a new batch with a
    // new wait.
    const std::vector<FailedLink> failed = std::move(m_failedLinks);
    m_failedLinks.clear();
    for (const FailedLink& failure : failed) {
        if (!failure.named) {
            removeLink(failure.handle);
        } else if (auto link = failure.link.lock()) {
            removeLink(link);
        }
    }
    // While any link is still enabled, the flow goes on over it.
    if (hasUsableLink()) return;
    // Nothing left to check: the output ends here.
    if (m_timer) m_timer->cancel();
    stopSessionOutput();
}

void MultiLinkTunnelUdp::removeLink(const std::shared_ptr<MultiLinkSocketBase>& link) {
    // Erasing first means a repeated report for the same link finds nothing and does not close it
    // twice.
    if (m_links.erase(link) == 0) return;  // removed before
    link->close();
}

void MultiLinkTunnelUdp::removeLink(int32_t handle) {
    // Of the links with that number, the one that gave up is meant.
    auto chosen = m_links.end();
    for (auto it = m_links.begin(); it != m_links.end(); ++it) {
        if ((*it)->getNativeHandle() != handle) continue;
        // The first match wins unless a later match is disabled while the current choice is not.
        // If an enabled link A and a disabled link B share a number, B is removed.
        if (chosen == m_links.end() || (!(*chosen)->isDisabled() && (*it)->isDisabled())) chosen = it;
    }
    if (chosen == m_links.end()) return;
    const auto link = *chosen;
    // Erased before close(), so anything close() sets off no longer finds the link in m_links.
    m_links.erase(chosen);
    link->close();
}

bool MultiLinkTunnelUdp::hasUsableLink() const {
    // Disabled links stay in m_links until the removal runs, so usability is judged by their flag.
    return std::any_of(m_links.begin(), m_links.end(), [](const auto& link) { return !link->isDisabled(); });
}

void MultiLinkTunnelUdp::stopSessionOutput() {
    try {
        if (auto session = lockSession()) session->stopOutput(m_outputKey);
    } catch (const std::bad_weak_ptr&) {
        HXLOG_ERROR("udp session is not exist.");
    }
}

void MultiLinkTunnelUdp::notifyNodeConnected() {
    // The connect-frame reserve is given back on the first acknowledgment only: 1272 + 100 = 1372.
    // After that m_maxOptionLength is 0 and later calls add nothing.
    if (m_maxOptionLength != 0) {
        m_mtu32 += m_maxOptionLength;
        m_maxOptionLength = 0;
    }
    try {
        if (auto session = lockSession()) session->markRemoteConnected(m_outputKey);
    } catch (const std::bad_weak_ptr&) {
        HXLOG_ERROR("notifyNodeConnected session is not exist.");
    }
}

int MultiLinkTunnelUdp::getNativeHandle() {
    // Starts at -1 so a tunnel without links returns -1; a handle of 0 or below does not stop the
    // search.
    int handle = -1;
    for (const auto& link : m_links) {
        handle = link->getNativeHandle();
        if (handle > 0) return handle;
    }
    return handle;
}

void MultiLinkTunnelUdp::cancel() {
    // Only cancels pending link operations; the links stay in m_links.
    for (const auto& link : m_links) link->cancel();
}

void MultiLinkTunnelUdp::end() {
    // The session drops this output before its links close.
    stopSessionOutput();
    close();
}

void MultiLinkTunnelUdp::close() {
    // Moved out first, so callbacks running during the closes see an empty set.
    const LinkSet links = std::move(m_links);
    m_links.clear();
    for (const auto& link : links) link->close();
    // Stopped before cancelled, so startConnectCheck and onLinkFailed refuse to re-arm; reset then
    // makes both timers absent.
    for (std::shared_ptr<AsioTimer>* timer : {&m_timer, &m_removalTimer}) {
        if (!*timer) continue;
        (*timer)->setStopped(true);
        (*timer)->cancel();
        timer->reset();
    }
    // Pending failures are discarded along with the cancelled removal wait.
    m_failedLinks.clear();
    m_pathOptions.clear();
    m_open = false;
}

}  // namespace hxproxy
