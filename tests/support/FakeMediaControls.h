// The desktop's media controls as a test sees them: every published state, and the user's
// commands given by calling the handlers.
#pragma once

#include "platform/MediaControls.h"

#include <memory>
#include <vector>

namespace quro::testing {

struct FakeMediaControlsRecord {
    std::vector<platform::MediaControlsState> published;
    platform::MediaControls::Handlers handlers;

    const platform::MediaControlsState& last() const {
        static const platform::MediaControlsState none;
        return published.empty() ? none : published.back();
    }
};

class FakeMediaControls : public platform::MediaControls {
public:
    explicit FakeMediaControls(std::shared_ptr<FakeMediaControlsRecord> record) : record_(std::move(record)) {}
    void publish(const platform::MediaControlsState& state) override { record_->published.push_back(state); }

    /// A factory for RemoteControls that records into `record`.
    static auto factory(const std::shared_ptr<FakeMediaControlsRecord>& record) {
        return [record](platform::MediaControls::Handlers handlers) -> std::unique_ptr<platform::MediaControls> {
            record->handlers = std::move(handlers);
            return std::make_unique<FakeMediaControls>(record);
        };
    }

private:
    std::shared_ptr<FakeMediaControlsRecord> record_;
};

} // namespace quro::testing
