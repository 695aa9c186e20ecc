// Owns a device object and the destructor that undoes its system changes.
#pragma once

#include <exception>
#include <memory>
#include <sstream>

#include "engine/common/rc.h"
#include "engine/log/nuvixLog.h"
#include "engine/tun/mac/action.h"

namespace hxproxy {

template <typename SCOPED_OBJ>
class TunWrapTemplate : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<TunWrapTemplate>;

    // retain true means another holder closes the object, so this wrapper only lets it go.
    explicit TunWrapTemplate(bool retain) : keep_object(retain) {}
    TunWrapTemplate(const TunWrapTemplate&) = delete;
    TunWrapTemplate& operator=(const TunWrapTemplate&) = delete;

    // A retained object is released unclosed and its pending undo is dropped without destroy being
    // called; otherwise the undo runs before the object is closed.
    ~TunWrapTemplate() override {
        if (keep_object) {
            forget();
        } else {
            close_destructor();
            object.reset();
        }
        destructor.reset();
    }

    bool obj_defined() const { return object != nullptr; }
    SCOPED_OBJ* obj() const { return object.get(); }

    // Runs the undo of the system changes once.
    void close_destructor() {
        if (!destructor) return;
        // Emptied before destroy runs, so a throwing or repeated call cannot run the same undo
        // twice.
        RCPtr<DestructorBase> d = std::move(destructor);
        try {
            std::ostringstream os;
            d->destroy(os);
            HXLOG_INFO("%s", os.str().c_str());
        } catch (const std::exception& e) {
            HXLOG_ERROR("TunWrap destructor exception: %s", e.what());
        }
    }

    void set_destructor(const RCPtr<DestructorBase>& d) {
        // Any earlier undo runs first, so at most one stays pending.
        close_destructor();
        destructor = d;
    }

    void save_replace_sock(std::unique_ptr<SCOPED_OBJ> obj) {
        // The old object goes the same way as at close, but its undo is not run here.
        if (!keep_object)
            object.reset();
        else
            forget();
        object = std::move(obj);
    }

    void close() {
        // Same split as the destructor, except that a retained wrapper keeps its pending undo.
        if (keep_object) {
            forget();
        } else {
            close_destructor();
            object.reset();
        }
    }

protected:
    // Someone else keeps the object: let it go without closing it.
    void forget() { (void)object.release(); }

    bool keep_object;
    RCPtr<DestructorBase> destructor;
    std::unique_ptr<SCOPED_OBJ> object;
};

}  // namespace hxproxy
