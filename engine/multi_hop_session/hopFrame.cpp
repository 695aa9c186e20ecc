/*
 * Builds and reads the wire units of hop and multi-link connections: hop frames of a 6-byte header
 * (marker, two magic bytes, type, big-endian payload length) in front of a payload, the DataAck
 * such a frame carries, and 2-byte length records on stream links. build and parse are the two
 * ends of one hop frame, and readLinkReply and classifyLinkFrame rest on parse and hasMagic. No
 * state is kept; every function works only on the bytes it is given.
 */
#include "engine/multi_hop_session/hopFrame.h"

#include <cstring>

#include "engine/common/bufferManager.h"
#include "engine/log/nuvixLog.h"
#include "engine/common/scramblePayload.h"
#include "proto/dataChannel.pb.h"

namespace hxproxy {

std::array<uint8_t, HopFrame::kHeaderSize> HopFrame::header(uint8_t type, uint16_t length) {
    // The length goes high byte first: 300 gives bytes 0x01 and 0x2C.
    return {kMarker, kMagic0, kMagic1, type, uint8_t(length >> 8), uint8_t(length)};
}

BufferPtr HopFrame::build(std::span<const uint8_t> payload, uint8_t type) {
    if (payload.size() > kMaxPayload) {
        HXLOG_ERROR("hop frame payload too long:%zu", payload.size());
        return BufferPtr();
    }
    // The payload is written first and the header is prepended into the buffer's head room, so the
    // payload is copied once.
    BufferPtr frame = newBuffer(uint32_t(payload.size() + kHeaderSize));
    frame->write(payload.data(), payload.size());
    const auto head = header(type, uint16_t(payload.size()));
    frame->prepend(head.data(), head.size());
    // The whole frame, header included, goes to scramblePayload once the header is in front,
    // whatever the type.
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
    // The size is at least 6 here, so the subtraction cannot wrap: 10 bytes announcing length 8
    // give 4 < 8, so the frame is incomplete.
    if (data.size() - kHeaderSize < length) {
        HXLOG_DEBUG("hop frame incomplete, size:%zu, length:%u", data.size(), unsigned(length));
        return Status::incomplete;
    }
    // Only the announced frame is descrambled; bytes after it stay untouched for the next parse.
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
    // The parse result is ignored: the reply is judged only by whether error_message was filled
    // in.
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
    // Hop frames are tested first; their marker byte 0x00 has bit 7 clear, so they never match the
    // multi-link test.
    if (HopFrame::hasMagic(data)) return LinkFrameKind::hopFrame;
    if (!data.empty() && (data[0] & MultiLinkHeader::kFlagMultiLink)) return LinkFrameKind::multiLinkDatagram;
    return LinkFrameKind::invalid;
}

bool MultiLinkHeader::refuse(std::span<const uint8_t> datagram) {
    // A datagram that is long enough but lacks bit 7 is logged as invalid data; anything else,
    // whether too short or shorter than its announced header, is logged as a buffer error.
    if (datagram.size() >= kMinDatagram && !(datagram[0] & kFlagMultiLink)) {
        HXLOG_ERROR("recv invalid udp data., flag:%d, %d", int(datagram[0]), 0);
    } else {
        HXLOG_ERROR("recv udp buffer error, size:%d", int(datagram.size()));
    }
    return false;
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
    // Example: bytes 00 03 61 62 63 64 give the span 61 62 63, and 64 is left for the next record.
    if (bytes.size() - kLengthSize < length) return std::nullopt;
    return bytes.subspan(kLengthSize, length);
}

}  // namespace hxproxy
