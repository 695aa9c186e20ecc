// Base of the generated binary-format parser classes.
#pragma once

namespace kaitai {

class kstruct {
public:
    virtual ~kstruct() = default;
};

}  // namespace kaitai
