#include <QtTest>

// Placeholder until this area's tests land.
class TestPaths : public QObject
{
    Q_OBJECT
};

QTEST_GUILESS_MAIN(TestPaths)
#include "test_paths.moc"
