#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

// Flow control between the worker and a receiver that acknowledges every piece it was sent: at
// most `limit` pieces are on their way at once, so a fast stream can never flood the receiving
// thread's event queue (each piece is still sent on its own). The worker's thread waits for room;
// the receiver's thread acknowledges.
class TokenFlow
{
public:
    // 0: no limit.
    void set_limit(int limit);
    // The receiver has taken one piece.
    void consumed();
    // Blocks until one more piece may go out, or until stopping() says so; counts the piece.
    void wait_for_room(const std::function<bool()> &stopping);
    // Wakes a waiting worker so it asks stopping() again.
    void wake();

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    int _limit = 0;
    int _pending = 0;
};
