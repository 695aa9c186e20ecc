// Arbitrary bytes as a received hop frame, multi-link datagram and stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/multi_hop_session/controlChannelMessage.h"
#include "engine/multi_hop_session/hopFrame.h"
#include "engine/common/scramblePayload.h"
#include "proto/dataChannel.pb.h"

#include <google/protobuf/stubs/logging.h>

using namespace hxproxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Invalid UTF-8 is an expected input; its log line is noise here.
    static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
    (void)quiet;
    std::vector<uint8_t> frame(data, data + size);

    HopFrame::View view;
    if (HopFrame::parse(frame, true, view) == HopFrame::Status::ok) {
        DataChannelProtocol::DataAck ack;
        HopFrame::parseDataAck(view, ack);
        (void)ack.error_message().code();
        // The same payload as a control-channel answer and notice.
        ControlChannelProtocol::ConnectAck answer;
        ControlChannelProtocol::Connect stored;
        ControlChannelMessage::readConnectAck(view.payload.data(), view.payload.size(), answer, stored);
        ControlChannelProtocol::Push push;
        uint32_t code = 0;
        if (ControlChannelMessage::readPush(view.payload.data(), view.payload.size(), push))
            ControlChannelMessage::classifyPush(push, code);
        (void)ControlChannelMessage::portSet(answer.config_info().udp_data_ports());
        // Scrambling back and forth restores the payload.
        std::vector<uint8_t> copy(frame.begin(), frame.begin() + HopFrame::kHeaderSize + view.length);
        const std::vector<uint8_t> before = copy;
        scramblePayload(std::span<uint8_t>(copy));
        scramblePayload(std::span<uint8_t>(copy));
        if (copy != before) __builtin_trap();
    }

    (void)classifyLinkFrame(std::span<const uint8_t>(data, size));
    for (bool ipv6Flow : {false, true}) {
        MultiLinkHeader h;
        if (MultiLinkHeader::decode(std::span<const uint8_t>(data, size), ipv6Flow, h) && h.size > size)
            __builtin_trap();
    }

    // The same bytes as a stream of records.
    std::vector<uint8_t> stream(data, data + size);
    std::span<uint8_t> left(stream);
    while (const auto record = StreamRecord::front(left)) {
        if (record->size() + StreamRecord::kLengthSize > left.size()) __builtin_trap();
        left = left.subspan(StreamRecord::kLengthSize + record->size());
        HopFrame::View v;
        HopFrame::parse(*record, true, v);
        MultiLinkHeader h;
        (void)MultiLinkHeader::decode(*record, false, h);
    }
    return 0;
}
