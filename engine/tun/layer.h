// The device layer of a tun: undefined, OSI layer 2 or OSI layer 3.
#pragma once

#include "engine/tun/exception.h"

namespace hxproxy {

class Layer {
public:
    enum Type { NONE = 0, OSI_LAYER_2 = 1, OSI_LAYER_3 = 2 };

    Layer() = default;
    explicit Layer(Type type) : m_type(type) {}

    // From the builder's layer value 0, 2 or 3; anything else throws.
    static Layer from_value(int value) {
        // The values skip 1: 0 maps to NONE, and 2 and 3 map to the matching layers.
        switch (value) {
            case 0:
                return Layer(NONE);
            case 2:
                return Layer(OSI_LAYER_2);
            case 3:
                return Layer(OSI_LAYER_3);
            default:
                throw Exception("Layer: unrecognized layer value");
        }
    }

    Type type() const { return m_type; }

    // The builder's layer value.
    int value() const {
        // The inverse of from_value for each of the three types, so from_value(l.value()) == l.
        switch (m_type) {
            case NONE:
                return 0;
            case OSI_LAYER_2:
                return 2;
            case OSI_LAYER_3:
                return 3;
        }
        // Reached only for a Type outside the enum's three values, such as one cast from an
        // integer.
        throw Exception("Layer: unrecognized layer type");
    }

    const char* str() const {
        switch (m_type) {
            case NONE:
                // NONE prints as UNDEF_LAYER.
                return "UNDEF_LAYER";
            case OSI_LAYER_2:
                return "OSI_LAYER_2";
            case OSI_LAYER_3:
                return "OSI_LAYER_3";
        }
        throw Exception("Layer: unrecognized layer type");
    }

    bool operator==(const Layer& other) const { return m_type == other.m_type; }

private:
    Type m_type = NONE;
};

}  // namespace hxproxy
