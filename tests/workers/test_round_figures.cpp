/*
 * Checks the figures measured at the end of each round in three ways: transcripts written as short
 * strings are compared with hand-worked values, the verdict's confidence is rebuilt from them, and
 * the rounds a worker signals are compared with those recomputed from its session. transcript()
 * turns the strings into a Session, transcript_figures() recomputes its rounds, and
 * compare_figures() demands equality to the last bit. For the live tests run_worker() starts a
 * worker with a FigureLog attached and returns what was collected after the thread has ended.
 */
#include "core/session/conclusion.h"
#include "support/fake_ollama.h"
#include "workers/conversation_worker.h"
#include "workers/round_figures.h"

#include <QtTest>
#include <algorithm>
#include <bit>
#include <cstdint>
#include <mutex>

// Figures per round: worked out by hand from the heuristic's similarity table, recomputed from
// transcripts, and taken live from a worker run against the fake model server.

using Figures = QList<RoundFigures>;
Q_DECLARE_METATYPE(Figures)

namespace {

// Similarities from the heuristic's table, each summed as seq × 0.3 + lexical × 0.35 + important × 0.35.
const double AGREE_42 =
    (7.0 / 18.0) * 0.3 + (1.0 / 7.0) * 0.35 + 1.0 * 0.35; // "I agree, …42." / "Correct: 42."
// The texts differ in the full stop alone: 16 matching characters in texts of 17 and 16 give
// 32/33. Of five distinct words three are shared, since "42." and "42" differ. The common number
// gives the important part its full weight.
const double ANSWER_42 = (32.0 / 33.0) * 0.3 + (3.0 / 5.0) * 0.35 + 1.0 * 0.35; // "The answer is 42." / "…42"
// Three matching characters of four give 0.75 × 0.3 = 0.225, no word is shared, and without a
// number on either side the important part adds half its weight, 0.175. The literal is the double
// nearest to what that sum yields.
const double ABCD = 0.39999999999999997;                                        // "abcd" / "bcde"
// 0.3 + 0.35 + 0.35 in doubles falls just short of 1, and the exact comparison needs that value,
// not 1.0.
const double SAME_WITH_TOKEN = 0.9999999999999999;                              // identical, with a number
// 0.3 + 0.35 + 0.175: even identical texts stay below 1 when they contain no number.
const double SAME_WITHOUT_TOKEN = 0.825;                                        // identical, no number

// These two texts share the number 42 and both count as agreeing, so rounds made of them have an
// agreement of 1.0 and one shared token.
const QString AGREE = QStringLiteral("I agree, the answer is 42.");
const QString CORRECT = QStringLiteral("Correct: 42.");

// The arguments follow the order of RoundFigures' fields. The verdict comes last with a default,
// as few rows expect one.
RoundFigures figures(int round, double pair, std::optional<double> stability, double agreement, bool vetoed,
                     int shared, bool verdict = false)
{
    return RoundFigures{round, pair, stability, agreement, vetoed, shared, verdict};
}

// Seventeen significant digits tell any two different doubles apart, so a mismatch in the last bit
// is visible in the failure message.
QString bits(double value)
{
    return QString::number(value, 'g', 17);
}

QString describe(const RoundFigures &f)
{
    return QStringLiteral("round %1: pair %2, stability %3, agreement %4, veto %5, shared %6, verdict %7")
        .arg(f.round)
        .arg(bits(f.pair_similarity), f.stability ? bits(*f.stability) : QStringLiteral("none"),
             bits(f.agreement_ratio))
        .arg(f.vetoed)
        .arg(f.shared_tokens)
        .arg(f.verdict);
}

// Doubles compare to the last bit (operator==): thresholds depend on it.
void compare_figures(const Figures &actual, const Figures &expected)
{
    // A difference in length ends the comparison here, before the loop could read past the end of
    // the shorter list.
    QCOMPARE(actual.size(), expected.size());
    for (qsizetype n = 0; n < actual.size(); ++n)
        QVERIFY2(actual[n] == expected[n],
                 qPrintable(describe(actual[n]) + QStringLiteral("\n   expected ") + describe(expected[n])));
}

// "model: text" for a reply, "report" for the verdict's report.
Session transcript(const QStringList &models, const QStringList &entries)
{
    Session session;
    session.selected_models = models;
    session.messages.append(Message(QStringLiteral("user"), QStringLiteral("topic")));
    for (const QString &entry : entries) {
        if (entry == QLatin1String("report")) {
            session.messages.append(Message(QStringLiteral("report"),
                                            QStringLiteral("General Consensus Report"),
                                            QStringLiteral("Tavrin")));
            continue;
        }
        if (entry == QLatin1String("conclusion")) {
            session.messages.append(conclusion_message(QStringLiteral("j"), QStringLiteral("Both said 42.")));
            continue;
        }
        // Splits at the first ": " only, so "a: Correct: 42." gives the model "a" and the text
        // "Correct: 42.". Entries other than the two special words must contain that separator.
        const qsizetype colon = entry.indexOf(QLatin1String(": "));
        session.messages.append(
            Message(QStringLiteral("assistant"), entry.mid(colon + 2), entry.left(colon)));
    }
    return session;
}

// Collects a worker's figures on its own thread.
struct FigureLog
{
    explicit FigureLog(ConversationWorker &worker)
    {
        // Connected directly, so the figures are stored as they are emitted, without an event loop
        // in the waiting test. The log has to be attached before the worker starts.
        QObject::connect(
            &worker, &ConversationWorker::round_measured, &worker,
            [this](const RoundFigures &f) {
                std::lock_guard guard(mutex);
                received.append(f);
            },
            Qt::DirectConnection);
    }
    Figures all()
    {
        std::lock_guard guard(mutex);
        return received;
    }
    std::mutex mutex;
    Figures received;
};

// Runs a worker on the session until it ends; the figures it emitted.
Figures run_worker(FakeOllama &server, const SessionPtr &session)
{
    ConversationWorker worker(std::make_shared<OllamaClient>(server.base_url()), session);
    // Declared after the worker, so it is destroyed before it; by then wait() has returned and no
    // more signals arrive.
    FigureLog log(worker);
    worker.start();
    // A worker that has not ended after 20 seconds aborts the program, since destroying it while
    // its thread runs is not allowed.
    if (!worker.wait(QDeadlineTimer(20000))) qFatal("the worker did not finish");
    return log.all();
}

} // namespace

class TestRoundFigures : public QObject
{
    Q_OBJECT

private slots:
    void transcripts_data();
    void transcripts();
    void figures_are_what_the_verdict_sees_data();
    void figures_are_what_the_verdict_sees();
    void live_figures_equal_recomputed_ones();
    void verdict_round_of_a_live_run();
};

void TestRoundFigures::transcripts_data()
{
    QTest::addColumn<QStringList>("models");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<Figures>("expected");

    const QStringList ab = {QStringLiteral("a"), QStringLiteral("b")};
    const QStringList abc = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};

    QTest::newRow("no replies") << ab << QStringList{} << Figures{};
    // A round needs a reply from each selected model. Here "a" speaks twice and "b" not at all, so
    // nothing is measured.
    QTest::newRow("one incomplete round") << ab << QStringList{"a: " + AGREE, "a: " + CORRECT} << Figures{};
    // The first round has no earlier one to compare with, so its stability is empty and not 0. In
    // the second each model repeats itself, which gives the value for identical texts with a
    // number.
    QTest::newRow("agreement, then stable")
        << ab << QStringList{"a: " + AGREE, "b: " + CORRECT, "a: " + AGREE, "b: " + CORRECT}
        << Figures{figures(1, AGREE_42, std::nullopt, 1.0, false, 1),
                   figures(2, AGREE_42, SAME_WITH_TOKEN, 1.0, false, 1)};
    // The answers are close and share 42, yet agreement is 0: it counts replies with an agreeing
    // phrase, not similar ones.
    QTest::newRow("no marker, close answers")
        << ab << QStringList{"a: The answer is 42.", "b: The answer is 42"}
        << Figures{figures(1, ANSWER_42, std::nullopt, 0.0, false, 1)};
    // Stability is the mean over the models of how alike their own two successive replies are,
    // here twice 0.825.
    QTest::newRow("no token shared") << ab << QStringList{"a: abcd", "b: bcde", "a: abcd", "b: bcde"}
                                     << Figures{figures(1, ABCD, std::nullopt, 0.0, false, 0),
                                                figures(2, ABCD,
                                                        (SAME_WITHOUT_TOKEN + SAME_WITHOUT_TOKEN) / 2, 0.0,
                                                        false, 0)};
    // "!!!" normalizes to nothing: every similarity with it is 0.
    QTest::newRow("disagreement vetoes") << ab << QStringList{"a: !!!", "b: I disagree, 42"}
                                         << Figures{figures(1, 0.0, std::nullopt, 0.0, true, 0)};
    // "correction" contains "correct" and counts as agreeing, so one reply of two gives 0.5.
    QTest::newRow("an agreeing word inside another") << ab << QStringList{"a: !!!", "b: A correction."}
                                                     << Figures{figures(1, 0.0, std::nullopt, 0.5, false, 0)};
    // Pairs (a,b), (a,c), (b,c); two of three replies share "42", which is enough for three models.
    QTest::newRow("three models") << abc << QStringList{"a: " + AGREE, "b: " + CORRECT, "c: !!!"}
                                  << Figures{figures(1, (AGREE_42 + 0.0 + 0.0) / 3, std::nullopt, 2.0 / 3.0,
                                                     false, 1)};
    // "a" speaks twice before "b" closes the round. The later reply replaces "abcd", otherwise the
    // pair would not match AGREE_42.
    QTest::newRow("the latest reply of a model counts")
        << ab << QStringList{"a: abcd", "a: " + AGREE, "b: " + CORRECT}
        << Figures{figures(1, AGREE_42, std::nullopt, 1.0, false, 1)};
    // Blank replies answer nothing (the worker never stores one), and models outside the
    // selection take no part.
    QTest::newRow("blank and unselected replies do not count")
        << ab << QStringList{"a: " + AGREE, "b:  \n ", "c: " + CORRECT, "b: " + CORRECT}
        << Figures{figures(1, AGREE_42, std::nullopt, 1.0, false, 1)};
    QTest::newRow("a round left open at the end") << ab << QStringList{"a: abcd", "b: bcde", "a: abcd"}
                                                  << Figures{figures(1, ABCD, std::nullopt, 0.0, false, 0)};
    // The report marks the round that closed just before it, so the second has the verdict and the
    // first does not.
    QTest::newRow("report right after a round marks it")
        << ab << QStringList{"a: " + AGREE, "b: " + CORRECT, "a: " + AGREE, "b: " + CORRECT, "report"}
        << Figures{figures(1, AGREE_42, std::nullopt, 1.0, false, 1),
                   figures(2, AGREE_42, SAME_WITH_TOKEN, 1.0, false, 1, true)};
    // A judge's conclusion follows the last round of any run, the turn limit's too: no verdict.
    QTest::newRow("a conclusion after a round marks none")
        << ab << QStringList{"a: " + AGREE, "b: " + CORRECT, "conclusion"}
        << Figures{figures(1, AGREE_42, std::nullopt, 1.0, false, 1)};
    QTest::newRow("a verdict's report, then the conclusion")
        << ab << QStringList{"a: " + AGREE, "b: " + CORRECT, "report", "conclusion"}
        << Figures{figures(1, AGREE_42, std::nullopt, 1.0, false, 1, true)};
    // After the report's predecessor "a" has begun a third part of the talk alone, so the last
    // message belongs to no complete round and no round is marked.
    QTest::newRow("report after an open round marks none")
        << ab << QStringList{"a: " + AGREE, "b: " + CORRECT, "a: " + AGREE, "report"}
        << Figures{figures(1, AGREE_42, std::nullopt, 1.0, false, 1)};
    // Before the last reply of a model outside the selection, rounds follow the speakers' own
    // rotation: here c, a, b, learned when c speaks again.
    QTest::newRow("a model removed since")
        << ab << QStringList{"c: !!!", "a: " + AGREE, "b: " + CORRECT, "c: 42"}
        << Figures{figures(1, (AGREE_42 + 0.0 + 0.0) / 3, std::nullopt, 2.0 / 3.0, false, 1)};
    // With no models selected the rotation is taken from the speakers: "a" speaking again shows
    // that a, b was a full round.
    QTest::newRow("imported, without a selection")
        << QStringList{} << QStringList{"a: " + AGREE, "b: " + CORRECT, "a: " + AGREE, "b: " + CORRECT}
        << Figures{figures(1, AGREE_42, std::nullopt, 1.0, false, 1),
                   figures(2, AGREE_42, SAME_WITH_TOKEN, 1.0, false, 1)};
    // The selection now names other models, but the rounds of the earlier speakers are still
    // measured. The lone reply of "c" completes none.
    QTest::newRow("continued with other models, none of their rounds complete")
        << QStringList{"c", "d"}
        << QStringList{"a: " + AGREE, "b: " + CORRECT, "a: " + AGREE, "b: " + CORRECT, "c: abcd"}
        << Figures{figures(1, AGREE_42, std::nullopt, 1.0, false, 1),
                   figures(2, AGREE_42, SAME_WITH_TOKEN, 1.0, false, 1)};
    // A speaker outside the rotation starts a new one; stability compares the models in both.
    QTest::newRow("a new speaker starts a new rotation")
        << QStringList{}
        << QStringList{"a: abcd", "b: bcde", "a: abcd", "b: bcde", "c: abcd", "a: abcd", "c: abcd"}
        << Figures{figures(1, ABCD, std::nullopt, 0.0, false, 0),
                   figures(2, ABCD, (SAME_WITHOUT_TOKEN + SAME_WITHOUT_TOKEN) / 2, 0.0, false, 0),
                   figures(3, SAME_WITHOUT_TOKEN, SAME_WITHOUT_TOKEN, 0.0, false, 0)};
    // A verdict's report follows a complete round, so it closes the cycle being learned.
    QTest::newRow("a report closes the cycle being learned")
        << QStringList{} << QStringList{"a: " + AGREE, "b: " + CORRECT, "report"}
        << Figures{figures(1, AGREE_42, std::nullopt, 1.0, false, 1, true)};
}

void TestRoundFigures::transcripts()
{
    QFETCH(QStringList, models);
    QFETCH(QStringList, entries);
    QFETCH(Figures, expected);
    const Session session = transcript(models, entries);
    compare_figures(transcript_figures(session), expected);

    // Looks for the first round expected to have a verdict; verdict_round() must name it, or give
    // nothing when no row entry is marked.
    const auto marked =
        std::find_if(expected.cbegin(), expected.cend(), [](const auto &f) { return f.verdict; });
    QCOMPARE(verdict_round(session),
             marked == expected.cend() ? std::nullopt : std::optional<int>(marked->round));

    // Carrying on after any prefix of the transcript gives the same rounds, where the selection
    // names every speaker (a worker carries on among its selection).
    const bool selection_speaks =
        std::all_of(session.messages.cbegin(), session.messages.cend(), [&](const Message &message) {
            return message.role != QLatin1String("assistant") || models.contains(*message.model);
        });
    // The cuts run from 0, where the tracker starts with nothing, to the full length, where
    // nothing is left to add. If an unselected model speaks, the loop is skipped.
    for (qsizetype cut = 0; selection_speaks && cut <= session.messages.size(); ++cut) {
        Session head = session;
        head.messages = session.messages.mid(0, cut);
        RoundTracker tracker = RoundTracker::after(head);
        Figures rest;
        for (const Message &message : session.messages.mid(cut)) {
            if (message.role != QLatin1String("assistant")) continue;
            // add_reply() returns figures only when the reply closes a round, so rest collects
            // just the rounds completed after the cut.
            if (auto closed = tracker.add_reply(*message.model, message.content)) rest.append(*closed);
        }
        // rounds() also counts those closed before the cut, so subtracting the new ones gives the
        // place where the tail begins. With two rounds and a cut after the first, that is 2 - 1 =
        // 1.
        Figures tail = transcript_figures(session).mid(tracker.rounds() - rest.size());
        // The verdict comes from a report message, and the tracker is given replies only, so the
        // marks are cleared before comparing.
        for (RoundFigures &f : tail)
            f.verdict = false;
        compare_figures(rest, tail);
    }
}

void TestRoundFigures::figures_are_what_the_verdict_sees_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::newRow("explicit agreement")
        << QStringList{"a: " + AGREE, "b: " + CORRECT, "a: " + AGREE, "b: " + CORRECT};
    QTest::newRow("convergence") << QStringList{"a: The answer is 77.", "b: The answer is 77.",
                                                "a: The answer is 77.", "b: The answer is 77."};
}

// The confidence the verdict states follows from the figures of its round, to the last bit.
void TestRoundFigures::figures_are_what_the_verdict_sees()
{
    QFETCH(QStringList, entries);
    const QStringList models = {QStringLiteral("a"), QStringLiteral("b")};
    const Figures rounds = transcript_figures(transcript(models, entries));
    QCOMPARE(rounds.size(), 2);
    // The entries are in the order a, b, a, b, and mid(3) drops the "a: " in front, leaving the
    // bare text for evaluate_consensus(), which takes the later round first.
    const Round first = {{"a", entries[0].mid(3)}, {"b", entries[1].mid(3)}};
    const Round second = {{"a", entries[2].mid(3)}, {"b", entries[3].mid(3)}};
    const auto verdict = evaluate_consensus(true, 2, models, second, first);
    QVERIFY(verdict);
    const RoundFigures &f = rounds[1];
    // Two formulas, chosen by the share of agreeing replies. The first row has agreement 1.0 and a
    // pair similarity near 0.517, so 0.88 + 0.05 + 0.0155, about 0.9455. The second has no
    // agreeing phrase and near-perfect similarity and stability, so about 0.96. Reading stability
    // is valid because this is the second round.
    const double confidence =
        f.agreement_ratio >= 0.6666666666666666
            ? std::max(0.85, std::min(0.99, 0.88 + 0.05 * f.agreement_ratio + 0.03 * f.pair_similarity))
            : std::max(0.85, std::min(0.97, 0.85 + 0.06 * f.pair_similarity + 0.05 * *f.stability));
    // QCOMPARE on doubles allows a small difference, so the bit patterns are compared as integers.
    QCOMPARE(std::bit_cast<std::uint64_t>(verdict->confidence), std::bit_cast<std::uint64_t>(confidence));
}

// Two runs of one session against the fake server, with blank replies in both and the model set
// changed in between: what the worker signals is what the transcript gives when recomputed.
void TestRoundFigures::live_figures_equal_recomputed_ones()
{
    FakeOllama server;
    server.set_chat_handler([](const FakeChatRequest &request) {
        // Every fifth turn answers nothing; the others vary by model and turn.
        if (request.sequence % 5 == 3) return FakeChatReply::stream({QStringLiteral("  ")});
        static const QStringList lines = {
            QStringLiteral("I agree, the answer is 42."), QStringLiteral("Maybe 41, maybe 42."),
            QStringLiteral("That is not correct: 40."), QStringLiteral("The answer is 42, indeed.")};
        return FakeChatReply::stream(
            {request.model + QStringLiteral(" thinks: ") + lines[request.sequence % lines.size()]});
    });

    Session start;
    start.topic = QStringLiteral("What is six times seven?");
    start.messages.append(Message(QStringLiteral("user"), start.topic));
    start.selected_models = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    start.max_turns = 10;
    const SessionPtr session = make_shared_session(start);

    const Figures first = run_worker(server, session);
    QVERIFY(first.size() >= 2);
    compare_figures(first, transcript_figures(session->snapshot()));

    {
        // The session is locked for this block only, so that the snapshot below and the second run
        // can get at it.
        auto locked = session->lock();
        locked->selected_models = {QStringLiteral("c"), QStringLiteral("a")};
        locked->max_turns = 18;
    }
    const Session before = session->snapshot();
    // Counted after the selection changed and before the second run, so it uses the same selection
    // as the recomputation at the end.
    const int earlier = int(transcript_figures(before).size());
    const Figures second = run_worker(server, session);
    QVERIFY(!second.isEmpty());
    // Round numbers go on across runs and do not start again at 1 with a new worker.
    QCOMPARE(second.first().round, earlier + 1);
    const Figures recomputed = transcript_figures(session->snapshot());
    compare_figures(second, recomputed.mid(earlier));
}

void TestRoundFigures::verdict_round_of_a_live_run()
{
    FakeOllama server;
    server.set_chat_handler([](const FakeChatRequest &request) {
        // The first two requests, one for each model, get a text without an agreeing phrase, and
        // the later ones agree. The verdict is therefore due in the second round and not the
        // first.
        return FakeChatReply::stream({request.sequence < 2 ? QStringLiteral("Maybe 41 or so.")
                                                           : QStringLiteral("I agree, the answer is 42.")});
    });
    Session start;
    start.topic = QStringLiteral("What is six times seven?");
    start.selected_models = {QStringLiteral("a"), QStringLiteral("b")};
    start.end_on_consensus = true;
    const SessionPtr session = make_shared_session(start);

    const Figures live = run_worker(server, session);
    // The run ended with the round that brought the verdict; a third round would make the list
    // longer.
    QCOMPARE(live.size(), 2);
    QCOMPARE(verdict_round(session->snapshot()), std::optional<int>(2));
    const Figures recomputed = transcript_figures(session->snapshot());
    // The live figures can't show this mark's origin: it is read from the report that the worker
    // left in the session.
    QVERIFY(recomputed.last().verdict);
    QCOMPARE(recomputed.last().agreement_ratio, 1.0);
}

QTEST_GUILESS_MAIN(TestRoundFigures)
#include "test_round_figures.moc"
