// A process-wide object that others may use until the process ends: made in place, never
// destroyed. As a function-local static it is made on first use and, having no destructor to
// register, is still there in the exit handlers, for whatever static or thread reaches it then.
//
//     NotificationCenter& NotificationCenter::defaultCenter() {
//         static NoDestructor<NotificationCenter> center;
//         return *center;
//     }
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace quro::platform {

template <class T> class NoDestructor {
public:
    template <class... Arguments>
    explicit NoDestructor(Arguments&&... arguments) {
        new (storage_) T(std::forward<Arguments>(arguments)...);
    }
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;

    T& operator*() { return *get(); }
    const T& operator*() const { return *get(); }
    T* operator->() { return get(); }
    const T* operator->() const { return get(); }
    T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
    const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

} // namespace quro::platform
