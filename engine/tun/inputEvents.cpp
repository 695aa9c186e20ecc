/*
 * Formats an error as the JSON object with keys errno and message in a new frame buffer and hands
 * it to the subclass through onInputError. Code 5 with "down" gives {"errno":5,"message":"down"}.
 */
#include "engine/tun/inputEvents.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "engine/common/bufferManager.h"

namespace hxproxy {

void InputEvents::reportInputError(uint32_t code, const std::string& message) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.StartObject();
    writer.Key("errno");
    writer.Uint(code);
    writer.Key("message");
    writer.String(message.c_str(), static_cast<rapidjson::SizeType>(message.size()));
    writer.EndObject();
    BufferPtr buffer = newFrameBuffer();
    buffer->write(reinterpret_cast<const unsigned char*>(text.GetString()), text.GetSize());
    onInputError(buffer);
}

}  // namespace hxproxy
