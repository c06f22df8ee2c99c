/*
 * Drives ModelRequests against fake Ollama servers and checks the text it returns, the signals it
 * emits and which server ends up with the chat. Bench ties the parts together: it surveys the
 * servers, begins a run with the resulting placement and then records the signals. A server
 * therefore gets its models before a Bench is made over it. Some tests call request() for a single
 * exchange, others turn(), which may go on to another server when one fails, and the last one
 * follows the context window from call to call.
 */
#include "support/fake_ollama.h"
#include "workers/model_request.h"

#include <QtTest>

// QTest hands column values to QFETCH through Qt's meta-type system, so the reply type and lists
// of it are declared to it before a data function uses them.
Q_DECLARE_METATYPE(FakeChatReply)
Q_DECLARE_METATYPE(QList<FakeChatReply>)

// One request to a model as a turn makes it, against fake servers: what it signals and returns, and
// how a turn moves to the next server that has its model when its server fails.

namespace {

// The clients keep the order of the given list. The failover tests depend on it: they expect the
// first server to be asked first and the second only after a move.
std::shared_ptr<const ServerPool> pool_of(const QList<FakeOllama *> &servers)
{
    QList<std::shared_ptr<const OllamaClient>> clients;
    for (FakeOllama *server : servers)
        clients.append(std::make_shared<const OllamaClient>(server->base_url(), 5));
    return std::make_shared<const ServerPool>(clients);
}

// The topic is also the first user message, as in a conversation that has just begun, and "a" is
// the only model selected.
SessionPtr one_model_session()
{
    Session start;
    start.topic = QStringLiteral("Where does a turn go?");
    start.messages.append(Message(QStringLiteral("user"), start.topic));
    start.selected_models = {QStringLiteral("a")};
    return make_shared_session(start);
}

// The requests of a run over these servers, with what they signalled.
struct Bench
{
    explicit Bench(const QList<FakeOllama *> &servers) : pool(pool_of(servers))
    {
        // The survey is taken here, once, and the whole run works from that placement. Models
        // given to a fake server after this point would not be in it.
        requests.begin_run(ModelPlacement(pool->survey(false)));
        QObject::connect(&requests, &ModelRequests::token,
                         [this](const QString &, const QString &piece) { pieces.append(piece); });
        QObject::connect(&requests, &ModelRequests::waiting_started, [this] { ++waits_started; });
        QObject::connect(&requests, &ModelRequests::waiting_finished, [this] { ++waits_finished; });
        QObject::connect(&requests, &ModelRequests::moved,
                         [this](const QString &model, const QString &server, const QString &reason) {
                             // A move is kept as one string, such as "a>" and the server's name,
                             // so that a test compares model and destination together. Its reason
                             // goes to the same index in the other list.
                             moves.append(model + '>' + server);
                             reasons.append(reason);
                         });
    }

    ChatMessages prompt() const { return {ChatMessage{QStringLiteral("user"), QStringLiteral("Speak.")}}; }

    // Members are initialised in the order of their declaration, and requests is built from pool,
    // session, warmth and flow. It must stay below them, and pool must stay first because warmth
    // needs it too.
    std::shared_ptr<const ServerPool> pool;
    SessionPtr session = one_model_session();
    TokenFlow flow;
    KeepWarm warmth{pool, [] { return false; }};
    ModelRequests requests{pool, session, warmth, flow, [] { return false; }};
    QStringList pieces;
    QStringList moves;
    QStringList reasons;
    int waits_started = 0;
    int waits_finished = 0;
};

} // namespace

// QTest runs a slot whose name ends in _data first, then the slot of the same name once for each
// row it added.
class TestModelRequest : public QObject
{
    Q_OBJECT

private slots:
    void stream_data();
    void stream();
    void a_failed_server_hands_the_turn_on_data();
    void a_failed_server_hands_the_turn_on();
    void without_another_server_the_failure_stands();
    void an_answer_is_not_a_lost_server_data();
    void an_answer_is_not_a_lost_server();
    void a_model_keeps_its_window();
};

void TestModelRequest::stream_data()
{
    QTest::addColumn<FakeChatReply>("reply");
    QTest::addColumn<bool>("show");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QStringList>("shown");
    // The pieces are signalled just as they arrive, with their white space, while the returned
    // reply is trimmed: " Hello" and " there\n" give "Hello there".
    QTest::newRow("shown, trimmed") << FakeChatReply::stream({" Hello", " there\n"}) << true << "Hello there"
                                    << QStringList{" Hello", " there\n"};
    // With show off the reply is still collected and returned, but no token signal goes out, so
    // the list of pieces stays empty.
    QTest::newRow("kept quiet") << FakeChatReply::stream({"{\"status\":", "\"continue\"}"}) << false
                                << "{\"status\":\"continue\"}" << QStringList{};
    // The thinking text "hmm" belongs neither in the reply nor among the pieces.
    QTest::newRow("thinking first") << FakeChatReply::thinking_then({"hmm"}, {"Yes."}) << true << "Yes."
                                    << QStringList{"Yes."};
}

void TestModelRequest::stream()
{
    QFETCH(FakeChatReply, reply);
    QFETCH(bool, show);
    QFETCH(QString, expected);
    QFETCH(QStringList, shown);
    FakeOllama server;
    server.set_models({"a"});
    server.set_default_chat_reply(reply);
    Bench bench({&server});
    // Goes up when thinking starts and down when it finishes, so 0 at the end means the two
    // signals were balanced. It also holds for the rows without thinking.
    int thinking = 0;
    QObject::connect(&bench.requests, &ModelRequests::thinking_started, [&] { ++thinking; });
    QObject::connect(&bench.requests, &ModelRequests::thinking_finished, [&] { --thinking; });
    const ChatResult result = bench.requests.request(QStringLiteral("a"), bench.prompt(), {}, show);
    QCOMPARE(result.reply, expected);
    QVERIFY(result.figures);
    QCOMPARE(bench.pieces, shown);
    QCOMPARE(bench.waits_started, 1);
    QCOMPARE(bench.waits_finished, 1);
    QCOMPARE(thinking, 0);
}

void TestModelRequest::a_failed_server_hands_the_turn_on_data()
{
    QTest::addColumn<FakeChatReply>("failure");
    QTest::addColumn<QString>("reason");
    // Three ways to fail: a status before any text, an error line after some text, and a
    // connection that ends after some text. The last two leave "half" behind, which must not reach
    // the final reply.
    QTest::newRow("an error status") << FakeChatReply::failure(500, "out of memory") << "out of memory";
    QTest::newRow("an error line mid-reply")
        << FakeChatReply::error_after({"half"}, "GPU lost") << "GPU lost";
    QTest::newRow("a dropped connection") << FakeChatReply::dropped_after({"half"}) << "Lost the connection";
}

void TestModelRequest::a_failed_server_hands_the_turn_on()
{
    QFETCH(FakeChatReply, failure);
    QFETCH(QString, reason);
    FakeOllama first, second;
    first.set_models({"a"});
    second.set_models({"a"});
    first.set_default_chat_reply(failure);
    second.set_default_chat_reply(FakeChatReply::stream({"whole ", "reply"}));
    Bench bench({&first, &second});
    const ChatResult result = bench.requests.turn(QStringLiteral("a"), bench.prompt(), QString());
    // Only the second server's text counts. Had the piece from the failed attempt been kept, the
    // reply would begin with "half".
    QCOMPARE(result.reply, QStringLiteral("whole reply"));
    QCOMPARE(bench.moves, QStringList{"a>" + ServerPool::server_name(second.base_url())});
    // value(0) yields an empty string when nothing moved, so that case fails the check with a
    // message instead of reading outside the list.
    QVERIFY2(bench.reasons.value(0).contains(reason), qPrintable(bench.reasons.value(0)));
    // Every attempt's wait is closed, the failed one's too.
    QCOMPARE(bench.waits_started, 2);
    QCOMPARE(bench.waits_finished, 2);
    // The failed server takes no more turns of the run.
    QCOMPARE(bench.requests.turn(QStringLiteral("a"), bench.prompt(), QString()).reply,
             QStringLiteral("whole reply"));
    // Two turns make three chats: the first turn asks both servers, the second goes straight to
    // the one that worked.
    QCOMPARE(first.chat_count(), 1);
    QCOMPARE(second.chat_count(), 2);
}

void TestModelRequest::without_another_server_the_failure_stands()
{
    FakeOllama first, second;
    first.set_models({"a"});
    second.set_models({"a"});
    first.set_default_chat_reply(FakeChatReply::failure(500, "out of memory"));
    second.set_default_chat_reply(FakeChatReply::failure(500, "no GPU"));
    Bench bench({&first, &second});
    // Stays empty if turn() throws nothing, and then the check for "no GPU" fails, so a missing
    // exception cannot go unnoticed.
    QString message;
    try {
        bench.requests.turn(QStringLiteral("a"), bench.prompt(), QString());
    } catch (const OllamaError &error) {
        message = error.message();
    }
    // It moved once, then the last server's own failure ends the turn.
    QCOMPARE(bench.moves.size(), 1);
    QVERIFY2(message.contains("no GPU"), qPrintable(message));
}

void TestModelRequest::an_answer_is_not_a_lost_server_data()
{
    QTest::addColumn<QList<FakeChatReply>>("first"); // the first server's answers, in order
    QTest::addColumn<QString>("outcome");            // the reply, or "error:" and the start of the error
    QTest::addColumn<int>("moves");
    QTest::addColumn<int>("first_asked");
    const FakeChatReply fine = FakeChatReply::stream({"fine"});
    const FakeChatReply full = FakeChatReply::failure(503, "server busy, please try again");
    // A refusal with status 400 is an answer about the request, so no other server is tried: no
    // moves and one chat at the first server.
    QTest::newRow("thinking refused: says what to do, stays")
        << QList<FakeChatReply>{FakeChatReply::failure(400, "\"a\" does not support thinking")}
        << "error:a cannot think: turn Thinking off in its participant settings" << 0 << 1;
    QTest::newRow("another refusal: what the server said, stays")
        << QList<FakeChatReply>{FakeChatReply::failure(400, "invalid options")}
        << "error:a: Ollama at {first} refused the request: HTTP 400 Bad Request: invalid options" << 0 << 1;
    QTest::newRow("a full queue: asked again there")
        << QList<FakeChatReply>{full, full, fine} << "fine" << 0 << 3;
    // The server is asked once and then BUSY_RETRIES times more before the turn moves on. The list
    // has to hold at least that many busy answers, or a different answer would decide the row.
    QTest::newRow("a queue that stays full: the next server")
        << QList<FakeChatReply>{full, full, full, full} << "elsewhere" << 1
        << 1 + ModelRequests::BUSY_RETRIES;
    QTest::newRow("a server failing to serve: the next server")
        << QList<FakeChatReply>{FakeChatReply::failure(500, "runner crashed")} << "elsewhere" << 1 << 1;
}

void TestModelRequest::an_answer_is_not_a_lost_server()
{
    QFETCH(QList<FakeChatReply>, first);
    QFETCH(QString, outcome);
    QFETCH(int, moves);
    QFETCH(int, first_asked);
    FakeOllama one, two;
    one.set_models({"a"});
    two.set_models({"a"});
    one.queue_chat_replies(first);
    two.set_default_chat_reply(FakeChatReply::stream({"elsewhere"}));
    Bench bench({&one, &two});
    QString result;
    try {
        result = bench.requests.turn(QStringLiteral("a"), bench.prompt(), QString()).reply;
    } catch (const OllamaError &error) {
        // The prefix puts replies and failures into one string, so a single column can describe
        // either outcome and an error can't pass for a reply.
        result = "error:" + error.message();
    }
    // The server's address is known only once it runs, so the rows carry a placeholder that is
    // filled in here.
    outcome.replace("{first}", one.base_url());
    QVERIFY2(result.startsWith(outcome), qPrintable(result));
    QCOMPARE(bench.moves.size(), moves);
    QCOMPARE(one.chat_count(), first_asked);
    // The second server answers at once, so it gets exactly one chat for a move and none without
    // one.
    QCOMPARE(two.chat_count(), moves);
    // "Could not connect" is for servers that could not be reached.
    QVERIFY(!result.contains("Could not connect"));
}

// A short question to a model that speaks with a large window asks for the same window: another
// one would make the server load the model again.
void TestModelRequest::a_model_keeps_its_window()
{
    FakeOllama server;
    server.set_models({"a"});
    server.set_model_details("a", FakeModelDetails{});
    Bench bench({&server});
    const ChatMessages long_prompt{ChatMessage{"user", QString(30000, QLatin1Char('x'))}};
    // 30,000 bytes are estimated at three to a token, 10,000 tokens. With 2,048 more for the reply
    // that is 12,048, too much for 8192, so the next step is 16384.
    const qint64 window = bench.requests.context_window("a", long_prompt, false);
    QCOMPARE(window, 16384);
    // Working out a window does not yet bind the model to it: the short prompt still asks for
    // nothing. Only the request sent below with num_ctx makes the window stick.
    QCOMPARE(bench.requests.context_window("a", bench.prompt(), false), 0);
    bench.requests.request("a", long_prompt, {.num_ctx = window}, false);
    QCOMPARE(bench.requests.context_window("a", bench.prompt(), false), window);
    // Another model has a window of its own.
    QCOMPARE(bench.requests.context_window("b", bench.prompt(), false), 0);
}

// Supplies a main() with a core application and no GUI. The moc file is included after it because
// the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestModelRequest)
#include "test_model_request.moc"
