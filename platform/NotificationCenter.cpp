/*
 * Keeps registrations in an id-ordered map under one mutex; ids only grow, so map order is
 * registration order. post copies the matching registrations under the lock, then calls each
 * outside it after rechecking its removed flag; shared ownership keeps a registration alive while
 * a post holds it, even after removeObserver has dropped it from the map.
 */
#include "platform/NotificationCenter.h"

#include "platform/MainQueue.h"
#include "platform/NoDestructor.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace quro::platform {

NotificationCenter& NotificationCenter::defaultCenter() {
    // Observers remove themselves from it in exit handlers too.
    static NoDestructor<NotificationCenter> center;
    return *center;
}

NotificationCenter::ObserverId NotificationCenter::addObserver(std::string name, Observer observer) {
    // The registration is built before the lock is taken, so moving the name and observer happens
    // outside it.
    auto registration = std::make_shared<Registration>(Registration{std::move(name), std::move(observer)});
    std::lock_guard lock(mutex_);
    const ObserverId id = nextId_++;
    registrations_.emplace(id, std::move(registration));
    return id;
}

ObserverToken NotificationCenter::observe(std::string name, Observer observer) {
    return ObserverToken(*this, addObserver(std::move(name), std::move(observer)));
}

void NotificationCenter::removeObserver(ObserverId id) {
    // Declared ahead of the lock because locals die in reverse order; a destructor reentering the
    // center while this std::mutex is held would deadlock.
    std::shared_ptr<Registration> removed;
    std::lock_guard lock(mutex_);
    if (auto found = registrations_.find(id); found != registrations_.end()) {
        found->second->removed = true;
        removed = std::move(found->second); // its observer is destroyed after the lock is released
        registrations_.erase(found);
    }
}

std::size_t NotificationCenter::observerCount(std::string_view name) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(registrations_.begin(), registrations_.end(),
                                                  [&](const auto& entry) { return entry.second->name == name; }));
}

void NotificationCenter::post(const Notification& notification) {
    std::vector<std::shared_ptr<Registration>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, registration] : registrations_)
            if (registration->name == notification.name)
                matching.push_back(registration);
    }
    for (const auto& registration : matching) {
        {
            std::lock_guard lock(mutex_);
            if (registration->removed)
                continue;
        }
        // Called without the lock, so an observer may post or change registrations; a removal on
        // another thread just after the check cannot stop this call.
        registration->observer(notification);
    }
}

void NotificationCenter::postOnMainQueue(Notification notification) {
    // The notification is moved into the task, so the caller's copy need not outlive the post.
    MainQueue::async([this, notification = std::move(notification)] { post(notification); });
}

ObserverToken::ObserverToken(ObserverToken&& other) noexcept
    : center_(std::exchange(other.center_, nullptr))
    , id_(std::exchange(other.id_, 0)) {}

ObserverToken& ObserverToken::operator=(ObserverToken&& other) noexcept {
    if (this != &other) {
        reset();
        center_ = std::exchange(other.center_, nullptr);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void ObserverToken::reset() {
    // The pointer is cleared before removal, so a second reset or the destructor does nothing
    // more.
    if (center_)
        std::exchange(center_, nullptr)->removeObserver(id_);
}

} // namespace quro::platform
