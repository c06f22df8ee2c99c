#include <QtTest>

// Placeholder until this area's tests land.
class TestConsensus : public QObject
{
    Q_OBJECT
};

QTEST_GUILESS_MAIN(TestConsensus)
#include "test_consensus.moc"
