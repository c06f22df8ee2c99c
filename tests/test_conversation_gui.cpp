#include <QtTest>

// Placeholder until this area's tests land.
class TestConversationGui : public QObject
{
    Q_OBJECT
};

QTEST_GUILESS_MAIN(TestConversationGui)
#include "test_conversation_gui.moc"
