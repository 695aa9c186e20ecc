#pragma once
// Recognises a click (press and release inside the view) on its view or any view inside it.

#include <functional>

namespace appkit {

class NSView;

class NSClickGestureRecognizer {
public:
    using Action = std::function<void(NSClickGestureRecognizer&)>;
    explicit NSClickGestureRecognizer(Action action) : action_(std::move(action)) {}

    NSView* view() const { return view_; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }
    void perform() {
        if (action_) action_(*this);
    }

private:
    friend class NSView;
    Action action_;
    NSView* view_ = nullptr;
    bool enabled_ = true;
};

}  // namespace appkit
