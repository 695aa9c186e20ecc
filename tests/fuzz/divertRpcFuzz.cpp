// Arbitrary datagrams through the divert RPC receiver's request handling.
#include <cstddef>
#include <cstdint>

#include "engine/divert/rpcDivertManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hxproxy::RpcDivertManager::instance()->process(data, size);
    return 0;
}
