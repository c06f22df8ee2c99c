/*
 * Checks the arithmetic of context windows with tables of numbers, then runs a ConversationWorker
 * against a fake Ollama server and looks at the requests that arrived, the events emitted and the
 * session left behind. run() attaches the optional TurnEvents before it starts the worker and
 * blocks until the worker has ended, so a test reads its results when the run is over. Test and
 * worker share one session object. The event list is filled on the worker's thread and guarded by
 * a mutex.
 */
#include "core/session/conversation.h"
#include "support/fake_ollama.h"
#include "workers/conversation_worker.h"

#include <QtTest>
#include <mutex>

// How the worker meets models as they really run: the context window it asks for, thinking that
// stays out of the conversation, the figures and waits of each turn.

Q_DECLARE_METATYPE(ContextWindow)

namespace {

const QString ALPHA = QStringLiteral("alpha");
const QString BETA = QStringLiteral("beta");

// The worker's turn events, in emission order, recorded on its thread.
class TurnEvents
{
public:
    // Must be called before the worker starts, or its first events are lost. Each signal is turned
    // into one short string, so a test can compare a whole run with a plain list.
    void attach(ConversationWorker &worker)
    {
        // Connects one signal to a function that describes its arguments. The connection is direct
        // so that the event is recorded at the moment of emission; a queued one would need an
        // event loop in the test's thread, which is blocked waiting for the worker.
        auto on = [&](auto signal, auto describe) {
            QObject::connect(
                &worker, signal, &worker,
                [this, describe](auto... args) {
                    std::lock_guard guard(_mutex);
                    _events.append(describe(args...));
                },
                Qt::DirectConnection);
        };
        on(&ConversationWorker::waiting_started, [](const QString &m) { return "waiting:" + m; });
        on(&ConversationWorker::waiting_finished, [](const QString &m) { return "waited:" + m; });
        on(&ConversationWorker::thinking_started, [](const QString &m) { return "thinking:" + m; });
        on(&ConversationWorker::thinking_finished, [](const QString &m) { return "thought:" + m; });
        // The text of the piece is dropped: these events show when and how often tokens came, not
        // what they said.
        on(&ConversationWorker::token, [](const QString &m, const QString &) { return "token:" + m; });
        on(&ConversationWorker::turn_finished,
           [](const QString &m, const QString &r) { return "reply:" + m + ":" + r; });
        // Of the figures only the reason for ending and the count of evaluated tokens are kept,
        // for example "figures:alpha:length:512".
        on(&ConversationWorker::turn_figures, [](const QString &m, const TurnFigures &f) {
            return QStringLiteral("figures:%1:%2:%3").arg(m, f.done_reason).arg(f.eval_count);
        });
        on(&ConversationWorker::context_too_long, [](const QString &m, qint64 needed, qint64 context) {
            return QStringLiteral("too long:%1:%2:%3").arg(m).arg(needed).arg(context);
        });
        on(&ConversationWorker::error, [](const QString &e) { return "error:" + e; });
    }

    QStringList events() const
    {
        std::lock_guard guard(_mutex);
        return _events;
    }
    // Takes its copy through events(), which locks the mutex. This method must not hold the lock
    // itself, since a std::mutex cannot be locked twice by one thread.
    int count(const QString &prefix) const
    {
        const QStringList all = events();
        return int(
            std::count_if(all.cbegin(), all.cend(), [&](const QString &e) { return e.startsWith(prefix); }));
    }

private:
    // Mutable because the const readers lock it as well.
    mutable std::mutex _mutex;
    QStringList _events;
};

// The topic becomes the first user message too, so a long topic makes the prompt long from the
// first turn on.
SessionPtr session_of(const QString &topic, const QStringList &models, int turns)
{
    Session session;
    session.topic = topic;
    session.messages.append(Message(QStringLiteral("user"), topic));
    session.selected_models = models;
    session.max_turns = turns;
    return make_shared_session(std::move(session));
}

// Runs a whole conversation against the fake server and returns the worker's session.
SessionPtr run(FakeOllama &fake, const SessionPtr &session, TurnEvents *events = nullptr)
{
    // The session is passed as a shared pointer, so the one returned to the caller is the object
    // the worker wrote to.
    ConversationWorker worker(std::make_shared<const OllamaClient>(fake.base_url()), session);
    if (events) events->attach(worker);
    worker.start();
    // After a minute the program is aborted. Returning instead would destroy the worker while its
    // thread still runs.
    if (!worker.wait(60000)) qFatal("the worker did not finish");
    return session;
}

} // namespace

// The first slots call the window functions directly and need no server; those from
// windows_grow_seldom_and_never_shrink on run a worker, apart from prompt_estimate.
class TestModelRuntime : public QObject
{
    Q_OBJECT

private slots:
    void context_window_data();
    void context_window();
    void window_plans_ahead_data();
    void window_plans_ahead();
    void planned_prompt_data();
    void planned_prompt();
    void windows_grow_seldom_and_never_shrink();
    void prompt_estimate();
    void short_conversation_sends_what_it_always_sent();
    void long_conversation_asks_for_a_window_data();
    void long_conversation_asks_for_a_window();
    void thinking_is_never_kept();
    void figures_and_waits_of_each_turn();
};

void TestModelRuntime::context_window_data()
{
    QTest::addColumn<qint64>("prompt");    // estimated prompt tokens
    QTest::addColumn<qint64>("context");   // the model's trained context; 0: unknown
    QTest::addColumn<qint64>("modelfile"); // the Modelfile's num_ctx; 0: none
    QTest::addColumn<ContextWindow>("window");

    // The rows come in pairs around each limit. Once a window is asked for, it must hold the
    // prompt and 2,048 tokens for the reply, and the sizes go 8192, 16384 and on by doubling, up
    // to the model's context.
    const qint64 big = 131072;
    QTest::newRow("empty prompt") << qint64(0) << big << qint64(0) << ContextWindow{};
    // The threshold looks at the prompt alone: 2,048 tokens ask for nothing, although the room for
    // a reply would not fit beside them in 2048.
    QTest::newRow("at the threshold: nothing asked") << qint64(2048) << big << qint64(0) << ContextWindow{};
    QTest::newRow("just past it: the first step")
        << qint64(2049) << big << qint64(0) << ContextWindow{8192, false};
    // 6,144 + 2,048 is exactly 8192. One token more needs 8,193 and takes the next step.
    QTest::newRow("fills 8192 with the reply room")
        << qint64(6144) << big << qint64(0) << ContextWindow{8192, false};
    QTest::newRow("one more: 16384") << qint64(6145) << big << qint64(0) << ContextWindow{16384, false};
    QTest::newRow("fills 16384") << qint64(14336) << big << qint64(0) << ContextWindow{16384, false};
    QTest::newRow("one more: 32768") << qint64(14337) << big << qint64(0) << ContextWindow{32768, false};
    QTest::newRow("one more past 32768: 65536")
        << qint64(30721) << big << qint64(0) << ContextWindow{65536, false};
    QTest::newRow("one more past 65536: 131072")
        << qint64(63489) << big << qint64(0) << ContextWindow{131072, false};
    // 129,025 + 2,048 is 131,073, one more than the model has, so the window is capped and
    // too_long is set. The next row needs one token less and gets the same window without the
    // warning.
    QTest::newRow("beyond the model: its whole context, and the warning")
        << qint64(129025) << big << qint64(0) << ContextWindow{131072, true};
    QTest::newRow("needs exactly the model's context: no warning")
        << qint64(129024) << big << qint64(0) << ContextWindow{131072, false};
    // 3,000 + 2,048 is 5,048, which 4096 cannot hold. In the next row a context of 6000 can, and
    // it is asked for as it is, since the step of 8192 would exceed it.
    QTest::newRow("a small model: capped at its context")
        << qint64(3000) << qint64(4096) << qint64(0) << ContextWindow{4096, true};
    QTest::newRow("a small model that holds it")
        << qint64(3000) << qint64(6000) << qint64(0) << ContextWindow{6000, false};
    // With an unknown context no number can be asked for, so num_ctx stays 0 and only the warning
    // tells that the prompt passes the assumed 2048.
    QTest::newRow("unknown context: 2048 assumed, nothing asked, the warning")
        << qint64(2049) << qint64(0) << qint64(0) << ContextWindow{0, true};
    QTest::newRow("a context of 2048: nothing smaller asked")
        << qint64(5000) << qint64(2048) << qint64(0) << ContextWindow{0, true};
    QTest::newRow("the Modelfile's window holds it: nothing asked")
        << qint64(5000) << big << qint64(8192) << ContextWindow{};
    // 7,000 tokens alone would fit in 8192, but not with the reply room: 9,048 needs 16384. The
    // row above needs 7,048 and stays with the Modelfile's window.
    QTest::newRow("the Modelfile's window is too small: the next step")
        << qint64(7000) << big << qint64(8192) << ContextWindow{16384, false};
    QTest::newRow("unknown context, a Modelfile window that holds it")
        << qint64(5000) << qint64(0) << qint64(8192) << ContextWindow{};
}

void TestModelRuntime::context_window()
{
    QFETCH(qint64, prompt);
    QFETCH(qint64, context);
    QFETCH(qint64, modelfile);
    QFETCH(ContextWindow, window);
    const ContextWindow chosen = choose_context_window(prompt, context, modelfile);
    // The fields are compared one by one, so a failure shows which of the two is wrong.
    QCOMPARE(chosen.num_ctx, window.num_ctx);
    QCOMPARE(chosen.too_long, window.too_long);
}

void TestModelRuntime::window_plans_ahead_data()
{
    QTest::addColumn<qint64>("prompt");
    QTest::addColumn<qint64>("planned");
    QTest::addColumn<qint64>("context");
    QTest::addColumn<qint64>("num_ctx");
    const qint64 big = 131072;
    // The plan enlarges a window but never causes one: the prompt of 2,000 is below the threshold,
    // so the 50,000 planned tokens do not matter.
    QTest::newRow("a short prompt asks nothing, however long the run")
        << qint64(2000) << qint64(50000) << big << qint64(0);
    // The window is sized for the plan, 20,000 + 2,048, which takes 32768. The prompt of 3,000
    // alone would have got 8192.
    QTest::newRow("room for the turns to come") << qint64(3000) << qint64(20000) << big << qint64(32768);
    // A plan beyond the model's context is capped without a warning, because it may never come
    // true.
    QTest::newRow("no more than the model holds") << qint64(3000) << qint64(500000) << big << big;
    // The larger of prompt and plan counts: 7,000 + 2,048 needs 16384, whatever the smaller plan
    // says.
    QTest::newRow("a plan below the prompt changes nothing")
        << qint64(7000) << qint64(100) << big << qint64(16384);
}

void TestModelRuntime::window_plans_ahead()
{
    QFETCH(qint64, prompt);
    QFETCH(qint64, planned);
    QFETCH(qint64, context);
    QFETCH(qint64, num_ctx);
    const ContextWindow chosen = choose_context_window(prompt, context, 0, planned);
    QCOMPARE(chosen.num_ctx, num_ctx);
    // Only the prompt itself can be too long for the model.
    QVERIFY(!chosen.too_long);
}

void TestModelRuntime::planned_prompt_data()
{
    QTest::addColumn<int>("replies"); // of 300 bytes each: 100 tokens
    QTest::addColumn<int>("max_turns");
    QTest::addColumn<bool>("unlimited");
    QTest::addColumn<qint64>("planned"); // for a prompt of 1000 tokens
    QTest::newRow("no replies yet: nothing to go by") << 0 << 10 << false << qint64(1000);
    // Four of ten turns are taken, so six more replies at the mean of 100 tokens are added to the
    // prompt.
    QTest::newRow("the turns left at the mean reply") << 4 << 10 << false << qint64(1000 + 6 * 100);
    QTest::newRow("the limit reached") << 10 << 10 << false << qint64(1000);
    // Two models make a round of two turns, so two rounds are 4 turns, more than the single turn
    // taken so far.
    QTest::newRow("unlimited: two rounds at least") << 1 << 10 << true << qint64(1000 + 4 * 100);
    // Nine turns taken exceed the minimum of 4, so nine more are planned. The limit of 10 plays no
    // part here; it would leave only one.
    QTest::newRow("unlimited: as many turns again") << 9 << 10 << true << qint64(1000 + 9 * 100);
}

void TestModelRuntime::planned_prompt()
{
    QFETCH(int, replies);
    QFETCH(int, max_turns);
    QFETCH(bool, unlimited);
    QFETCH(qint64, planned);
    Session session;
    session.selected_models = {ALPHA, BETA};
    session.max_turns = max_turns;
    session.unlimited = unlimited;
    session.messages.append(Message(QStringLiteral("user"), QStringLiteral("Topic")));
    // 300 bytes make 100 tokens, and the speakers alternate. The topic message must stay out of
    // the mean, otherwise the exact sums of the rows would not come out.
    for (int i = 0; i < replies; ++i)
        session.messages.append(
            Message(QStringLiteral("assistant"), QString(300, QLatin1Char('r')), i % 2 ? BETA : ALPHA));
    QCOMPARE(planned_prompt_tokens(session, 1000), planned);
}

// A growing conversation judged by one of its speakers: the server reloads a model whenever its
// window changes, so each model may be loaded a few times in the run, not at every turn or doubling.
void TestModelRuntime::windows_grow_seldom_and_never_shrink()
{
    FakeOllama fake;
    fake.set_runtime({});
    for (const QString &model : {ALPHA, BETA})
        fake.set_model_details(model, FakeModelDetails{"llama", 131072, 0, {"completion"}});
    // Replies of about 1,000 tokens each, so the prompt passes several doublings in the run.
    fake.set_chat_handler([](const FakeChatRequest &request) {
        // A request with a format is the judge's question. It is told to continue, so the
        // conversation isn't cut short and takes its full 12 turns.
        if (!request.format.isEmpty()) return FakeChatReply::verdict(QStringLiteral("continue"), 0.2);
        // The letter changes with the request's number, so one reply is not a copy of the one
        // before it.
        return FakeChatReply::stream({QString(3000, QChar(u'a' + request.sequence % 26))});
    });
    const SessionPtr session = session_of("Topic", {ALPHA, BETA}, 12);
    {
        // The lock lives in a block of its own and is released before the worker starts, because
        // the worker uses the same session.
        auto locked = session->lock();
        locked->end_on_consensus = true;
        locked->judge = ALPHA;
    }
    run(fake, session);
    QCOMPARE(turns_taken(session->snapshot()), 12);
    // The first load and at most two larger windows.
    QVERIFY2(fake.load_count(ALPHA) <= 3, qPrintable(QString::number(fake.load_count(ALPHA))));
    QVERIFY2(fake.load_count(BETA) <= 3, qPrintable(QString::number(fake.load_count(BETA))));
    // No request asks a model for a smaller window than one it asked before.
    QHash<QString, qint64> largest;
    for (const FakeChatRequest &request : fake.chat_requests()) {
        // value() gives 0 for a model not seen yet, so its first request passes. A request without
        // a window also reads as 0 and would fail here once the model had been asked for one.
        QVERIFY2(request.num_ctx >= largest.value(request.model),
                 qPrintable(QStringLiteral("%1 asked %2 after %3")
                                .arg(request.model)
                                .arg(request.num_ctx)
                                .arg(largest.value(request.model))));
        largest[request.model] = request.num_ctx;
    }
}

void TestModelRuntime::prompt_estimate()
{
    QCOMPARE(estimate_prompt_tokens({}), 0);
    // The bytes of all messages are added first, then divided by three and rounded up: 2 + 1 gives
    // 1 token, where rounding each message would give 2. The roles are not counted. Four bytes
    // give 2 tokens.
    QCOMPARE(estimate_prompt_tokens({{"system", "ab"}, {"user", "c"}}), 1);
    QCOMPARE(estimate_prompt_tokens({{"system", "abcd"}}), 2);
    // UTF-8 bytes, not characters: é is two, the emoji four.
    QCOMPARE(estimate_prompt_tokens({{"user", QStringLiteral("é\U0001F600")}}), 2);
}

// Below the threshold the body is byte for byte the usual one and the server is asked nothing else.
void TestModelRuntime::short_conversation_sends_what_it_always_sent()
{
    FakeOllama fake;
    const SessionPtr session = run(fake, session_of("Why is the sky blue?", {ALPHA, BETA}, 4));
    const QList<FakeChatRequest> requests = fake.chat_requests();
    QCOMPARE(requests.size(), 4);
    for (const FakeChatRequest &request : requests) {
        QCOMPARE(request.body, OllamaClient::chat_body(request.model, request.messages));
        QVERIFY(!request.body.contains("options"));
    }
    // No model details are fetched, since a prompt below the threshold needs no window worked out.
    QCOMPARE(fake.show_count(), 0);
    // Beside the chats only one question: how long the server keeps a model after a request.
    const QList<FakeRequest> all = fake.requests();
    // Four chats and one question to /api/ps make five requests, so anything else the worker sent
    // would show up here.
    QCOMPARE(all.size(), 5);
    QCOMPARE(
        std::count_if(all.cbegin(), all.cend(), [](const FakeRequest &r) { return r.path == "/api/ps"; }), 1);
    QVERIFY(fake.load_requests().isEmpty());
}

void TestModelRuntime::long_conversation_asks_for_a_window_data()
{
    QTest::addColumn<bool>("known");     // /api/show knows the models
    QTest::addColumn<qint64>("context"); // their trained context
    QTest::addColumn<qint64>("num_ctx"); // what every request asks for
    QTest::addColumn<int>("warnings");   // per model and run

    // Both messages together have over 24,000 bytes, a little more than 8,000 tokens. With the
    // reply room that is past 8192 and within 16384.
    QTest::newRow("a large model: the window that holds the prompt")
        << true << qint64(131072) << qint64(16384) << 0;
    QTest::newRow("a model too small: its whole context, warned once")
        << true << qint64(8192) << qint64(8192) << 1;
    QTest::newRow("unknown to the server: nothing asked, warned once")
        << false << qint64(0) << qint64(0) << 1;
}

void TestModelRuntime::long_conversation_asks_for_a_window()
{
    QFETCH(bool, known);
    QFETCH(qint64, context);
    QFETCH(qint64, num_ctx);
    QFETCH(int, warnings);
    FakeOllama fake;
    // When the row says the models are unknown, the fake gets no details and the worker has to
    // manage without a context length.
    if (known)
        for (const QString &model : {ALPHA, BETA})
            fake.set_model_details(model, FakeModelDetails{"llama", context, 0, {"completion"}});
    // The topic is in both messages: about 8,000 tokens, past the threshold, inside 16384 with the reply
    // room.
    const QString topic = QString(12000, QLatin1Char('x'));
    TurnEvents events;
    run(fake, session_of(topic, {ALPHA, BETA}, 6), &events);
    const QList<FakeChatRequest> requests = fake.chat_requests();
    QCOMPARE(requests.size(), 6);
    for (const FakeChatRequest &request : requests) {
        QCOMPARE(request.num_ctx, num_ctx);
        QCOMPARE(request.body,
                 OllamaClient::chat_body(request.model, request.messages, {.num_ctx = num_ctx}));
    }
    // Asked once per model and run, however many turns it has.
    QCOMPARE(fake.show_count(), 2);
    QCOMPARE(events.count("too long:" + ALPHA), warnings);
    QCOMPARE(events.count("too long:" + BETA), warnings);
    if (warnings) {
        const QString first = events.events().filter("too long:").value(0);
        // The first number in the warning is what the turn needs, the estimate of the prompt plus
        // the reply room; the second is the model's context, 0 when it is unknown.
        QVERIFY2(first.startsWith(QStringLiteral("too long:alpha:%1:%2")
                                      .arg(estimate_prompt_tokens(requests[0].messages) + REPLY_ROOM_TOKENS)
                                      .arg(context)),
                 qPrintable(first));
    }
}

// A thinking model's thinking reaches neither the session nor the next model's prompt.
void TestModelRuntime::thinking_is_never_kept()
{
    FakeOllama fake;
    fake.set_default_chat_reply(
        FakeChatReply::thinking_then({"SECRET one ", "SECRET two"}, {" Forty", "-two. "}));
    TurnEvents events;
    const SessionPtr session = run(fake, session_of("Six times seven?", {ALPHA, BETA}, 2), &events);
    const Session stored = session->snapshot();
    // The topic and one reply from each model. Thinking stored as a message of its own would raise
    // the count.
    QCOMPARE(stored.messages.size(), 3);
    for (const Message &message : stored.messages)
        QVERIFY(!message.content.contains("SECRET"));
    QCOMPARE(stored.messages[1].content, QStringLiteral("Forty-two."));
    const QList<FakeChatRequest> requests = fake.chat_requests();
    QCOMPARE(requests.size(), 2);
    // The second model's prompt has the first model's reply in it, so both checks look at the same
    // body: the reply must be there and its thinking must not.
    QVERIFY(!requests[1].body.contains("SECRET"));
    QVERIFY(requests[1].body.contains("Forty-two."));
    // Thinking arrives in two pieces but is announced once, and it is closed before the first
    // token. The wait ends as soon as thinking begins, not at the first visible text.
    QCOMPARE(events.events().mid(0, 6), (QStringList{"waiting:alpha", "waited:alpha", "thinking:alpha",
                                                     "thought:alpha", "token:alpha", "token:alpha"}));
    QCOMPARE(events.count("thinking:"), 2);
    QCOMPARE(events.count("thought:"), 2);
}

void TestModelRuntime::figures_and_waits_of_each_turn()
{
    FakeOllama fake;
    // The reason "length" and the count 512 are the two values that reappear in the figures event
    // below.
    const TurnFigures cut{"length", 9000000000, 3500000000, 4096, 1200000000, 512, 4000000000};
    FakeChatReply only_thinking;
    only_thinking.lines = {FakeLine::thinking("hmm"), FakeLine::done_with(cut)};
    FakeChatReply slow_first = FakeChatReply::stream({"Late."});
    slow_first.lines[0].after(300);
    // The answers are used in order, one for each turn: alpha only thinks, beta answers late, and
    // alpha's second turn fails.
    fake.queue_chat_replies({only_thinking, slow_first, FakeChatReply::failure(500, "boom")});
    TurnEvents events;
    run(fake, session_of("Topic", {ALPHA, BETA}, 3), &events);
    // The whole list is compared, so order matters as well. Alpha's first turn has no token and no
    // reply event, and the run still goes on to beta. The failed turn closes its wait before the
    // error, which is the last event.
    QCOMPARE(events.events(),
             (QStringList{"waiting:alpha", "waited:alpha", "thinking:alpha", "thought:alpha",
                          "figures:alpha:length:512", // a turn that only thought still has figures
                          "waiting:beta", "waited:beta", "token:beta", "reply:beta:Late.",
                          "figures:beta:stop:298", "waiting:alpha", "waited:alpha",
                          "error:Ollama at " + fake.base_url() +
                              " could not serve the request: HTTP 500 Internal Server Error: boom"}));
}

QTEST_GUILESS_MAIN(TestModelRuntime)
#include "test_model_runtime.moc"
