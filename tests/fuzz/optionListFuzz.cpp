// Arbitrary option text through the option-list parser, the DNS options and
// the tun properties on a capture; only the tun layer's own exceptions (all
// std::exception) may come out.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/tun/client/tunProp.h"
#include "engine/tun/dnsOptions.h"
#include "engine/tun/optionList.h"
#include "engine/tun/tunBuilderCapture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    hxproxy::OptionList list;
    try {
        list = hxproxy::OptionList::parse_csv_static(text);
    } catch (const std::exception&) {
        return 0;
    }
    for (const hxproxy::Option& o : list) (void)o.render();

    hxproxy::TunProp::Config config;
    config.session_name = "fuzz";
    config.mtu = 1500;
    config.google_dns_fallback = true;
    for (int layer2 = 0; layer2 < 2; ++layer2) {
        config.layer = hxproxy::Layer(layer2 ? hxproxy::Layer::OSI_LAYER_2 : hxproxy::Layer::OSI_LAYER_3);
        hxproxy::TunBuilderCapture::Ptr capture(new hxproxy::TunBuilderCapture);
        hxproxy::TunProp::State::Ptr state(new hxproxy::TunProp::State);
        try {
            hxproxy::TunProp::configure_builder(capture.get(), state.get(), list, config,
                                                hxproxy::IP::Addr::from_string("10.10.10.2"), true);
        } catch (const std::exception&) {
        }
        (void)capture->to_string();
    }
    return 0;
}
