#include <QtTest>

// Placeholder until this area's tests land.
class TestWorker : public QObject
{
    Q_OBJECT
};

QTEST_GUILESS_MAIN(TestWorker)
#include "test_worker.moc"
