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

LinkReply readLinkReply(const HopFrame::View& frame) {
    DataChannelProtocol::DataAck ack;
    HopFrame::parseDataAck(frame, ack);
    if (!ack.has_error_message()) return LinkReply::noResult;
    switch (ack.error_message().code()) {
        case DataChannelProtocol::SEC_SUCCESS:
            return LinkReply::success;
        case DataChannelProtocol::SEC_CLOSE:
            return LinkReply::close;
        default:
            return LinkReply::refused;
    }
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

std::optional<MultiLinkHeader> MultiLinkHeader::decode(std::span<const uint8_t> datagram, bool ipv6Flow) {
    if (datagram.size() < kMinDatagram) {
        HXLOG_ERROR("recv udp buffer error, size:%d", int(datagram.size()));
        return std::nullopt;
    }
    const uint8_t flags = datagram[0];
    if (!(flags & kFlagMultiLink)) {
        HXLOG_ERROR("recv invalid udp data., flag:%d, %d", int(flags), 0);
        return std::nullopt;
    }
    MultiLinkHeader h;
    h.fragment = (flags & kFlagFragment) != 0;
    h.last = h.fragment && (flags & kFlagLast);
    h.ipv6 = ipv6Flow;
    const size_t extra = (flags & kFlagExtra) ? 2 : 0;
    const size_t size = sizeFor(h.fragment, h.fragment ? (flags & kFlagIpv6) != 0 : ipv6Flow) + extra;
    const size_t addressAt = h.fragment ? 9 : 7;
    const size_t addressSize = ipv6Flow ? 16 : 4;
    if (size > datagram.size() || addressAt + addressSize > datagram.size()) {
        HXLOG_ERROR("recv udp buffer error, size:%d", int(datagram.size()));
        return std::nullopt;
    }
    // The four bytes are always there; bit 6 says whether they count.
    h.sequence = (uint32_t(datagram[1]) << 24) | (uint32_t(datagram[2]) << 16) |
                 (uint32_t(datagram[3]) << 8) | datagram[4];
    h.hasSequence = (flags & kFlagSequence) != 0;
    if (h.fragment) {
        h.packetId = datagram[5];
        h.index = datagram[6];
    }
    h.port = uint16_t((uint16_t(datagram[addressAt - 2]) << 8) | datagram[addressAt - 1]);
    std::memcpy(h.address.data(), datagram.data() + addressAt, addressSize);
    h.size = size;
    return h;
}

bool StreamRecord::wrap(BufferAllocated& frame) {
    const size_t size = frame.size();
    if (size > kMaxFrame) {
        HXLOG_ERROR("stream record too long:%zu", size);
        return false;
    }
    uint8_t* length = frame.prepend_alloc(kLengthSize);
    length[0] = uint8_t(size >> 8);
    length[1] = uint8_t(size);
    return true;
}

std::optional<std::span<uint8_t>> StreamRecord::front(std::span<uint8_t> bytes) {
    if (bytes.size() < kLengthSize) return std::nullopt;
    const size_t length = (size_t(bytes[0]) << 8) | bytes[1];
    if (bytes.size() - kLengthSize < length) return std::nullopt;
    return bytes.subspan(kLengthSize, length);
}

}  // namespace hxproxy
