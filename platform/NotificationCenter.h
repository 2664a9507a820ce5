// Named notifications delivered to observers in the same process.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace quro::platform {

struct Notification {
    Notification() = default;
    Notification(std::string name, std::any object = {}, std::map<std::string, std::any> userInfo = {})
        : name(std::move(name))
        , object(std::move(object))
        , userInfo(std::move(userInfo)) {}

    std::string name;
    std::any object; ///< the sender or subject; empty when there is none
    std::map<std::string, std::any> userInfo;
};

class ObserverToken;

/// Observers register for one notification name. `post` calls every observer of the name
/// synchronously on the posting thread, in registration order, outside the center's lock: an
/// observer may add or remove observers and post. Observers added during a post are not called
/// for it; an observer removed before its turn in a post is not called. An observer that is
/// running on another thread when it is removed may still finish that call.
class NotificationCenter {
public:
    using ObserverId = std::uint64_t;
    using Observer = std::function<void(const Notification&)>;

    /// The process's center.
    static NotificationCenter& defaultCenter();

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    ObserverId addObserver(std::string name, Observer observer);
    /// Like `addObserver`, with a token that removes the observer when it is destroyed.
    [[nodiscard]] ObserverToken observe(std::string name, Observer observer);
    /// Unknown and already removed ids are ignored.
    void removeObserver(ObserverId id);

    /// How many observers are registered for `name` now.
    std::size_t observerCount(std::string_view name);

    void post(const Notification& notification);
    /// Posts from the main queue (`MainQueue::async`): observers run on the main thread. The
    /// center must outlive the queued post.
    void postOnMainQueue(Notification notification);

private:
    struct Registration {
        std::string name;
        Observer observer;
        bool removed = false; // guarded by the center's mutex
    };

    std::mutex mutex_;
    ObserverId nextId_ = 1;
    std::map<ObserverId, std::shared_ptr<Registration>> registrations_;
};

/// Owns one observer registration and removes it on destruction. Move-only; a default-made or
/// moved-from token owns none.
class ObserverToken {
public:
    ObserverToken() = default;
    ObserverToken(NotificationCenter& center, NotificationCenter::ObserverId id) : center_(&center), id_(id) {}
    ~ObserverToken() { reset(); }
    ObserverToken(ObserverToken&& other) noexcept;
    ObserverToken& operator=(ObserverToken&& other) noexcept;
    ObserverToken(const ObserverToken&) = delete;
    ObserverToken& operator=(const ObserverToken&) = delete;

    /// Removes the observer now.
    void reset();

private:
    NotificationCenter* center_ = nullptr;
    NotificationCenter::ObserverId id_ = 0;
};

} // namespace quro::platform
