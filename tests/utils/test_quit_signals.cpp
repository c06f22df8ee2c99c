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
    QVERIFY(spy.wait(5000));
    QCOMPARE(spy.size(), 1);
    QCOMPARE(spy.at(0).at(0).toInt(), signal_number);
}

void TestQuitSignals::earlier_handlers_come_back()
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction before = {};
    QCOMPARE(sigaction(SIGHUP, &ignore, &before), 0);
    {
        QuitSignals signals_;
        struct sigaction during = {};
        QCOMPARE(sigaction(SIGHUP, nullptr, &during), 0);
        QVERIFY(during.sa_handler != SIG_IGN);
    }
    struct sigaction after = {};
    QCOMPARE(sigaction(SIGHUP, &before, &after), 0);
    QVERIFY(after.sa_handler == SIG_IGN);
}

void TestQuitSignals::only_one_owner_at_a_time()
{
    QuitSignals first;
    QuitSignals second;
    QVERIFY(first.active());
    QVERIFY(!second.active());
    QSignalSpy spy(&first, &QuitSignals::quit_requested);
    QCOMPARE(std::raise(SIGTERM), 0);
    QVERIFY(spy.wait(5000));
}

QTEST_GUILESS_MAIN(TestQuitSignals)
#include "test_quit_signals.moc"
