#pragma once
// The application's log manager as the request log sees it: the capture switch. Capture is off in
// this form; log export and upload come with the log screens.

namespace hxapp {

class LMMacLogManager {
public:
    // Main thread only.
    static LMMacLogManager& shared();

    bool recordingLog = false;

private:
    LMMacLogManager() = default;
};

}  // namespace hxapp
