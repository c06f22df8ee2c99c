#include <QtTest>

// Placeholder until this area's tests land.
class TestModerator : public QObject
{
    Q_OBJECT
};

QTEST_GUILESS_MAIN(TestModerator)
#include "test_moderator.moc"
