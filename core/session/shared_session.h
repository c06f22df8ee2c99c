#pragma once

#include "core/session/models.h"

#include <memory>
#include <mutex>

// A session together with the one lock that serializes every access of the GUI thread and
// a worker thread to it. Owned through std::shared_ptr: the window may drop its session
// (New, Open, a sidebar load) while a stopping worker still holds it.
class SharedSession
{
public:
    class Access
    {
    public:
        Access(std::mutex &mutex, Session &session) : _lock(mutex), _session(&session) {}
        Session *operator->() const { return _session; }
        Session &operator*() const { return *_session; }

    private:
        std::unique_lock<std::mutex> _lock;
        Session *_session;
    };

    explicit SharedSession(Session session = Session()) : _session(std::move(session)) {}

    // Holds the lock until the returned object goes out of scope.
    Access lock() { return Access(_mutex, _session); }
    // A consistent copy, taken under the lock.
    Session snapshot()
    {
        std::lock_guard guard(_mutex);
        return _session;
    }

private:
    std::mutex _mutex;
    Session _session;
};

using SessionPtr = std::shared_ptr<SharedSession>;

inline SessionPtr make_shared_session(Session session = Session())
{
    return std::make_shared<SharedSession>(std::move(session));
}
