// The native player's optional stream recorder (see DeviceStreamAndSave).
//
// Threads: the player calls it on its own queue; `isRecording` may be read from any thread.
#pragma once

#include <string>

namespace quro {

class StreamAndSave {
public:
    virtual ~StreamAndSave() = default;

    virtual bool isRecording() const = 0;
    /// Starts saving the playing audio stream, when every gate lets it.
    virtual void startStreamRecord(const std::string& title, const std::string& itemId,
                                   const std::string& serverId) = 0;
    /// Ends a running dump; the job then checks what was written.
    virtual void stopStreamRecord() = 0;
    /// Before the engine is destroyed: ends a running dump and waits until the recorder no longer
    /// uses the engine; the recorder does nothing more afterwards.
    virtual void uninitStreamRecord() = 0;
};

} // namespace quro
