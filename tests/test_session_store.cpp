#include <QtTest>

// Placeholder until this area's tests land.
class TestSessionStore : public QObject
{
    Q_OBJECT
};

QTEST_GUILESS_MAIN(TestSessionStore)
#include "test_session_store.moc"
