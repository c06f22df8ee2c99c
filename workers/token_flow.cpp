/*
 * Counts the pieces sent but not yet acknowledged; at the limit the sender sleeps until consumed()
 * lowers the count or wake() makes it ask stopping() again.
 */
#include "workers/token_flow.h"

void TokenFlow::set_limit(int limit)
{
    std::lock_guard guard(_mutex);
    _limit = limit;
}

void TokenFlow::consumed()
{
    std::lock_guard guard(_mutex);
    if (_pending > 0) --_pending;
    _changed.notify_all();
}

void TokenFlow::wait_for_room(const std::function<bool()> &stopping)
{
    std::unique_lock lock(_mutex);
    if (_limit <= 0) return;
    _changed.wait(lock, [&] { return _pending < _limit || stopping(); });
    ++_pending;
}

void TokenFlow::wake()
{
    std::lock_guard guard(_mutex);
    _changed.notify_all();
}
