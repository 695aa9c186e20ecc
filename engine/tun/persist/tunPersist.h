// A device with its system changes, kept either for one connection (short
// term) or across connections (long term), in which case a later start with
// the same captured settings reuses it.
#pragma once

#include <exception>
#include <string>

#include "engine/tun/client/tunProp.h"
#include "engine/tun/persist/tunWrap.h"
#include "engine/tun/tunBuilderCapture.h"

namespace hxproxy {

template <typename SCOPED_OBJ, typename STATE = TunProp::State>
class TunPersistTemplate : public TunWrapTemplate<SCOPED_OBJ> {
    using Base = TunWrapTemplate<SCOPED_OBJ>;

public:
    using Ptr = RCPtr<TunPersistTemplate>;

    TunPersistTemplate(bool enableLongTermPersistence, bool retain, TunBuilderBase* tb)
        : Base(retain), persistence_enabled(enableLongTermPersistence), builder(tb) {}

    ~TunPersistTemplate() override {
        if (builder) builder->tun_builder_teardown(disconnect);
        saved_state.reset();
        options_text.clear();
        last_capture.reset();
    }

    bool can_reuse(const IP::Addr& serverAddr, const TunProp::Config& tunProp, const OptionList& opt) {
        if (persistence_enabled) {
            last_capture.reset(new TunBuilderCapture());
            try {
                TunProp::configure_builder(last_capture.get(), nullptr, opt, tunProp, serverAddr, true);
            } catch (const std::exception&) {
                last_capture.reset();
            }
        }
        bool ok = persistence_enabled && this->obj_defined() && last_capture && !options_text.empty() &&
                  options_text == last_capture->to_string();
        if (ok && builder) ok = builder->tun_builder_persist();
        reuse_result = ok;
        return ok;
    }

    // Installs a freshly opened device; true when its settings were saved
    // for a later reuse.
    bool save_state(std::unique_ptr<SCOPED_OBJ> obj, const typename STATE::Ptr& state) {
        if (!persistence_enabled || !reuse_result) this->save_replace_sock(std::move(obj));
        if (persistence_enabled && last_capture && !reuse_result) {
            saved_state = state;
            options_text = last_capture->to_string();
            return true;
        }
        return false;
    }

    void close() {
        if (builder) builder->tun_builder_teardown(disconnect);
        saved_state.reset();
        options_text.clear();
        Base::close();
    }

    void set_disconnect() { disconnect = true; }

    bool persistence_enabled;
    TunBuilderBase* builder;
    typename STATE::Ptr saved_state;
    std::string options_text;
    TunBuilderCapture::Ptr last_capture;
    bool reuse_result = false;
    bool disconnect = false;
};

}  // namespace hxproxy
