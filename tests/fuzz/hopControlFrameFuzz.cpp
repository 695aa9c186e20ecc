// Arbitrary bytes as the hop control stream, cut into reads of varying size,
// through the session's frame reader with the default key; every frame's
// payload is read as an answer and a notice.
#include <cstddef>
#include <cstdint>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "engine/multi_hop_session/controlChannelMessage.h"
#include "engine/multi_hop_session/hopControlFrame.h"

using namespace hxproxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The comma expression silences protobuf logging once per process, through a static.
    static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
    (void)quiet;
    // A single cipher with the default key and IV is shared by every input and by both readers
    // below.
    static const HopControlCipher cipher(kDefaultControlKey, kDefaultHopControlIv);

    HopControlFrameReader reader(cipher);
    size_t pos = 0, step = 0;
    while (pos < size) {
        // Read sizes run from 1 to 97, taken from input bytes in turn; for example, a byte of 200
        // gives 200 % 97 + 1 = 7.
        const size_t chunk = std::min<size_t>(size - pos, (data[step++ % size] % 97) + 1);
        reader.append(data + pos, chunk);
        pos += chunk;
        for (;;) {
            const auto result = reader.next();
            if (result == HopControlFrameReader::Result::needMore) break;
            // Results other than frame and needMore are skipped and the reader is asked again, so
            // everything buffered is drained before the next chunk.
            if (result != HopControlFrameReader::Result::frame) continue;
            ControlChannelProtocol::ConnectAck answer;
            ControlChannelProtocol::Connect stored;
            // Each frame payload is read both as a connect answer and as a push notice, and only a
            // push that reads is classified.
            ControlChannelMessage::readConnectAck(reader.payload.data(), reader.payload.size(), answer,
                                                  stored);
            ControlChannelProtocol::Push push;
            uint32_t code = 0;
            if (ControlChannelMessage::readPush(reader.payload.data(), reader.payload.size(), push))
                ControlChannelMessage::classifyPush(push, code);
        }
    }

    // What is composed reads back whole, whatever the cut.
    const std::string message(reinterpret_cast<const char*>(data), std::min<size_t>(size, 4096));
    // The message is capped at 4096 bytes; compose must not return null for it.
    BufferPtr frame = HopControlFrame::compose(HopControlFrame::kPush, message, cipher);
    if (!frame) __builtin_trap();
    HopControlFrameReader again(cipher);
    // The cut falls anywhere from 0 to the whole frame; for example, a 40-byte frame and data[0] =
    // 100 give 100 % 41 = 18.
    const size_t cut = size ? data[0] % (frame->size() + 1) : 0;
    again.append(frame->c_data(), cut);
    // Any strict prefix of the frame must report needMore rather than a frame or an error.
    if (cut < frame->size() && again.next() != HopControlFrameReader::Result::needMore) __builtin_trap();
    again.append(frame->c_data() + cut, frame->size() - cut);
    if (again.next() != HopControlFrameReader::Result::frame) __builtin_trap();
    // The payload read back must equal the composed message byte for byte.
    if (std::string(again.payload.begin(), again.payload.end()) != message) __builtin_trap();
    return 0;
}
