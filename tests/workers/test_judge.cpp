/*
 * Runs whole conversations of a ConversationWorker against a FakeOllama server in the same process
 * and checks what a model as judge adds to them. A typical test builds a Run from a session,
 * queues the judge's replies, lets the worker finish and then compares three views: the recorded
 * signals in order, the requests that reached the server, and a snapshot of the session. The
 * participants answer through a chat handler, the judge from its own queue, in which the verdicts
 * come before the conclusion. Replies and hooks have to be set before the judge's turn comes,
 * since the worker runs on its own thread. The policy and session file tests need no worker.
 */
#include "core/session/conclusion.h"
#include "core/session/judge_brief.h"
#include "support/fake_ollama.h"
#include "workers/conversation_worker.h"

#include <QtTest>
#include <atomic>
#include <mutex>

// A model as the judge: its answers, its request, the fallback, Stop, the conclusion and the file.

Q_DECLARE_METATYPE(FakeChatReply)
Q_DECLARE_METATYPE(std::optional<ConsensusEvaluation>)

namespace {

const QString JUDGE = QStringLiteral("qwen2.5:7b");
const QString A = QStringLiteral("a");
const QString B = QStringLiteral("b");

// Records the signals that tell what the judge did, on the worker's own thread.
class JudgeRecorder
{
public:
    explicit JudgeRecorder(ConversationWorker &worker)
    {
        // The lock is held while on_event runs, so a hook must not call events() or judged(): the
        // mutex is not recursive.
        auto add = [this](const QString &entry) {
            std::lock_guard guard(_mutex);
            _events.append(entry);
            if (on_event) on_event(entry);
        };
        // A direct slot runs on the emitting thread before the emission returns. The list
        // therefore keeps the order of emission, and on_event can act at that very moment. Queued
        // delivery would depend on an event loop, while the test's thread blocks in wait().
        const auto direct = Qt::DirectConnection;
        QObject::connect(
            &worker, &ConversationWorker::status, &worker, [add](const QString &s) { add("status:" + s); },
            direct);
        QObject::connect(
            &worker, &ConversationWorker::judging_started, &worker,
            [add](const QString &j, int round) { add(QStringLiteral("judging:%1:%2").arg(j).arg(round)); },
            direct);
        QObject::connect(
            &worker, &ConversationWorker::judged, &worker,
            [this, add](const JudgedRound &round) {
                {
                    std::lock_guard guard(_mutex);
                    _judged.append(round);
                }
                add("judged:" + judged_round_text(round));
            },
            direct);
        QObject::connect(
            &worker, &ConversationWorker::judge_fallback, &worker,
            [add](const QString &j) { add("fallback:" + j); }, direct);
        QObject::connect(
            &worker, &ConversationWorker::thinking_started, &worker,
            [add](const QString &m) { add("thinking:" + m); }, direct);
        QObject::connect(
            &worker, &ConversationWorker::token, &worker,
            [add](const QString &m, const QString &p) { add(QStringLiteral("token:%1:%2").arg(m, p)); },
            direct);
        QObject::connect(
            &worker, &ConversationWorker::conclusion_started, &worker,
            [add](const QString &j) { add("conclusion_started:" + j); }, direct);
        QObject::connect(
            &worker, &ConversationWorker::conclusion_finished, &worker,
            [add](const QString &j, const QString &c) { add(QStringLiteral("conclusion:%1:%2").arg(j, c)); },
            direct);
        QObject::connect(
            &worker, &ConversationWorker::conclusion_failed, &worker,
            [add](const QString &j, const QString &r) {
                add(QStringLiteral("no_conclusion:%1:%2").arg(j, r));
            },
            direct);
        QObject::connect(
            &worker, &ConversationWorker::error, &worker, [add](const QString &e) { add("error:" + e); },
            direct);
        QObject::connect(
            &worker, &ConversationWorker::completed, &worker, [add] { add(QStringLiteral("completed")); },
            direct);
    }

    QStringList events() const
    {
        std::lock_guard guard(_mutex);
        return _events;
    }
    // Filters the copy that events() returns, so it takes no lock of its own.
    QStringList events_starting(const QString &prefix) const
    {
        QStringList found;
        for (const QString &event : events())
            if (event.startsWith(prefix)) found.append(event);
        return found;
    }
    QList<JudgedRound> judged() const
    {
        std::lock_guard guard(_mutex);
        return _judged;
    }

    // Called on the worker's thread for each recorded entry. The assignment itself is not locked,
    // so set it before the worker starts.
    std::function<void(const QString &)> on_event;

private:
    mutable std::mutex _mutex;
    QStringList _events;
    QList<JudgedRound> _judged;
};

// max_turns counts single replies, not rounds: with two participants, 4 turns are two rounds. An
// empty judge leaves the judging to the heuristic.
Session judged_session(qint64 max_turns, const QString &judge = JUDGE)
{
    Session session;
    session.topic = QStringLiteral("What is six times seven?");
    session.messages.append(Message(QStringLiteral("user"), session.topic));
    session.selected_models = {A, B};
    session.max_turns = max_turns;
    session.end_on_consensus = true;
    session.judge = judge;
    return session;
}

// The participants share no number, so the heuristic never decides on its own.
FakeChatReply hedging_reply(const FakeChatRequest &request)
{
    return FakeChatReply::stream(
        {QStringLiteral("%1 is unsure, turn %2.").arg(request.model).arg(request.sequence)});
}

// The order of the members matters. They are built from top to bottom, so the server has its
// address before the client asks for it, and destroyed from the bottom up, so the server outlives
// the client and the worker that use it.
struct Run
{
    FakeOllama server;
    std::shared_ptr<OllamaClient> client;
    SessionPtr session;
    std::unique_ptr<ConversationWorker> worker;
    std::unique_ptr<JudgeRecorder> recorder;

    explicit Run(const Session &start)
        : client(std::make_shared<OllamaClient>(server.base_url())), session(make_shared_session(start)),
          worker(std::make_unique<ConversationWorker>(client, session)),
          recorder(std::make_unique<JudgeRecorder>(*worker))
    {
        server.set_chat_handler(hedging_reply);
    }

    // Blocks the calling thread until the run is over, after which the recorder and the session no
    // longer change. A run that hangs ends the whole test program after 30 seconds, because a
    // thread cannot be destroyed while it still runs.
    QStringList run_to_end()
    {
        worker->start();
        if (!worker->wait(QDeadlineTimer(30000))) qFatal("the worker did not finish");
        return recorder->events();
    }

    // Contains the requests for verdicts as well as the one for the conclusion, in the order in
    // which the server lists them, since both go to the judge's model.
    QList<FakeChatRequest> judge_requests() const
    {
        QList<FakeChatRequest> found;
        for (const FakeChatRequest &request : server.chat_requests())
            if (request.model == JUDGE) found.append(request);
        return found;
    }
};

// Brings a value into the form without spaces that the tests expect of the server's recorded
// format. Values of simdjson's DOM point into their parser, so the parser has to live until the
// text is made.
QByteArray minified(const Json &value)
{
    simdjson::dom::parser parser;
    return QByteArray::fromStdString(simdjson::minify(parse_json(parser, write_compact_ascii(value))));
}

ConsensusEvaluation verdict(const QString &status, double confidence, const QString &summary = QString(),
                            const QString &disagreement = QString())
{
    return ConsensusEvaluation{status, confidence, summary, disagreement};
}

const QString CONCLUSION_TEXT = QStringLiteral("Six times seven is 42.\nAgreed: 42.\nOpen: nothing.");

} // namespace

class TestJudge : public QObject
{
    Q_OBJECT

private slots:
    void policy_falls_back_after_three_in_a_row_data();
    void policy_falls_back_after_three_in_a_row();
    void answers_data();
    void answers();
    void request_is_the_impartial_brief();
    void checked_twice_data();
    void checked_twice();
    void a_thinking_judge_is_asked_not_to_think();
    void a_verdict_has_a_time_bound();
    void falls_back_to_the_heuristic_after_three_failures();
    void stop_while_the_judge_streams_keeps_nothing();
    void stop_while_the_conclusion_streams_keeps_nothing();
    void conclude_only_stores_one_conclusion();
    void no_judge_no_judging();
    void session_file_data();
    void session_file();
};

void TestJudge::policy_falls_back_after_three_in_a_row_data()
{
    QTest::addColumn<QString>("outcomes"); // v: a verdict, f: no verdict
    QTest::addColumn<int>("fallback_at");  // index of the outcome that makes the run fall back; -1: none

    QTest::newRow("three failures") << "fff" << 2;
    // The verdict at index 2 clears the two failures before it, so the third in a row is the one
    // at index 5.
    QTest::newRow("a verdict resets the count") << "ffvfff" << 5;
    QTest::newRow("two failures are not enough") << "ffvffv" << -1;
    QTest::newRow("once fallen back, nothing more is counted") << "ffffff" << 2;
}

void TestJudge::policy_falls_back_after_three_in_a_row()
{
    QFETCH(QString, outcomes);
    QFETCH(int, fallback_at);

    JudgePolicy policy(JUDGE);
    QVERIFY(policy.active());
    int fell_back_at = -1;
    for (int n = 0; n < outcomes.size(); ++n) {
        // Numbering starts at 2, the first round that a run has judged.
        JudgedRound round{JUDGE, n + 2, std::nullopt, QStringLiteral("it answered nothing"), std::nullopt};
        // The failure text stays in place beside the verdict, so the policy has to count by the
        // missing verdict and not by that text.
        if (outcomes.at(n) == QLatin1Char('v')) round.verdict = verdict(QStringLiteral("continue"), 0.4);
        if (policy.record(round)) {
            // record() may report the fallback once; a second report would find fell_back_at set
            // already.
            QCOMPARE(fell_back_at, -1);
            fell_back_at = n;
        }
    }
    QCOMPARE(fell_back_at, fallback_at);
    QCOMPARE(policy.active(), fallback_at < 0);
    // A policy built without a judge has nothing to ask and is inactive from the start.
    QVERIFY(!JudgePolicy().active());
}

// A row is one raw answer of the judge, the verdict to be read from it, the beginning of the line
// shown for it, and the reason the session ends with. An empty reason means that the verdict did
// not end the run and the turn limit did.
void TestJudge::answers_data()
{
    QTest::addColumn<FakeChatReply>("answer");
    QTest::addColumn<std::optional<ConsensusEvaluation>>("expected");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("completion_reason");

    const QString start = QStringLiteral("Judge qwen2.5:7b, round 2: ");
    const auto agreed = verdict(QStringLiteral("consensus"), 0.9, QStringLiteral("Both say 42."));
    // With a disagreement present the line shows that text and not the summary; the verdicts
    // without one show their summary.
    const auto open = verdict(QStringLiteral("continue"), 0.4, QStringLiteral("Close."),
                              QStringLiteral("they still disagree on cost"));

    QTest::newRow("clean JSON") << FakeChatReply::verdict(QStringLiteral("consensus"), 0.9,
                                                          QStringLiteral("Both say 42."))
                                << std::optional(agreed)
                                << start + "consensus (confidence 0.90) · Both say 42."
                                << "consensus";
    // The braces in the closing sentence must not be taken for a part of the object in the fence.
    QTest::newRow("fenced, with prose around")
        << FakeChatReply::stream(
               {QStringLiteral("Here is my verdict:\n```json\n"),
                FakeChatReply::verdict_text(QStringLiteral("continue"), 0.4, QStringLiteral("Close."),
                                            QStringLiteral("they still disagree on cost")),
                QStringLiteral("\n```\nHope this helps {really}.")})
        << std::optional(open) << start + "continue (confidence 0.40) · they still disagree on cost"
        << "";
    // Reading is lenient in form: the status is matched in any case, a confidence written as text
    // counts as its number, and spaces around the summary are dropped.
    QTest::newRow("prose around an object")
        << FakeChatReply::stream(
               {QStringLiteral("I judge: {\"status\": \"Stalled\", \"confidence\": \"0.7\", "
                               "\"summary\": \" Round and round. \"} That is all.")})
        << std::optional(verdict(QStringLiteral("stalled"), 0.7, QStringLiteral("Round and round.")))
        << start + "stalled (confidence 0.70) · Round and round."
        << "stalled";
    // The two texts differ, so a summary and a disagreement read from each other's names would
    // show.
    QTest::newRow("all four members read from their own names")
        << FakeChatReply::verdict(QStringLiteral("continue"), 0.3, QStringLiteral("Summary words"),
                                  QStringLiteral("Disagreement words"))
        << std::optional(verdict(QStringLiteral("continue"), 0.3, QStringLiteral("Summary words"),
                                 QStringLiteral("Disagreement words")))
        << start + "continue (confidence 0.30) · Disagreement words"
        << "";
    // The fence here holds no verdict, so the search cannot simply prefer whatever is fenced.
    QTest::newRow("an object, then a fenced note")
        << FakeChatReply::stream(
               {FakeChatReply::verdict_text(QStringLiteral("consensus"), 0.9, QStringLiteral("Both say 42.")),
                QStringLiteral("\nNote: ```{x}```")})
        << std::optional(agreed) << start + "consensus (confidence 0.90) · Both say 42."
        << "consensus";
    // The first opening brace does not start the verdict; the search has to go on past the braces
    // that hold no usable object.
    QTest::newRow("braces in the prose before the object")
        << FakeChatReply::stream({QStringLiteral("Weighing {alpha} against {beta}: "),
                                  FakeChatReply::verdict_text(QStringLiteral("consensus"), 0.9,
                                                              QStringLiteral("Both say 42."))})
        << std::optional(agreed) << start + "consensus (confidence 0.90) · Both say 42."
        << "consensus";
    // The object inside the thinking says "stalled". It would win as the first usable one if the
    // thinking were not removed beforehand.
    QTest::newRow("thinking written inline, an object in it")
        << FakeChatReply::stream({QStringLiteral("<think>Maybe {\"status\": \"stalled\"}?</think>\n"),
                                  FakeChatReply::verdict_text(QStringLiteral("consensus"), 0.9,
                                                              QStringLiteral("Both say 42."))})
        << std::optional(agreed) << start + "consensus (confidence 0.90) · Both say 42."
        << "consensus";
    // An object full of default values must still differ from no verdict at all: the optional is
    // set, and the line ends after the confidence because there is no text to add.
    QTest::newRow("a verdict of defaults is a verdict")
        << FakeChatReply::stream({QStringLiteral(
               R"({"status": "continue", "confidence": 0, "summary": "", "disagreement": ""})")})
        << std::optional(verdict(QStringLiteral("continue"), 0)) << start + "continue (confidence 0.00)"
        << "";
    FakeChatReply cut =
        FakeChatReply::stream({QStringLiteral("{\"status\": \"consensus\", \"summary\": \"")});
    // The reason sits on the last line of the stream. It makes the failure name the limit of 512
    // tokens, where the broken JSON alone would read as an answer without a usable verdict.
    cut.lines.last().figures.done_reason = QStringLiteral("length");
    QTest::newRow("cut at the length bound")
        << cut << std::optional<ConsensusEvaluation>()
        << start + "no verdict, its answer ran past 512 tokens · the conversation goes on"
        << "";
    QTest::newRow("empty") << FakeChatReply::stream({QStringLiteral("  \n ")})
                           << std::optional<ConsensusEvaluation>()
                           << start + "no verdict, it answered nothing · the conversation goes on"
                           << "";
    // A number as the status gives no verdict, even though the text is valid JSON.
    QTest::newRow("wrong types")
        << FakeChatReply::stream(
               {QStringLiteral("{\"status\": 7, \"confidence\": \"high\", \"summary\": null}")})
        << std::optional<ConsensusEvaluation>()
        << start + "no verdict, its answer held no usable verdict · the conversation goes on"
        << "";
    // The thinking arrives apart from the answer here, not inside it as in the inline row, and
    // must leave the verdict untouched.
    QTest::newRow("a thinking judge")
        << FakeChatReply::thinking_then({QStringLiteral("Both said 42"), QStringLiteral(", so...")},
                                        {FakeChatReply::verdict_text(QStringLiteral("consensus"), 0.9,
                                                                     QStringLiteral("Both say 42."))})
        << std::optional(agreed) << start + "consensus (confidence 0.90) · Both say 42."
        << "consensus";
    // Being unable to ask the judge costs the round its verdict but does not end the conversation.
    QTest::newRow("an error line") << FakeChatReply::error_after(
                                          {}, QStringLiteral("model requires more system memory"))
                                   << std::optional<ConsensusEvaluation>()
                                   << start + "no verdict, it could not be asked: Ollama reported an error: "
                                              "model requires more system memory "
                                              "· the conversation goes on"
                                   << "";
    // The expected text stops after the colon, because what follows is the connection's own error.
    // The test compares beginnings, so this is enough.
    QTest::newRow("a dropped connection")
        << FakeChatReply::dropped_after({QStringLiteral("{\"status\": \"cons")})
        << std::optional<ConsensusEvaluation>() << start + "no verdict, it could not be asked: "
        << "";
}

void TestJudge::answers()
{
    QFETCH(FakeChatReply, answer);
    QFETCH(std::optional<ConsensusEvaluation>, expected);
    QFETCH(QString, line);
    QFETCH(QString, completion_reason);

    // Two rounds: the second is judged, then the turn limit or the verdict ends the run.
    Run run(judged_session(4));
    // The queue is served in order: the answer under test goes to the question about round 2, the
    // second text to the request for the conclusion.
    run.server.queue_model_replies(JUDGE, {answer, FakeChatReply::stream({CONCLUSION_TEXT})});
    const QStringList events = run.run_to_end();

    const QList<JudgedRound> judged = run.recorder->judged();
    QCOMPARE(judged.size(), 1);
    QCOMPARE(judged.first().round, 2);
    QCOMPARE(judged.first().verdict, expected);
    const QStringList lines = run.recorder->events_starting(QStringLiteral("judged:"));
    QVERIFY2(lines.first().startsWith("judged:" + line), qPrintable(lines.first()));
    // A judge that fails is no error of the run, so the rows with failures must not emit one
    // either.
    QVERIFY(run.recorder->events_starting(QStringLiteral("error:")).isEmpty());
    QCOMPARE(run.recorder->events_starting(QStringLiteral("judging:")),
             QStringList{QStringLiteral("judging:qwen2.5:7b:2")});
    QVERIFY(events.contains(QStringLiteral("status:Judging round 2 with qwen2.5:7b…")));
    // The judge's answer is never shown as a reply.
    QVERIFY(run.recorder->events_starting(QStringLiteral("token:qwen2.5:7b:{")).isEmpty());

    const Session after = run.session->snapshot();
    QCOMPARE(after.completion_reason, completion_reason);
    // The topic, four replies, the report of a verdict that ends the run, and the conclusion.
    const bool ended = !completion_reason.isEmpty();
    // A verdict that ends the run gives 1 + 4 + 1 + 1 = 7 messages; without one there is no report
    // and it is 6.
    QCOMPARE(after.messages.size(), 1 + 4 + (ended ? 1 : 0) + 1);
    // The judge must not appear as an author, and its raw JSON must not be stored in the session.
    for (const Message &message : after.messages) {
        QVERIFY(message.model != JUDGE);
        QVERIFY(!message.content.contains(QLatin1String("\"status\"")));
    }
    if (ended) {
        // Index 5 comes right after the topic at 0 and the four replies at 1 to 4.
        const Message &report = after.messages.at(5);
        QCOMPARE(report.role, QStringLiteral("report"));
        // Report and conclusion share the role "report", so is_conclusion() is what tells them
        // apart.
        QVERIFY(!is_conclusion(report));
        QVERIFY(report.content.contains(QStringLiteral("\nConclusion:\n")));
        // Reading expected is allowed here: the rows with a completion reason have a verdict.
        QVERIFY(report.content.contains(expected->summary));
        if (completion_reason == QLatin1String("consensus")) {
            QVERIFY(report.content.startsWith(
                QStringLiteral("General Consensus Report\n\nStatus: Consensus reached\n")));
            QVERIFY(report.content.contains(QStringLiteral("Confidence: 90%")));
        } else {
            QVERIFY(report.content.startsWith(QStringLiteral("Unresolved Discussion Report\n")));
            QVERIFY(report.content.contains(QStringLiteral("found the conversation going in circles")));
        }
    }
    const Message &conclusion = after.messages.constLast();
    QVERIFY(is_conclusion(conclusion));
    // It says who the labels of the last verdict were.
    QCOMPARE(conclusion.content, QStringLiteral("Conclusion by qwen2.5:7b:\n") + CONCLUSION_TEXT +
                                     labels_note(judge_order(after.id, 2, {A, B})));
    QCOMPARE(events.constLast(), QStringLiteral("completed"));
    // The status returns to the run's outcome, with the conclusion noted.
    const QString outcome =
        ended ? concluded_status(completion_reason) : QStringLiteral("Maximum turns reached");
    // The outcome is the last status, emitted just before "completed".
    QCOMPARE(events.at(events.size() - 2), "status:" + outcome + " · conclusion by qwen2.5:7b");
}

void TestJudge::request_is_the_impartial_brief()
{
    Run run(judged_session(4));
    run.server.queue_model_replies(JUDGE, {FakeChatReply::verdict(QStringLiteral("continue"), 0.3),
                                           FakeChatReply::stream({CONCLUSION_TEXT})});
    run.run_to_end();

    const QList<FakeChatRequest> requests = run.judge_requests();
    QCOMPARE(requests.size(), 2);
    // The judge saw the session as it stood after the second round: the topic and four replies.
    Session judged_state = run.session->snapshot();
    // Cuts off what the run added after judging. The verdict was "continue", so that is the
    // conclusion alone, at index 5.
    judged_state.messages = judged_state.messages.mid(0, 5);
    // The judge's question depends on the order too, which is why the same id, round and
    // participants go in here.
    const ChatMessages expected = build_judge_messages(judged_state, judge_order(judged_state.id, 2, {A, B}));
    QCOMPARE(requests.at(0).messages, expected);
    // Bounded in length; no "think" for a model that cannot think.
    QCOMPARE(requests.at(0).body,
             OllamaClient::chat_body(JUDGE, expected, {.format = verdict_format(), .num_predict = 512}));
    QCOMPARE(requests.at(0).options, QByteArray(R"({"num_predict":512})"));
    // The first comparison follows verdict_format() wherever it goes; the literal one below pins
    // its content, so a change of the schema has to be made here as well.
    QCOMPARE(requests.at(0).format, minified(verdict_format()));
    QCOMPARE(
        requests.at(0).format,
        QByteArray(R"({"type":"object","properties":{"status":{"type":"string","enum":["continue",)"
                   R"("consensus","stalled"]},"confidence":{"type":"number","minimum":0,"maximum":1},)"
                   R"("summary":{"type":"string"},"disagreement":{"type":"string"}},"required":["status",)"
                   R"("confidence","summary","disagreement"]})"));
    // The conclusion's request: the whole transcript, no format, and its instructions in three parts.
    QCOMPARE(requests.at(1).body, OllamaClient::chat_body(JUDGE, build_conclusion_messages(judged_state)));
    const QString instructions = requests.at(1).messages.at(0).content;
    for (const QString &part : {QStringLiteral("\n1. The answer to the topic"),
                                QStringLiteral("\n2. What the participants agreed on"),
                                QStringLiteral("\n3. What stays open or disputed")})
        QVERIFY2(instructions.contains(part), qPrintable(instructions));
    QVERIFY(requests.at(1).format.isEmpty());
    // The participants' requests never carry the judge's words.
    for (const FakeChatRequest &request : run.server.chat_requests()) {
        // The judge's own requests do carry a format, so they are left out of this check.
        if (request.model == JUDGE) continue;
        QVERIFY(request.format.isEmpty());
        QVERIFY(!request.body.contains("continue (confidence"));
    }
}

// The first answer is the same in the three rows; the second one decides whether the verdict
// holds.
void TestJudge::checked_twice_data()
{
    QTest::addColumn<FakeChatReply>("first");
    QTest::addColumn<FakeChatReply>("second");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("completion_reason");
    const QString start = QStringLiteral("Judge qwen2.5:7b, round 2: ");
    const FakeChatReply agreed =
        FakeChatReply::verdict("consensus", 0.9, "Participant A and Participant B say 42.");
    // Of 0.9 and 0.7 the lower one counts, while the summary comes from the first answer. The
    // label in it is followed by the name behind it in brackets, and since that name depends on
    // the session's id, the expected line stops at the bracket.
    QTest::newRow("both agree: the lower confidence")
        << agreed << FakeChatReply::verdict("consensus", 0.7, "Same.")
        << start + "consensus (confidence 0.70) · Participant A ("
        << "consensus";
    // Two different statuses cancel each other: the round ends without a verdict, and neither
    // answer is preferred.
    QTest::newRow("the order changed the verdict")
        << agreed << FakeChatReply::verdict("continue", 0.4)
        << start + "the order of the answers changed its verdict · the conversation goes on"
        << "";
    // One usable answer is not enough; the failure of the second becomes that of the round.
    QTest::newRow("the second gave none") << agreed << FakeChatReply::stream({"No idea."})
                                          << start + "no verdict, its answer held no usable verdict"
                                          << "";
}

// Checked twice, each judged round asks two questions, the labels' order reversed the second time.
void TestJudge::checked_twice()
{
    QFETCH(FakeChatReply, first);
    QFETCH(FakeChatReply, second);
    QFETCH(QString, line);
    QFETCH(QString, completion_reason);
    Session start = judged_session(4);
    start.judge_check = true;
    Run run(start);
    // Two verdicts and then the conclusion, so the judge gets three requests for one judged round.
    run.server.queue_model_replies(JUDGE, {first, second, FakeChatReply::stream({CONCLUSION_TEXT})});
    run.run_to_end();
    const QList<FakeChatRequest> requests = run.judge_requests();
    QCOMPARE(requests.size(), 3);
    const Session after = run.session->snapshot();
    Session judged_state = after;
    // Both questions have to show the same five messages, whatever the run added after them.
    judged_state.messages = after.messages.mid(0, 5);
    const QStringList order = judge_order(after.id, 2, {A, B});
    QCOMPARE(requests[0].messages, build_judge_messages(judged_state, order));
    QCOMPARE(requests[1].messages, build_judge_messages(judged_state, {order[1], order[0]}));
    // Without this check a brief that ignored the order would pass the two comparisons above.
    QVERIFY(requests[0].messages != requests[1].messages);
    const QStringList lines = run.recorder->events_starting(QStringLiteral("judged:"));
    // Two questions still make one result for the round.
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith("judged:" + line), qPrintable(lines.first()));
    QCOMPARE(after.completion_reason, completion_reason);
}

void TestJudge::a_thinking_judge_is_asked_not_to_think()
{
    Run run(judged_session(4));
    // The entry "thinking" among the capabilities is what sets this judge apart from the one in
    // the brief's test, whose request carries no "think" member.
    run.server.set_model_details(JUDGE, FakeModelDetails{"qwen2", 32768, 0, {"completion", "thinking"}});
    run.server.queue_model_replies(JUDGE, {FakeChatReply::verdict(QStringLiteral("continue"), 0.3),
                                           FakeChatReply::stream({CONCLUSION_TEXT})});
    run.run_to_end();
    const QList<FakeChatRequest> requests = run.judge_requests();
    QCOMPARE(requests.size(), 2);
    // The body is searched as it was sent, so the spaces after the comma and the colon belong to
    // the expected text.
    QVERIFY2(requests.at(0).body.contains(R"(, "think": false)"), requests.at(0).body.constData());
    // The conclusion is prose: the model thinks as it would.
    QVERIFY(!requests.at(1).body.contains("\"think\""));
}

void TestJudge::a_verdict_has_a_time_bound()
{
    Run run(judged_session(4));
    // Has to be set before the run starts, as the worker's thread reads it.
    run.worker->limit_verdict_time(std::chrono::seconds(1));
    QStringList pieces;
    // 40 pieces with 100 ms between them take about 4 seconds, well past the limit of one, and
    // opening braces alone never form a verdict.
    for (int i = 0; i < 40; ++i)
        pieces << QStringLiteral("{ ");
    run.server.queue_model_replies(
        JUDGE, {FakeChatReply::stream(pieces).with_delay(100), FakeChatReply::stream({CONCLUSION_TEXT})});
    run.run_to_end();
    const QList<JudgedRound> judged = run.recorder->judged();
    QCOMPARE(judged.size(), 1);
    QVERIFY(!judged.first().verdict);
    // The text names the limit that was set, here 1 s.
    QCOMPARE(judged.first().failure, QStringLiteral("its answer took longer than 1 s"));
    // The round goes on as one without a verdict; the run still ends with its conclusion.
    QVERIFY(is_conclusion(run.session->snapshot().messages.constLast()));
    // The server sees the connection close early: the client drops the stream and does not read it
    // to its end.
    QVERIFY(run.server.wait_for_cut_off(1));
}

void TestJudge::falls_back_to_the_heuristic_after_three_failures()
{
    // Rounds 2, 3 and 4 are judged with garbage; round 5 is the heuristic's, and the replies agree.
    Run run(judged_session(20));
    run.server.set_chat_handler([](const FakeChatRequest &request) {
        // The sequence runs over the requests of all models. Before round 5 there are 4 × 2 = 8
        // from the participants and 3 from the judge, so the agreeing replies start at 8 + 3 = 11.
        if (request.sequence >= 8 + 3)
            return FakeChatReply::stream({QStringLiteral("I agree, the answer is 42.")});
        return hedging_reply(request);
    });
    const FakeChatReply garbage = FakeChatReply::stream({QStringLiteral("I cannot judge this.")});
    // Three failures use up the judge's patience; the fourth entry is kept for the conclusion,
    // which the judge still writes after the fallback.
    run.server.queue_model_replies(JUDGE,
                                   {garbage, garbage, garbage, FakeChatReply::stream({CONCLUSION_TEXT})});
    const QStringList events = run.run_to_end();

    // Round 1 is not judged, and round 5 is missing because the heuristic has taken over by then.
    QCOMPARE(run.recorder->events_starting(QStringLiteral("judging:")),
             (QStringList{"judging:qwen2.5:7b:2", "judging:qwen2.5:7b:3", "judging:qwen2.5:7b:4"}));
    QCOMPARE(run.recorder->events_starting(QStringLiteral("fallback:")), QStringList{"fallback:qwen2.5:7b"});
    // Said once, right after the third failure.
    const qsizetype fallback = events.indexOf(QStringLiteral("fallback:qwen2.5:7b"));
    // The entry just before the fallback has to be the judged line of round 4, the third failure.
    QVERIFY(
        events.at(fallback - 1).startsWith(QStringLiteral("judged:Judge qwen2.5:7b, round 4: no verdict")));
    QCOMPARE(fallback_text(JUDGE), QStringLiteral("Judge qwen2.5:7b gave no verdict 3 rounds in a row: the "
                                                  "heuristic judges the rest of this run"));
    const Session after = run.session->snapshot();
    // With 20 turns the run could last ten rounds, so this ending comes from the heuristic's
    // verdict in round 5 and not from the limit.
    QCOMPARE(after.completion_reason, QStringLiteral("consensus"));
    // The heuristic's report, then the judge's conclusion all the same.
    const Message &report = after.messages.at(after.messages.size() - 2);
    QVERIFY(report.content.contains(QStringLiteral("explicitly agreed with one another")));
    QVERIFY(is_conclusion(after.messages.constLast()));
    // Three questions for verdicts and one for the conclusion: after the fallback the judge is no
    // longer asked about a round.
    QCOMPARE(run.judge_requests().size(), 4);
}

void TestJudge::stop_while_the_judge_streams_keeps_nothing()
{
    Run run(judged_session(20));
    QStringList pieces;
    // At 300 ms a line, 100 pieces of thinking alone take 30 seconds. A worker that read the
    // stream to its end would miss the 10 second wait below.
    for (int i = 0; i < 100; ++i)
        pieces << QStringLiteral("{ ");
    // The judge thinks, then stays silent between lines: the stop comes while the client waits.
    run.server.queue_model_replies(JUDGE, {FakeChatReply::thinking_then(pieces, pieces).with_delay(300)});
    // Written on the worker's thread and polled on the test's, hence atomic.
    std::atomic<bool> thinking{false};
    run.recorder->on_event = [&](const QString &event) {
        if (event == QLatin1String("thinking:qwen2.5:7b")) thinking = true;
    };
    run.worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(thinking, 20000);
    // The next line is due about 300 ms after the one seen, so 50 ms later the client is waiting
    // in the gap between two lines.
    QTest::qSleep(50);
    QElapsedTimer since_stop;
    since_stop.start();
    run.worker->request_stop();
    QVERIFY(run.worker->wait(QDeadlineTimer(10000)));
    const qint64 latency = since_stop.elapsed();
    qInfo("Stop while the judge streams: the run ended %lld ms after the request (target 100 ms)", latency);
    // The bound lies far below the length of the stream, while the time really taken is logged
    // above for comparison with the target.
    QVERIFY2(latency < 2000, "the stop must not wait for the judge's next line");
    const QStringList events = run.recorder->events();

    QCOMPARE(events.mid(events.size() - 2), (QStringList{"status:Stopped", "completed"}));
    // A stopped question is not a failed one: no judged line is emitted, so it cannot count
    // towards the fallback either.
    QVERIFY(run.recorder->judged().isEmpty());
    QVERIFY(run.recorder->events_starting(QStringLiteral("conclusion")).isEmpty());
    const Session after = run.session->snapshot();
    // The topic and the replies of two complete rounds stay; the stop adds neither a report nor a
    // conclusion.
    QCOMPARE(after.messages.size(), 1 + 4);
    QCOMPARE(after.completion_reason, QString());
    QVERIFY(run.server.wait_for_cut_off(1));
}

void TestJudge::stop_while_the_conclusion_streams_keeps_nothing()
{
    // Two turns are a single round, which is not judged, so the first request that the judge
    // receives is the one for the conclusion.
    Run run(judged_session(2));
    QStringList pieces;
    for (int i = 0; i < 100; ++i)
        pieces << QStringLiteral("word ");
    run.server.queue_model_replies(JUDGE, {FakeChatReply::stream(pieces).with_delay(40)});
    ConversationWorker *worker = run.worker.get();
    run.recorder->on_event = [worker](const QString &event) {
        // Runs inside the token signal on the worker's thread, so the stop falls after the first
        // piece and before the rest. The recorder's lock is held meanwhile.
        if (event == QLatin1String("token:qwen2.5:7b:word ")) worker->request_stop();
    };
    const QStringList events = run.run_to_end();
    QCOMPARE(events.mid(events.size() - 2), (QStringList{"status:Stopped", "completed"}));
    // The topic and two replies: the part of the conclusion that had already streamed is not
    // stored.
    QCOMPARE(run.session->snapshot().messages.size(), 1 + 2);
}

void TestJudge::conclude_only_stores_one_conclusion()
{
    // A loaded session without a judge of its own: Conclude names one.
    Session start = judged_session(20, QString());
    start.messages.append(Message(QStringLiteral("assistant"), QStringLiteral("42, surely."), A));
    start.messages.append(Message(QStringLiteral("user"), QStringLiteral("Say it in words too.")));
    start.messages.append(Message(QStringLiteral("assistant"), QStringLiteral("Forty-two."), B));
    start.completion_reason = QStringLiteral("consensus");
    Run run(start);
    // Goes before the start, because it decides what the run does: one conclusion and no turns of
    // the participants.
    run.worker->conclude_only(JUDGE);
    run.server.queue_model_replies(
        JUDGE, {FakeChatReply::stream({QStringLiteral("  Forty-two. "), QStringLiteral("\n")})});
    const QStringList events = run.run_to_end();

    // A count of one shows that neither participant was asked again, although the session has
    // turns left.
    QCOMPARE(run.server.chat_count(), 1);
    QCOMPARE(run.server.chat_requests().first().messages, build_conclusion_messages(start));
    const ChatMessages messages = build_conclusion_messages(start);
    // The transcript starts with the first reply, so the topic is not repeated in it, and a later
    // message from the user appears under its own heading.
    QVERIFY(messages.at(1).content.endsWith(QStringLiteral(
        "Discussion transcript:\n[a]\n42, surely.\n\n[User]\nSay it in words too.\n\n[b]\nForty-two.")));
    // The stored text is trimmed, while the tokens below keep their spaces and line break as they
    // were streamed. No note on labels follows, since this run judged no round.
    const QString content = QStringLiteral("Conclusion by qwen2.5:7b:\nForty-two.");
    // The complete list is compared, so an extra status or signal would fail the test as well.
    QCOMPARE(
        events,
        (QStringList{"conclusion_started:qwen2.5:7b", "status:Writing the conclusion with qwen2.5:7b…",
                     "token:qwen2.5:7b:  Forty-two. ", "token:qwen2.5:7b:\n",
                     "conclusion:qwen2.5:7b:" + content, "status:Conclusion by qwen2.5:7b", "completed"}));
    const Session after = run.session->snapshot();
    QCOMPARE(after.messages.size(), start.messages.size() + 1);
    QCOMPARE(after.messages.constLast().role, QStringLiteral("report"));
    QCOMPARE(after.messages.constLast().model, std::optional<QString>(QStringLiteral("Tavrin")));
    QCOMPARE(after.messages.constLast().content, content);
    // Nothing else of the session changes.
    QCOMPARE(after.completion_reason, QStringLiteral("consensus"));
    // The model named for this one conclusion is not written back as the session's judge.
    QCOMPARE(after.judge, QString());
}

void TestJudge::no_judge_no_judging()
{
    // Without a judge the run is exactly the heuristic's: no judge request, no conclusion.
    Run run(judged_session(4, QString()));
    const QStringList events = run.run_to_end();
    // Four turns make four requests; a judge would add at least the one for the conclusion.
    QCOMPARE(run.server.chat_count(), 4);
    // The prefix covers both "judging:" and "judged:".
    QVERIFY(run.recorder->events_starting(QStringLiteral("judg")).isEmpty());
    QVERIFY(run.recorder->events_starting(QStringLiteral("conclusion")).isEmpty());
    QCOMPARE(events.mid(events.size() - 2), (QStringList{"status:Maximum turns reached", "completed"}));
    // A format is requested for verdicts alone, so without a judge no body may contain one.
    for (const FakeChatRequest &request : run.server.chat_requests())
        QVERIFY(!request.body.contains("\"format\""));
}

// Compares the saved session byte by byte, including the order of the members and the indentation.
// The optional members stand between end_on_consensus and completion_reason, which is where head
// and tail meet. The head also holds the application's version, so raising that changes the
// expected text.
void TestJudge::session_file_data()
{
    QTest::addColumn<QString>("judge");
    QTest::addColumn<bool>("check");
    QTest::addColumn<QString>("rounds");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray head =
        "{\n  \"format\": \"tavrin-session\",\n  \"format_version\": 1,\n  "
        "\"application_version\": \"0.1.9\",\n  \"session\": {\n    \"id\": \"id-1\",\n    "
        "\"title\": \"T\",\n    \"created\": \"c\",\n    \"modified\": \"m\",\n    \"topic\": "
        "\"Q\",\n    \"models\": [\n      \"a\"\n    ],\n    \"conversation_mode\": "
        "\"Discussion\",\n    \"max_turns\": 20,\n    \"unlimited\": false,\n    "
        "\"end_on_consensus\": true,\n";
    const QByteArray tail =
        "    \"completion_reason\": \"\",\n    \"next_model_index\": 0,\n    \"messages\": []\n  }\n}";
    // With nothing chosen the optional members are left out completely and not written as empty
    // ones.
    QTest::newRow("heuristic: the exact earlier form") << QString() << false << QString() << head + tail;
    QTest::newRow("a model judges: right after end_on_consensus")
        << JUDGE << false << QString() << head + "    \"judge\": \"qwen2.5:7b\",\n" + tail;
    QTest::newRow("checked twice: right after the judge")
        << JUDGE << true << QString()
        << head + "    \"judge\": \"qwen2.5:7b\",\n    \"judge_check\": true,\n" + tail;
    // A check means nothing without a model to ask, so the flag is dropped on saving.
    QTest::newRow("no check without a model judge") << QString() << true << QString() << head + tail;
    // With the three optional members present, their order is judge, judge_check, rounds.
    QTest::newRow("rounds at once: after the judge's members")
        << JUDGE << true << ROUNDS_SIMULTANEOUS
        << head +
               "    \"judge\": \"qwen2.5:7b\",\n    \"judge_check\": true,\n    \"rounds\": "
               "\"simultaneous\",\n" +
               tail;
    QTest::newRow("an independent first round, heuristic")
        << QString() << false << ROUNDS_INDEPENDENT_FIRST
        << head + "    \"rounds\": \"independent_first\",\n" + tail;
}

void TestJudge::session_file()
{
    QFETCH(QString, judge);
    QFETCH(bool, check);
    QFETCH(QString, rounds);
    QFETCH(QByteArray, expected);

    // Members not set here, such as the turn limit and the mode, appear in the expected text with
    // their defaults, so a changed default fails these rows too.
    Session session;
    session.id = QStringLiteral("id-1");
    session.title = QStringLiteral("T");
    session.created = QStringLiteral("c");
    session.modified = QStringLiteral("m");
    session.topic = QStringLiteral("Q");
    session.selected_models = {A};
    session.judge = judge;
    session.judge_check = check;
    session.rounds = rounds;
    const QByteArray text = write_pretty(session.to_dict());
    QCOMPARE(text, expected);

    // One parser serves the parses below. A new parse invalidates what the previous one returned,
    // so each Session is built in the same expression as its parse.
    simdjson::dom::parser parser;
    const Session read = Session::from_dict(parse_json(parser, text));
    QCOMPARE(read.judge, judge);
    // The flag does not survive the file without a judge: saved as true with an empty judge, it
    // reads back as false.
    QCOMPARE(read.judge_check, check && !judge.isEmpty());
    QCOMPARE(read.rounds, rounds);
    // A way of running rounds this version does not know reads as turn by turn.
    QCOMPARE(Session::from_dict(parse_json(parser, R"({"rounds": "sideways"})")).rounds, QString());
    // An older reader ignores the member; a blank one reads as the heuristic.
    QCOMPARE(Session::from_dict(parse_json(parser, R"({"judge": null})")).judge, QString());
    QCOMPARE(Session::from_dict(parse_json(parser, R"({"judge": ""})")).judge, QString());
}

QTEST_GUILESS_MAIN(TestJudge)
#include "test_judge.moc"
