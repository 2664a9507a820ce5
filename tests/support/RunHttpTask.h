// Runs one HTTP task to its end and hands back what its completion got.
#pragma once

#include "platform/HttpSession.h"

#include <gtest/gtest.h>

#include <future>

namespace quro::testing {

/// Fails the test (instead of hanging) if the task never reports.
inline platform::HttpResult runHttpTask(platform::HttpSession& session, platform::HttpRequest request) {
    auto reported = std::make_shared<std::promise<platform::HttpResult>>();
    auto result = reported->get_future();
    auto task = session.dataTask(std::move(request), [reported](platform::HttpResult outcome) { reported->set_value(std::move(outcome)); });
    task->resume();
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the task never reported";
        return {};
    }
    return result.get();
}

inline platform::HttpResult runHttpTask(platform::HttpSession& session, const std::string& url) {
    return runHttpTask(session, platform::HttpRequest(url));
}

} // namespace quro::testing
