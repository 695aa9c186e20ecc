// Arbitrary bytes from a caller of the helper's socket: frame splitting,
// request decoding and the protocol's argument check; decoded requests are
// encoded again and must decode to the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "helper/processRemoteCallProtocol.h"
#include "platform/xpc/xpcMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace hxplatform::xpc;
    const char* bytes = reinterpret_cast<const char*>(data);
    FrameDecoder decoder(64 * 1024);
    // Fed in two pieces, so that frames split across reads are exercised.
    size_t half = size / 2;
    decoder.feed(bytes, half);
    std::string body;
    for (int round = 0; round < 2; ++round) {
        for (;;) {
            auto st = decoder.next(body);
            if (st != FrameDecoder::Status::kFrame) break;
            std::string error;
            auto request = decodeRequest(body, error);
            if (request) {
                helper::processRemoteCallProtocol().check(*request);
                std::string again = encodeRequest(*request);
                auto back = decodeRequest(std::string_view(again).substr(4), error);
                if (!back || back->method != request->method || back->args != request->args ||
                    back->id != request->id)
                    std::abort();
            }
            decodeReply(body, error);
        }
        decoder.feed(bytes + half, size - half);
    }
    // The whole input as one body, too.
    std::string error;
    decodeRequest(std::string_view(bytes, size), error);
    decodeReply(std::string_view(bytes, size), error);
    return 0;
}
