/*
 * Raises real SIGTERM, SIGINT and SIGHUP in the test process to check that QuitSignals hands them
 * to the event loop as quit_requested and gives them back when it is destroyed. Signal actions
 * belong to the whole process, so a test that changes one with sigaction saves the earlier action
 * and puts it back at its end. The QuitSignals objects are locals, which frees the signals for the
 * next test.
 */
#include "utils/quit_signals.h"

#include <QSignalSpy>
#include <QtTest>
#include <csignal>

class TestQuitSignals : public QObject
{
    Q_OBJECT

private slots:
    void signal_reaches_the_event_loop_data();
    void signal_reaches_the_event_loop();
    void earlier_handlers_come_back();
    void ignored_at_start_stays_ignored_data();
    void ignored_at_start_stays_ignored();
    void only_one_owner_at_a_time();
};

void TestQuitSignals::signal_reaches_the_event_loop_data()
{
    QTest::addColumn<int>("signal_number");
    QTest::newRow("SIGTERM: kill, a logout") << int(SIGTERM);
    QTest::newRow("SIGINT: Ctrl+C in a terminal") << int(SIGINT);
    QTest::newRow("SIGHUP: the terminal closed") << int(SIGHUP);
}

void TestQuitSignals::signal_reaches_the_event_loop()
{
    QFETCH(int, signal_number);
    QuitSignals signals_;
    QVERIFY(signals_.active());
    QSignalSpy spy(&signals_, &QuitSignals::quit_requested);
    // The process goes on: without the handler this raise would end the test.
    QCOMPARE(std::raise(signal_number), 0);
    // wait() succeeds on an emission that arrives while it runs, so a handler that emitted
    // straight from raise() would time out here.
    QVERIFY(spy.wait(5000));
    QCOMPARE(spy.size(), 1);
    QCOMPARE(spy.at(0).at(0).toInt(), signal_number);
}

namespace {
void earlier_handler(int) {}
} // namespace

void TestQuitSignals::earlier_handlers_come_back()
{
    struct sigaction earlier = {};
    earlier.sa_handler = earlier_handler;
    sigemptyset(&earlier.sa_mask);
    struct sigaction before = {};
    QCOMPARE(sigaction(SIGHUP, &earlier, &before), 0);
    {
        QuitSignals signals_;
        struct sigaction during = {};
        // With a null new action sigaction changes nothing and just reports the current one.
        QCOMPARE(sigaction(SIGHUP, nullptr, &during), 0);
        QVERIFY(during.sa_handler != earlier_handler);
    }
    struct sigaction after = {};
    // One call reads what the destructor left behind and puts back the action from before the
    // test.
    QCOMPARE(sigaction(SIGHUP, &before, &after), 0);
    QVERIFY(after.sa_handler == earlier_handler);
}

void TestQuitSignals::ignored_at_start_stays_ignored_data()
{
    QTest::addColumn<int>("ignored");
    QTest::addColumn<int>("handled");
    QTest::newRow("SIGHUP under nohup") << int(SIGHUP) << int(SIGTERM);
    QTest::newRow("SIGINT in a script's background job") << int(SIGINT) << int(SIGHUP);
    QTest::newRow("SIGTERM") << int(SIGTERM) << int(SIGINT);
}

void TestQuitSignals::ignored_at_start_stays_ignored()
{
    QFETCH(int, ignored);
    QFETCH(int, handled);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction before = {};
    QCOMPARE(sigaction(ignored, &ignore, &before), 0);
    {
        QuitSignals signals_;
        QVERIFY(signals_.active());
        struct sigaction during = {};
        QCOMPARE(sigaction(ignored, nullptr, &during), 0);
        QVERIFY(during.sa_handler == SIG_IGN);
        QSignalSpy spy(&signals_, &QuitSignals::quit_requested);
        QCOMPARE(std::raise(ignored), 0);
        // The ignored signal goes first: with SIGHUP ignored and SIGTERM handled, the spy must end
        // with one entry, and it holds SIGTERM.
        QCOMPARE(std::raise(handled), 0);
        QVERIFY(spy.wait(5000));
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.at(0).at(0).toInt(), handled);
    }
    QCOMPARE(sigaction(ignored, &before, nullptr), 0);
}

void TestQuitSignals::only_one_owner_at_a_time()
{
    QuitSignals first;
    QuitSignals second;
    QVERIFY(first.active());
    QVERIFY(!second.active());
    QSignalSpy spy(&first, &QuitSignals::quit_requested);
    // The first object still receives the signal although the second was built later.
    QCOMPARE(std::raise(SIGTERM), 0);
    QVERIFY(spy.wait(5000));
}

// The main function creates a QCoreApplication, whose event loop spy.wait() runs.
QTEST_GUILESS_MAIN(TestQuitSignals)
#include "test_quit_signals.moc"
