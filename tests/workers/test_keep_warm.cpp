#include "support/fake_ollama.h"
#include "workers/keep_warm.h"

#include <QtTest>

// Keeping a participant loaded after its turn, against a fake server that keeps models for a set time.

class TestKeepWarm : public QObject
{
    Q_OBJECT

private slots:
    void after_a_turn_data();
    void after_a_turn();
};

void TestKeepWarm::after_a_turn_data()
{
    QTest::addColumn<int>("speakers");
    QTest::addColumn<qint64>("server_stay_ms");
    QTest::addColumn<bool>("stay_sent");
    QTest::addColumn<bool>("extends");
    QTest::newRow("a stay shorter than the others' turns is extended") << 2 << qint64(200) << false << true;
    QTest::newRow("a lone speaker needs no help") << 1 << qint64(200) << false << false;
    QTest::newRow("the server's own stay is long enough") << 2 << qint64(300000) << false << false;
    QTest::newRow("the turn asked for its stay itself") << 2 << qint64(200) << true << false;
}

void TestKeepWarm::after_a_turn()
{
    QFETCH(int, speakers);
    QFETCH(qint64, server_stay_ms);
    QFETCH(bool, stay_sent);
    QFETCH(bool, extends);
    FakeOllama server;
    server.set_models({"a", "b"});
    server.set_runtime({.keep_alive_ms = server_stay_ms});
    const auto client = std::make_shared<const OllamaClient>(server.base_url(), 5);
    KeepWarm warmth(std::make_shared<const ServerPool>(QList<std::shared_ptr<const OllamaClient>>{client}),
                    [] { return false; });
    warmth.reset();
    warmth.set_speakers(speakers);
    QVERIFY(!warmth.stay_for_turn(QStringLiteral("a"), 0));

    // A turn of two seconds: its request on the server, then the part told of it.
    ChatEvents events;
    events.should_stop = [] { return false; };
    client->chat(QStringLiteral("a"), {ChatMessage{QStringLiteral("user"), QStringLiteral("Speak.")}},
                 {.num_ctx = 8192}, events);
    const auto started = KeepWarm::Clock::now() - std::chrono::seconds(2);
    warmth.request_sent(QStringLiteral("a"), 8192, stay_sent);
    warmth.turn_started(QStringLiteral("a"), started);
    warmth.turn_finished(QStringLiteral("a"), 0, started);

    const QList<FakeChatRequest> loads = server.load_requests();
    if (!extends) {
        QVERIFY(loads.isEmpty());
        return;
    }
    // Asked to stay the least a stay is, with the window of its turn so it is not loaded again.
    QCOMPARE(loads.size(), 1);
    QCOMPARE(loads[0].model, QStringLiteral("a"));
    QCOMPARE(loads[0].keep_alive, QByteArray("300"));
    QCOMPARE(loads[0].num_ctx, 8192);
    QCOMPARE(server.load_count(QStringLiteral("a")), 1);
    // Its next request asks for the stay itself.
    QCOMPARE(warmth.stay_for_turn(QStringLiteral("a"), 0), std::optional<qint64>(300));
}

QTEST_GUILESS_MAIN(TestKeepWarm)
#include "test_keep_warm.moc"
