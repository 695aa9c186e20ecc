// The source revision the engine was built from (a git commit id, or zeros
// when the tree is not a git checkout).
#pragma once

namespace hxproxy {

const char* engineRevision();

}  // namespace hxproxy
