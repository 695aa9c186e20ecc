#include "engine/multi_hop_session/hopFrame.h"

#include <cstring>

#include "engine/common/bufferManager.h"
#include "engine/log/nuvixLog.h"
#include "engine/common/scramblePayload.h"
#include "proto/dataChannel.pb.h"

namespace hxproxy {

std::array<uint8_t, HopFrame::kHeaderSize> HopFrame::header(uint8_t type, uint16_t length) {
    return {kMarker, kMagic0, kMagic1, type, uint8_t(length >> 8), uint8_t(length)};
}

BufferPtr HopFrame::build(std::span<const uint8_t> payload, uint8_t type) {
    if (payload.size() > kMaxPayload) {
        HXLOG_ERROR("hop frame payload too long:%zu", payload.size());
        return BufferPtr();
    }
    BufferPtr frame = newBuffer(uint32_t(payload.size() + kHeaderSize));
    frame->write(payload.data(), payload.size());
    const auto head = header(type, uint16_t(payload.size()));
    frame->prepend(head.data(), head.size());
    scramblePayload(frame);
    return frame;
}

BufferPtr HopFrame::build(const std::string& payload, uint8_t type) {
    return build(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
                 type);
}

std::vector<uint8_t> HopFrame::encode(std::span<const uint8_t> payload, uint8_t type) {
    if (payload.size() > kMaxPayload) {
        HXLOG_ERROR("hop frame payload too long:%zu", payload.size());
        return {};
    }
    const auto head = header(type, uint16_t(payload.size()));
    std::vector<uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), payload.begin(), payload.end());
    scramblePayload(std::span<uint8_t>(out));
    return out;
}

bool HopFrame::hasMagic(std::span<const uint8_t> data) {
    return data.size() >= 3 && data[0] == kMarker && data[1] == kMagic0 && data[2] == kMagic1;
}

HopFrame::Status HopFrame::parse(std::span<uint8_t> data, bool descramble, View& out) {
    if (!hasMagic(data)) return Status::notHopFrame;
    if (data.size() < kHeaderSize) {
        HXLOG_ERROR("invaild UDP header length:%d", int(data.size()));
        return Status::tooShort;
    }
    const uint16_t length = uint16_t((uint16_t(data[4]) << 8) | data[5]);
    if (data.size() - kHeaderSize < length) {
        HXLOG_DEBUG("hop frame incomplete, size:%zu, length:%u", data.size(), unsigned(length));
        return Status::incomplete;
    }
    const auto frame = data.first(kHeaderSize + length);
    if (descramble) scramblePayload(frame);
    out.type = data[3];
    out.length = length;
    out.payload = frame.subspan(kHeaderSize);
    return Status::ok;
}

bool HopFrame::parseDataAck(const View& frame, DataChannelProtocol::DataAck& ack) {
    return ack.ParseFromArray(frame.payload.data(), int(frame.payload.size()));
}

LinkFrameKind classifyLinkFrame(std::span<const uint8_t> data) {
    if (HopFrame::hasMagic(data)) return LinkFrameKind::hopFrame;
    if (!data.empty() && (data[0] & MultiLinkHeader::kFlagMultiLink)) return LinkFrameKind::multiLinkDatagram;
    return LinkFrameKind::invalid;
}

size_t MultiLinkHeader::encode(uint8_t* out) const {
    uint8_t flags = kFlagMultiLink | kFlagSequence;
    if (fragment) flags |= kFlagFragment | (last ? kFlagLast : 0);
    if (ipv6) flags |= kFlagIpv6;
    size_t pos = 0;
    out[pos++] = flags;
    out[pos++] = uint8_t(sequence >> 24);
    out[pos++] = uint8_t(sequence >> 16);
    out[pos++] = uint8_t(sequence >> 8);
    out[pos++] = uint8_t(sequence);
    if (fragment) {
        out[pos++] = packetId;
        out[pos++] = index;
    }
    out[pos++] = uint8_t(port >> 8);
    out[pos++] = uint8_t(port);
    const size_t addressSize = ipv6 ? 16 : 4;
    std::memcpy(out + pos, address.data(), addressSize);
    return pos + addressSize;
}

std::optional<MultiLinkHeader> MultiLinkHeader::decode(std::span<const uint8_t> datagram) {
    if (datagram.size() < kMinDatagram) {
        HXLOG_ERROR("recv udp buffer error, size:%d", int(datagram.size()));
        return std::nullopt;
    }
    const uint8_t flags = datagram[0];
    if (!(flags & kFlagMultiLink)) {
        HXLOG_ERROR("recv invalid udp data., flag:%d, %d", int(int8_t(flags)), int(flags & kFlagMultiLink));
        return std::nullopt;
    }
    MultiLinkHeader h;
    h.fragment = (flags & kFlagFragment) != 0;
    h.last = h.fragment && (flags & kFlagLast);
    h.ipv6 = (flags & kFlagIpv6) != 0;
    const size_t addressSize = h.ipv6 ? 16 : 4;
    const size_t size = (h.fragment ? 9 : 7) + addressSize + ((flags & kFlagExtra) ? 2 : 0);
    if (size > datagram.size()) {
        HXLOG_ERROR("recv udp buffer error, size:%d", int(datagram.size()));
        return std::nullopt;
    }
    size_t pos = 1;
    // The four bytes are always there; bit 6 says whether they count.
    h.sequence = (uint32_t(datagram[1]) << 24) | (uint32_t(datagram[2]) << 16) |
                 (uint32_t(datagram[3]) << 8) | datagram[4];
    h.hasSequence = (flags & kFlagSequence) != 0;
    pos += 4;
    if (h.fragment) {
        h.packetId = datagram[pos++];
        h.index = datagram[pos++];
    }
    h.port = uint16_t((uint16_t(datagram[pos]) << 8) | datagram[pos + 1]);
    pos += 2;
    std::memcpy(h.address.data(), datagram.data() + pos, addressSize);
    h.size = size;
    return h;
}

bool HopStreamReader::checkFrame(std::span<const uint8_t> frame) {
    if (frame.size() <= 5) {
        HXLOG_ERROR("invaild UDP header length:%d", int(frame.size()));
        return false;
    }
    if (m_first) {
        if (!HopFrame::hasMagic(frame)) {
            HXLOG_ERROR("invaild udp data header, magic:%d, flag:%d", int((frame[1] << 8) | frame[2]),
                        int(frame[0]));
            return false;
        }
        return true;
    }
    if (classifyLinkFrame(frame) == LinkFrameKind::invalid) {
        HXLOG_ERROR("recv invalid tls udp data., flag:%d, %d", int(int8_t(frame[0])), int(frame[0] & 0x80));
        return false;
    }
    return true;
}

bool HopStreamReader::feed(std::span<const uint8_t> data) {
    if (m_broken) return false;
    m_pending.insert(m_pending.end(), data.begin(), data.end());
    size_t pos = 0;
    while (m_pending.size() - pos >= 2) {
        const size_t length = (size_t(m_pending[pos]) << 8) | m_pending[pos + 1];
        if (m_pending.size() - pos - 2 < length) break;
        std::span<uint8_t> frame(m_pending.data() + pos + 2, length);
        if (!checkFrame(frame)) {
            m_broken = true;
            m_pending.clear();
            return false;
        }
        m_first = false;
        pos += 2 + length;
        m_onFrame(frame);
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + long(pos));
    return true;
}

std::vector<uint8_t> HopStreamReader::encodeRecord(std::span<const uint8_t> frame) {
    if (frame.size() > 0xFFFF) {
        HXLOG_ERROR("stream record too long:%zu", frame.size());
        return {};
    }
    std::vector<uint8_t> out{uint8_t(frame.size() >> 8), uint8_t(frame.size())};
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

}  // namespace hxproxy
