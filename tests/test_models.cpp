#include <QtTest>

// Placeholder until this area's tests land.
class TestModels : public QObject
{
    Q_OBJECT
};

QTEST_GUILESS_MAIN(TestModels)
#include "test_models.moc"
