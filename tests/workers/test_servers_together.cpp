#include "core/session/conclusion.h"
#include "core/session/consensus.h"
#include "core/session/conversation.h"
#include "support/fake_ollama.h"
#include "workers/conversation_worker.h"

#include <QtTest>
#include <mutex>

// The capabilities a user combines, in one run: three servers, a judge that also speaks, a
// participant with settings of its own, and the server that holds the judge lost in the middle.

namespace {

const QString ALPHA = QStringLiteral("alpha"); // speaks and judges
const QString BETA = QStringLiteral("beta");   // the participant with settings
const QString GAMMA = QStringLiteral("gamma");

class Events
{
public:
    explicit Events(ConversationWorker &worker)
    {
        const auto add = [this](const QString &event) {
            std::lock_guard guard(_mutex);
            _events.append(event);
        };
        const auto direct = Qt::DirectConnection;
        QObject::connect(
            &worker, &ConversationWorker::status, &worker, [add](const QString &s) { add("status:" + s); },
            direct);
        QObject::connect(
            &worker, &ConversationWorker::moved, &worker,
            [add](const QString &model, const QString &server, const QString &reason) {
                add(QStringLiteral("moved:%1>%2:%3").arg(model, server, reason));
            },
            direct);
        QObject::connect(
            &worker, &ConversationWorker::judged, &worker,
            [add](const JudgedRound &round) { add("judged:" + judged_round_text(round)); }, direct);
        QObject::connect(
            &worker, &ConversationWorker::error, &worker, [add](const QString &e) { add("error:" + e); },
            direct);
    }

    QStringList starting(const QString &prefix) const
    {
        std::lock_guard guard(_mutex);
        QStringList found;
        for (const QString &event : _events)
            if (event.startsWith(prefix)) found.append(event);
        return found;
    }

private:
    mutable std::mutex _mutex;
    QStringList _events;
};

// Replies that never agree, so every round is the judge's to decide; the judge says "continue".
FakeChatReply answer(const FakeChatRequest &request)
{
    if (!request.format.isEmpty())
        return FakeChatReply::verdict(QStringLiteral("continue"), 0.3, "Close.", "cost");
    if (request.messages.value(0).content.startsWith(QLatin1String("You are Tavrin's judge")))
        return FakeChatReply::stream({QStringLiteral("They did not agree.")});
    return FakeChatReply::stream(
        {QStringLiteral("%1 holds view %2.").arg(request.model).arg(request.sequence)});
}

} // namespace

class TestServersTogether : public QObject
{
    Q_OBJECT

private slots:
    void judge_participant_settings_and_a_lost_server();
};

void TestServersTogether::judge_participant_settings_and_a_lost_server()
{
    FakeOllama first, second, third;
    first.set_models({ALPHA});
    second.set_models({BETA, GAMMA});
    third.set_models({ALPHA});
    for (FakeOllama *server : {&first, &second, &third}) {
        server->set_runtime({});
        server->set_chat_handler(answer);
    }
    first.set_model_details(ALPHA, FakeModelDetails{"qwen3", 40960, 0, {"completion", "thinking"}});
    third.set_model_details(ALPHA, FakeModelDetails{"qwen3", 40960, 0, {"completion", "thinking"}});
    // The first server goes down while it judges the third round.
    std::atomic<int> verdicts{0};
    first.set_chat_handler([&](const FakeChatRequest &request) {
        if (!request.format.isEmpty() && ++verdicts == 2) return FakeChatReply::dropped_after({"{\"sta"});
        return answer(request);
    });

    Session start;
    start.topic = QStringLiteral("Is a hot dog a sandwich?");
    start.messages.append(Message(QStringLiteral("user"), start.topic));
    start.selected_models = {ALPHA, BETA, GAMMA};
    start.max_turns = 12;
    start.end_on_consensus = true;
    start.judge = ALPHA;
    ParticipantSettings skeptic;
    skeptic.temperature = 0.3;
    skeptic.role = QStringLiteral("the skeptic");
    start.participants.insert(BETA, skeptic);
    const SessionPtr session = make_shared_session(start);

    const auto pool = std::make_shared<const ServerPool>(QList<std::shared_ptr<const OllamaClient>>{
        std::make_shared<const OllamaClient>(first.base_url(), 10),
        std::make_shared<const OllamaClient>(second.base_url(), 10),
        std::make_shared<const OllamaClient>(third.base_url(), 10)});
    ConversationWorker worker(pool, session);
    Events events(worker);
    worker.start();
    QVERIFY(worker.wait(QDeadlineTimer(45000)));

    QCOMPARE(events.starting("error:"), QStringList());
    // The judge moved with its verdict to the other server that has it, and went on there.
    const QStringList moves = events.starting("moved:");
    QCOMPARE(moves.size(), 1);
    QVERIFY2(moves.first().startsWith("moved:alpha>" + ServerPool::server_name(third.base_url()) +
                                      ":Lost the connection"),
             qPrintable(moves.first()));
    // Rounds 2, 3 and 4 were judged, every one with a verdict: the lost server cost none.
    const QStringList judged = events.starting("judged:");
    QCOMPARE(judged.size(), 3);
    for (const QString &line : judged)
        QVERIFY2(line.contains("continue (confidence 0.30) · cost"), qPrintable(line));

    const Session after = session->snapshot();
    QCOMPARE(turns_taken(after), 12);
    QVERIFY(is_conclusion(after.messages.constLast()));
    QCOMPARE(events.starting("status:").constLast(),
             QStringLiteral("status:Maximum turns reached · conclusion by alpha"));
    // Once moved, alpha's turns, verdicts and conclusion all went to the third server.
    const QList<FakeChatRequest> on_third = third.chat_requests();
    QVERIFY(!on_third.isEmpty());
    QVERIFY(on_third.constLast().messages.value(0).content.startsWith("You are Tavrin's judge"));
    QVERIFY(std::all_of(on_third.cbegin(), on_third.cend(),
                        [](const FakeChatRequest &r) { return r.model == ALPHA; }));

    for (FakeOllama *server : {&first, &second, &third}) {
        QHash<QString, qint64> window;
        for (const FakeChatRequest &request : server->chat_requests()) {
            // A verdict is bounded and never thinks; no question shrinks a speaker's window.
            if (!request.format.isEmpty()) {
                QCOMPARE(request.options, QByteArray(R"({"num_predict":512})"));
                QVERIFY(request.body.contains(R"(, "think": false)"));
            }
            QVERIFY(request.num_ctx >= window.value(request.model));
            window[request.model] = request.num_ctx;
            // The participant's settings go with its turns, and with nobody else's.
            if (request.model == BETA) {
                QVERIFY(request.options.contains(R"("temperature":0.3)"));
                QVERIFY(request.messages.value(0).content.contains("Your role: the skeptic"));
            } else {
                QVERIFY(!request.body.contains("temperature"));
            }
        }
    }
    // A model that speaks and judges is loaded once on each server it used.
    QCOMPARE(first.load_count(ALPHA), 1);
    QCOMPARE(third.load_count(ALPHA), 1);
}

QTEST_GUILESS_MAIN(TestServersTogether)
#include "test_servers_together.moc"
