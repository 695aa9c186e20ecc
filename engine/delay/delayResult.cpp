/*
 * Builds a result document as it goes, in a compact JSON writer. The constructor opens the object,
 * and each add or statistics call appends its keys in call order. text closes the object and
 * copies the buffered bytes out. No key can be added after text, since by then the object is
 * ended.
 */
#include "engine/delay/delayResult.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace hxproxy {

struct DelayResult::Impl {
    // The object is opened here, so every add writes its key inside it and text only has to end
    // it.
    Impl() : writer(buffer) { writer.StartObject(); }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer;
};

DelayResult::DelayResult() : m_impl(std::make_unique<Impl>()) {}
DelayResult::~DelayResult() = default;

DelayResult& DelayResult::add(const char* key, const std::string& value) {
    m_impl->writer.Key(key);
    m_impl->writer.String(value.data(), rapidjson::SizeType(value.size()));
    return *this;
}

DelayResult& DelayResult::add(const char* key, uint32_t value) {
    m_impl->writer.Key(key);
    m_impl->writer.Uint(value);
    return *this;
}

// The eight keys are always written in this order. Counts and delays go out as integers; stdev,
// mdev and loss go out as doubles, exactly as the figures carry them.
DelayResult& DelayResult::statistics(const DelayFigures& f) {
    auto& w = m_impl->writer;
    w.Key("ping_count");
    w.Uint(f.count);
    w.Key("delay_min");
    w.Int(f.min);
    w.Key("delay_max");
    w.Int(f.max);
    w.Key("delay_avg");
    w.Int(f.avg);
    w.Key("delay_middle");
    w.Int(f.middle);
    w.Key("delay_stdev");
    w.Double(f.stdev);
    w.Key("delay_mdev");
    w.Double(f.mdev);
    w.Key("pack_loss");
    w.Double(f.loss);
    return *this;
}

std::string DelayResult::text() {
    m_impl->writer.EndObject();
    return std::string(m_impl->buffer.GetString(), m_impl->buffer.GetSize());
}

}  // namespace hxproxy
