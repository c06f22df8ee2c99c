#include <QtTest>

// Placeholder until this area's tests land.
class TestOllamaClient : public QObject
{
    Q_OBJECT
};

QTEST_GUILESS_MAIN(TestOllamaClient)
#include "test_ollama_client.moc"
