#include <QtTest>

// Placeholder until this area's tests land.
class TestPrompts : public QObject
{
    Q_OBJECT
};

QTEST_GUILESS_MAIN(TestPrompts)
#include "test_prompts.moc"
