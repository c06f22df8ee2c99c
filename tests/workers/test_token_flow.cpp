/*
 * Shows how a producer is held back: each wait_for_room call takes one place, consumed gives one
 * back, and wake makes a waiter look at its stop condition again. Calls expected to block run
 * through std::async, so the test thread can watch them with a timed wait.
 */
#include "workers/token_flow.h"

#include <QtTest>
#include <atomic>
#include <future>

// The pieces on their way to the window: a full flow holds the worker until the window takes one,
// and a stop frees it.

class TestTokenFlow : public QObject
{
    Q_OBJECT

private slots:
    void without_a_limit_nothing_waits();
    void a_full_flow_waits_for_the_receiver();
    void a_stop_frees_a_waiting_worker();
};

void TestTokenFlow::without_a_limit_nothing_waits()
{
    TokenFlow flow;
    for (int i = 0; i < 1000; ++i)
        flow.wait_for_room([] { return false; });
}

void TestTokenFlow::a_full_flow_waits_for_the_receiver()
{
    TokenFlow flow;
    flow.set_limit(2);
    flow.wait_for_room([] { return false; });
    flow.wait_for_room([] { return false; });
    // The future's destructor joins this thread, so a call that never returned would hang the test
    // at the end of its scope.
    auto third = std::async(std::launch::async, [&] { flow.wait_for_room([] { return false; }); });
    QCOMPARE(third.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    flow.consumed();
    QCOMPARE(third.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

void TestTokenFlow::a_stop_frees_a_waiting_worker()
{
    TokenFlow flow;
    flow.set_limit(1);
    std::atomic<bool> stopped{false};
    const auto stopping = [&] { return stopped.load(); };
    flow.wait_for_room(stopping);
    auto waiting = std::async(std::launch::async, [&] { flow.wait_for_room(stopping); });
    QCOMPARE(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Set the flag before wake(): a waiter woken earlier could still read false and wait again.
    stopped = true;
    flow.wake();
    QCOMPARE(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

QTEST_GUILESS_MAIN(TestTokenFlow)
#include "test_token_flow.moc"
