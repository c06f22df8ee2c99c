/*
 * Tests Run on two levels. Its static functions (refusal, conclusion_refusal, title, prepare) get
 * plain values and are checked on what they return or change. Whole runs go through Bench, which
 * wires one Run to a fake server and a store and records its signals as a list of strings. Such a
 * test scripts the server's replies and connects its own slots first, then calls start() or
 * conclude(), waits with wait_for_end(), and compares the recorded events, the outcome and the
 * saved file with what it expects.
 */
#include "core/errors.h"
#include "core/json.h"
#include "core/store/session_manager.h"
#include "support/fake_ollama.h"
#include "support/run_fixture.h"
#include "support/temp_home.h"
#include "workers/run.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

// A run of one session without a window: what it refuses, how it prepares the session, and what
// it says and saves while it runs against the fake model server.

Q_DECLARE_METATYPE(FakeChatReply)

namespace {

const QString ALPHA = QStringLiteral("alpha");
const QString BETA = QStringLiteral("beta");
const QString JUDGE = QStringLiteral("qwen2.5:7b");
// Refusals are compared as whole strings, so a change of wording in Run has to be made here as
// well.
const QString TOPIC_TEXT = QStringLiteral("Enter a Question, Statement, Subject or Topic.");
const QString MODELS_TEXT = QStringLiteral("Select at least one model.");

// "<model> says N", N the request's number: no two replies alike, none agreeing.
FakeChatReply numbered_reply(const FakeChatRequest &request)
{
    return FakeChatReply::stream({request.model, QStringLiteral(" says %1").arg(request.sequence)});
}

// Choices that start() accepts on a fresh session; a test then changes just the fields it is
// about. What is not set here keeps RunChoices' own default, and consensus_run_saves_every_turn
// relies on that to end by consensus.
RunChoices choices(const QString &topic = QStringLiteral("What is six times seven?"), int max_turns = 20)
{
    RunChoices c;
    c.topic = topic;
    c.models = {ALPHA, BETA};
    c.max_turns = max_turns;
    return c;
}

// A stored session with its topic and that many replies, alternating between alpha and beta.
Session stored_session(int replies, const QString &topic = QStringLiteral("Stored topic"))
{
    // The topic is itself the first message, so two replies make three messages: the user's topic,
    // "Reply 0" by alpha and "Reply 1" by beta. The session exists in memory alone; nothing is
    // written to disk here.
    Session session;
    session.topic = topic;
    session.title = QStringLiteral("Stored title");
    session.selected_models = {ALPHA, BETA};
    session.messages.append(Message(QStringLiteral("user"), topic));
    for (int n = 0; n < replies; ++n)
        session.messages.append(
            Message(QStringLiteral("assistant"), QStringLiteral("Reply %1").arg(n), n % 2 ? BETA : ALPHA));
    return session;
}

// A file that cannot be opened reads as empty, which is why file_is_session() rejects empty bytes
// before it compares.
QByteArray read_file(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A Run in a temporary home against its own fake server, with what it said recorded in order.
// Pieces are only counted: the order of the turns is what the checks follow.
struct Bench
{
    // Members are built in the order they are declared, whatever the initialiser list says. The
    // home has to exist before the store, and the server, store and session before the run, whose
    // constructor is given all three. The run is also destroyed before them.
    TempHome home;
    FakeOllama server;
    SessionManager store;
    SessionPtr session;
    Run run;

    // Entries are a signal's name, with a colon and a detail where one is recorded. A run that
    // ends without a reason, as after Stop, an error or the turn limit, leaves "ended:" with
    // nothing behind the colon. Tokens and statuses are not listed here.
    QStringList events;
    // Signals that came after `ended`.
    QStringList late;
    QStringList save_failures;
    QStringList errors;
    // A list, not a single value, so that a second `ended` would show. Being non-empty also marks
    // the end: wait_for_end() waits for that, and the token and status slots use it to tell late
    // signals.
    QList<RunOutcome> outcomes;
    // When `ended` came: the file, and the session in memory in the file's form.
    QByteArray file_at_end;
    QByteArray session_at_end;
    int pieces = 0;

    // Starts from a fresh session unless given one. The pool has a single client, so alpha, beta
    // and the judge are all answered by the same fake server.
    explicit Bench(const Session &start = Session())
        : session(make_shared_session(start)),
          run(std::make_shared<const ServerPool>(QList<std::shared_ptr<const OllamaClient>>{
                  std::make_shared<const OllamaClient>(server.base_url())}),
              session, store)
    {
        // With the run as the context object, the slots are called in the thread the run lives in,
        // so signals sent from another thread are queued and these lists need no lock. Qt calls
        // slots in the order they were connected, so a test's own slot on the same signal finds
        // the event already recorded.
        QObject::connect(&run, &Run::refused, &run,
                         [this](const QString &text) { events << "refused:" + text; });
        QObject::connect(&run, &Run::save_failed, &run, [this](const QString &reason) {
            events << QStringLiteral("save_failed");
            save_failures << reason;
        });
        QObject::connect(&run, &Run::error, &run, [this](const QString &message) {
            events << QStringLiteral("error");
            errors << message;
        });
        QObject::connect(&run, &Run::turn_started, &run,
                         [this](const QString &model) { events << "turn_started:" + model; });
        QObject::connect(&run, &Run::turn_finished, &run,
                         [this](const QString &model) { events << "turn_finished:" + model; });
        QObject::connect(&run, &Run::round_measured, &run,
                         [this] { events << QStringLiteral("round_measured"); });
        QObject::connect(&run, &Run::conclusion_finished, &run,
                         [this](const QString &judge) { events << "conclusion_finished:" + judge; });
        // The count goes up before a test's token slot runs, so that slot sees the current piece
        // included.
        QObject::connect(&run, &Run::token, &run, [this] {
            ++pieces;
            if (!outcomes.isEmpty()) late << QStringLiteral("token");
        });
        QObject::connect(&run, &Run::status, &run, [this](const QString &text) {
            if (!outcomes.isEmpty()) late << "status:" + text;
        });
        // Both sides are captured inside the slot, at the moment the end is told. Reading them
        // after the wait would let a save that came too late pass unnoticed.
        QObject::connect(&run, &Run::ended, &run, [this](const RunOutcome &outcome) {
            events << "ended:" + outcome.reason;
            outcomes << outcome;
            file_at_end = read_file(path());
            session_at_end = write_pretty(session->snapshot().to_dict());
        });
    }

    // Worked out from the session as it is at the call. Tests that put a folder there, or look for
    // a file, before the session is prepared rely on prepare() not changing the path.
    QString path() const { return store.autosave_path(session->snapshot()); }
    // The autosave as read back; an empty session when it cannot be read, so that a missing file
    // fails the checks instead of throwing through the event loop.
    Session read_back() const
    {
        try {
            return store.load_json(path());
        } catch (const Error &) {
            return Session();
        }
    }

    // Waits for `ended`, then for the worker's thread.
    bool wait_for_end()
    {
        // qWaitFor keeps the event loop turning, without which queued signals from the worker's
        // thread would not arrive. After 30 seconds it gives up and false is returned without
        // run.wait(), so a hung run fails the caller's check instead of blocking on the thread.
        if (!QTest::qWaitFor([this] { return !outcomes.isEmpty(); }, 30000)) return false;
        run.wait();
        return true;
    }

    // By the time `ended` came, the file held exactly the session in memory, byte for byte.
    bool file_is_session() const { return !file_at_end.isEmpty() && file_at_end == session_at_end; }
};

} // namespace

// Qt Test runs the private slots in the order declared; where a slot has a twin ending in _data,
// it runs once for each row the twin adds. Tests that need a Bench build their own, so no run sees
// the session or events of another.
class TestRun : public QObject
{
    Q_OBJECT

private slots:
    void refusal_data();
    void refusal();
    void conclusion_refusal();
    void title_data();
    void title();
    void prepare_data();
    void prepare();
    void consensus_run_saves_every_turn();
    void refused_start_writes_nothing_data();
    void refused_start_writes_nothing();
    void stop_keeps_the_partial_reply();
    void server_error_ends_the_run_data();
    void server_error_ends_the_run();
    void first_save_failure_starts_nothing();
    void later_save_failure_lets_the_run_go_on();
    void conclusion_is_saved_before_it_is_told();
    void file_matches_the_fixture();
};

void TestRun::refusal_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("stored_topic"); // empty: a fresh session
    QTest::addColumn<int>("stored_turns");
    QTest::addColumn<QStringList>("models");
    QTest::addColumn<int>("max_turns");
    QTest::addColumn<bool>("unlimited");
    QTest::addColumn<QString>("text"); // empty: no refusal

    const QStringList ab{ALPHA, BETA};
    QTest::newRow("no topic typed, none stored") << ""
                                                 << "" << 0 << ab << 20 << false << TOPIC_TEXT;
    QTest::newRow("white space is no topic") << " \n\t "
                                             << "" << 0 << ab << 20 << false << TOPIC_TEXT;
    // Topic and models are both missing here, and the expected text names the topic: this row
    // fixes the order of the two checks.
    QTest::newRow("the topic is asked for before the models")
        << ""
        << "" << 0 << QStringList() << 20 << false << TOPIC_TEXT;
    QTest::newRow("no model") << "A topic"
                              << "" << 0 << QStringList() << 20 << false << MODELS_TEXT;
    QTest::newRow("a stored topic serves when none is typed")
        << ""
        << "Stored topic" << 0 << ab << 20 << false << "";
    // The choices' limit counts, not the one the session was stored with (20).
    QTest::newRow("the session holds the chosen limit")
        << "A topic"
        << "Stored topic" << 4 << ab << 4 << false
        << "This session already has 4 turns (limit 4): raise Max Turns or tick Unlimited to go on.";
    // Three stored replies against a limit of 4 leave room for one more turn, while four against 4
    // are refused in the row above: the limit is reached at equality.
    QTest::newRow("below the limit") << ""
                                     << "Stored topic" << 3 << ab << 4 << false << "";
    QTest::newRow("unlimited goes past the limit") << ""
                                                   << "Stored topic" << 4 << ab << 4 << true << "";
}

void TestRun::refusal()
{
    QFETCH(QString, typed);
    QFETCH(QString, stored_topic);
    QFETCH(int, stored_turns);
    QFETCH(QStringList, models);
    QFETCH(int, max_turns);
    QFETCH(bool, unlimited);
    QFETCH(QString, text);

    Session session;
    // Without a stored topic the session stays empty and stored_turns plays no part.
    if (!stored_topic.isEmpty()) session = stored_session(stored_turns, stored_topic);
    RunChoices c = choices(typed, max_turns);
    c.models = models;
    c.unlimited = unlimited;
    const std::optional<QString> refused = Run::refusal(c, session);
    QCOMPARE(refused.value_or(QString()), text);
    // value_or() alone would not tell a refusal with an empty text from no refusal, so the
    // presence of a value is checked separately.
    QCOMPARE(refused.has_value(), !text.isEmpty());
}

void TestRun::conclusion_refusal()
{
    const QString text = QStringLiteral("Choose a model as the Judge: it writes the conclusion.");
    QCOMPARE(Run::conclusion_refusal(QString()), std::optional<QString>(text));
    QCOMPARE(Run::conclusion_refusal(JUDGE), std::optional<QString>());

    // Refused, conclude() says so and asks nobody.
    Bench bench(stored_session(2));
    QVERIFY(!bench.run.conclude(QString()));
    // Compared straight after the call, with no event loop in between: the refusal has to be
    // emitted before conclude() returns.
    QCOMPARE(bench.events, QStringList{"refused:" + text});
    QVERIFY(!bench.run.worker());
}

void TestRun::title_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QString>("title");
    // The limit is 48 characters. With 47 x's, adding "y" makes 48 and nothing is cut; adding "yz"
    // makes 49, so the first 47 are kept and the ellipsis becomes the 48th.
    const QString forty_seven(47, QLatin1Char('x'));
    QTest::newRow("white space runs collapse") << "  Why \t is\n\nthe   sky  "
                                               << "Why is the sky";
    QTest::newRow("48 stay whole") << forty_seven + "y" << forty_seven + "y";
    QTest::newRow("49 become 47 and an ellipsis") << forty_seven + "yz" << forty_seven + "…";
    // The emoji takes two UTF-16 units, so QString's size is 49 here, yet the title stays whole:
    // the limit counts code points, not units.
    QTest::newRow("an emoji counts as one") << forty_seven + "😀" << forty_seven + "😀";
    // 46 x's and three emoji are 49 code points. The first 47 are the x's and one whole emoji,
    // then comes the ellipsis. Cutting at 47 UTF-16 units would leave half of an emoji's pair.
    QTest::newRow("a cut never splits an emoji")
        << QString(46, QLatin1Char('x')) + "😀😀😀" << QString(46, QLatin1Char('x')) + "😀…";
    QTest::newRow("blank") << " \n\t\u00a0"
                           << "Untitled Session";
}

void TestRun::title()
{
    QFETCH(QString, topic);
    QFETCH(QString, title);
    QCOMPARE(Run::title(topic), title);
}

void TestRun::prepare_data()
{
    QTest::addColumn<bool>("continued"); // the session holds a topic and a reply
    QTest::addColumn<QString>("stored_topic");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("judge");
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("judge_check");

    // Trimmed, not collapsed: the topic is the user's text; only the title collapses it.
    QTest::newRow("fresh: the trimmed topic") << false << ""
                                              << "  Why is the\tsky blue?\n"
                                              << ""
                                              << "Why is the\tsky blue?"
                                              << "Why is the sky blue?" << false;
    // A topic alone does not make a session continued. Without messages it is still fresh, so it
    // gets its title from the topic, and the topic becomes its first message.
    QTest::newRow("fresh: a stored topic when none is typed") << false << "Stored topic"
                                                              << "" << JUDGE << "Stored topic"
                                                              << "Stored topic" << true;
    // The title stays as it was although the topic changes, so a continued session keeps its name.
    QTest::newRow("continued: a changed topic, the old title") << true << "Stored topic"
                                                               << " New topic " << JUDGE << "New topic"
                                                               << "Stored title" << true;
    QTest::newRow("continued: nothing typed keeps the topic") << true << "Stored topic"
                                                              << ""
                                                              << ""
                                                              << "Stored topic"
                                                              << "Stored title" << false;
}

void TestRun::prepare()
{
    QFETCH(bool, continued);
    QFETCH(QString, stored_topic);
    QFETCH(QString, typed);
    QFETCH(QString, judge);
    QFETCH(QString, topic);
    QFETCH(QString, title);
    QFETCH(bool, judge_check);

    Session session;
    if (continued) {
        session = stored_session(1, stored_topic);
    } else {
        session.topic = stored_topic;
    }
    // Leftovers of an earlier run: prepare() has to clear the reason, and to replace the time,
    // which is long past so that the change is sure to show.
    session.completion_reason = QStringLiteral("consensus");
    session.modified = QStringLiteral("2000-01-01T00:00:00+00:00");
    const QList<Message> before = session.messages;

    RunChoices c = choices(typed, 7);
    // The reverse of the order stored_session() sets, so that a selection left as it was, or
    // sorted, would show.
    c.models = {BETA, ALPHA};
    c.mode = QStringLiteral("Debate");
    c.unlimited = true;
    c.end_on_consensus = false;
    c.rounds = ROUNDS_SIMULTANEOUS;
    c.judge = judge;
    c.judge_check = true; // asked for; holds only with a judge
    Run::prepare(session, c);

    QCOMPARE(session.topic, topic);
    QCOMPARE(session.title, title);
    if (continued) {
        // Preparing a continued session adds no message and rewrites none. In the row with a new
        // topic, session.topic becomes "New topic" while the first message still says "Stored
        // topic".
        QCOMPARE(session.messages.size(), before.size());
        for (qsizetype n = 0; n < before.size(); ++n)
            QCOMPARE(session.messages.at(n).content, before.at(n).content);
    } else {
        QCOMPARE(session.messages.size(), 1);
        QCOMPARE(session.messages.constFirst().role, QStringLiteral("user"));
        QCOMPARE(session.messages.constFirst().content, topic);
        QVERIFY(!session.messages.constFirst().model.has_value());
    }
    QCOMPARE(session.selected_models, c.models);
    QCOMPARE(session.conversation_mode, c.mode);
    QCOMPARE(session.max_turns, qint64(7));
    QCOMPARE(session.unlimited, true);
    QCOMPARE(session.end_on_consensus, false);
    QCOMPARE(session.rounds, ROUNDS_SIMULTANEOUS);
    QCOMPARE(session.judge, judge);
    QCOMPARE(session.judge_check, judge_check);
    QCOMPARE(session.completion_reason, QString());
    QVERIFY(session.modified != QStringLiteral("2000-01-01T00:00:00+00:00"));
}

void TestRun::consensus_run_saves_every_turn()
{
    Bench bench;
    bench.server.set_chat_handler(agreeing_reply);
    // Acknowledged as the window does it: a lost acknowledgement would hold the run up for good.
    bench.run.limit_pending_pieces(2);
    QObject::connect(&bench.run, &Run::token, &bench.run, [&] { bench.run.piece_consumed(); });
    QList<Session> saved_at_turn;
    QByteArray last_turn_file;
    QStringList replies;
    // Reads the file while the turn's signal is being handled, which is what shows that the turn
    // was saved before it was told. last_turn_file is overwritten each time and ends up with the
    // bytes found at the fourth turn.
    QObject::connect(&bench.run, &Run::turn_finished, &bench.run, [&](const QString &, const QString &reply) {
        saved_at_turn << bench.read_back();
        last_turn_file = read_file(bench.path());
        replies << reply;
    });

    QVERIFY(bench.run.start(choices()));
    // Saved before anything ran: the topic alone.
    QCOMPARE(bench.read_back().messages.size(), 1);
    QVERIFY(bench.wait_for_end());

    // Two models make a round of two turns, and each round is measured after its second. The first
    // round settles nothing, the second ends the run, so it stops after 4 turns of the 20 allowed.
    QCOMPARE(bench.events,
             (QStringList{"turn_started:alpha", "turn_finished:alpha", "turn_started:beta",
                          "turn_finished:beta", "round_measured", "turn_started:alpha", "turn_finished:alpha",
                          "turn_started:beta", "turn_finished:beta", "round_measured", "ended:consensus"}));
    QCOMPARE(bench.late, QStringList());
    QCOMPARE(bench.pieces, 12);
    QCOMPARE(replies, (QStringList{"Maybe 41 or so.", "Maybe 41 or so.", "I agree, the answer is 42.",
                                   "I agree, the answer is 42."}));
    // The file each turn's signal found already held that turn. The worker runs ahead, so it may
    // hold later ones too (the last turn's file may hold the report already).
    QCOMPARE(saved_at_turn.size(), 4);
    // Message 0 is the topic, so reply n sits at index n + 1 and the file needs at least n + 2
    // messages. For n = 0 that means two messages, with alpha's reply at index 1; odd n belong to
    // beta.
    for (qsizetype n = 0; n < saved_at_turn.size(); ++n) {
        const QList<Message> &saved = saved_at_turn.at(n).messages;
        QVERIFY(saved.size() >= n + 2);
        QCOMPARE(saved.at(n + 1).role, QStringLiteral("assistant"));
        QCOMPARE(saved.at(n + 1).content, replies.at(n));
        QCOMPARE(saved.at(n + 1).model, std::optional<QString>(n % 2 ? BETA : ALPHA));
    }
    const RunOutcome &outcome = bench.outcomes.constFirst();
    QCOMPARE(outcome.reason, QStringLiteral("consensus"));
    QCOMPARE(outcome.status, QStringLiteral("Conversation concluded by consensus"));
    QCOMPARE(outcome.error, QString());
    QVERIFY(outcome.saved && bench.run.saved());
    QVERIFY(!outcome.limit() && !outcome.conclude_only);
    // The report is appended after the four replies, so the file can match the session only if it
    // was saved once more at the end.
    QCOMPARE(bench.session->snapshot().messages.constLast().role, QStringLiteral("report"));
    QVERIFY(bench.file_is_session());
    // The end had a save of its own, after the last turn's (every save touches the session).
    QVERIFY(bench.file_at_end != last_turn_file);
}

void TestRun::refused_start_writes_nothing_data()
{
    QTest::addColumn<int>("stored_turns"); // -1: a fresh session
    QTest::addColumn<QStringList>("models");
    QTest::addColumn<QString>("text");
    QTest::newRow("no model") << -1 << QStringList() << MODELS_TEXT;
    // Two stored replies meet the limit of 2 that the test passes to choices().
    QTest::newRow("the limit is held")
        << 2 << QStringList{ALPHA, BETA}
        << "This session already has 2 turns (limit 2): raise Max Turns or tick Unlimited to go on.";
}

void TestRun::refused_start_writes_nothing()
{
    QFETCH(int, stored_turns);
    QFETCH(QStringList, models);
    QFETCH(QString, text);
    Bench bench(stored_turns < 0 ? Session() : stored_session(stored_turns));
    const Session before = bench.session->snapshot();
    RunChoices c = choices(QStringLiteral("A topic"), 2);
    c.models = models;

    QVERIFY(!bench.run.start(c));
    QCOMPARE(bench.events, QStringList{"refused:" + text});
    QVERIFY(!bench.run.worker());
    // The stored session was never written to disk, so a file here could only have come from
    // start().
    QVERIFY(!QFile::exists(bench.path()));
    // Not prepared either.
    const Session after = bench.session->snapshot();
    // Had prepare() run, the topic would be "A topic" and the limit 2, and a fresh session would
    // also hold the topic as its first message.
    QCOMPARE(after.messages.size(), before.messages.size());
    QCOMPARE(after.topic, before.topic);
    QCOMPARE(after.max_turns, before.max_turns);
    QCOMPARE(bench.server.chat_count(), 0);
}

void TestRun::stop_keeps_the_partial_reply()
{
    Bench bench;
    QStringList pieces;
    for (int i = 0; i < 400; ++i)
        pieces << QStringLiteral("p%1 ").arg(i);
    bench.server.set_default_chat_reply(FakeChatReply::stream(pieces).with_delay(25));
    QObject::connect(&bench.run, &Run::token, &bench.run, [&] {
        // Bench's slot has already counted this piece, so the third is p2. Testing for equality
        // asks for the stop once, not again for pieces still on their way.
        if (bench.pieces == 3) bench.run.stop();
    });

    QVERIFY(bench.run.start(choices()));
    QVERIFY(bench.wait_for_end());

    // A stopped turn is still told as finished, since its partial reply is kept. No round is
    // measured, because beta never spoke.
    QCOMPARE(bench.events, (QStringList{"turn_started:alpha", "turn_finished:alpha", "ended:"}));
    QCOMPARE(bench.late, QStringList());
    const RunOutcome &outcome = bench.outcomes.constFirst();
    QCOMPARE(outcome.status, QStringLiteral("Stopped"));
    QCOMPARE(outcome.reason, QString());
    QVERIFY(outcome.stopped);
    QVERIFY(outcome.saved);
    const Session saved = bench.read_back();
    QCOMPARE(saved.messages.size(), 2);
    // Pieces may still arrive between the request to stop and the actual end, so only the
    // beginning is fixed; the missing p399 shows that the reply was cut short.
    QVERIFY(saved.messages.constLast().content.startsWith(QStringLiteral("p0 p1 p2")));
    QVERIFY(!saved.messages.constLast().content.contains(QStringLiteral("p399")));
    QVERIFY(bench.file_is_session());
}

void TestRun::server_error_ends_the_run_data()
{
    QTest::addColumn<FakeChatReply>("failing");
    QTest::addColumn<QString>("message"); // a part of the error's text
    QTest::newRow("an error status before streaming")
        << FakeChatReply::failure(404, QStringLiteral("model 'beta' not found")) << "HTTP 404";
    QTest::newRow("an error line after streaming began")
        << FakeChatReply::error_after({QStringLiteral("half")}, QStringLiteral("out of memory"))
        << "Ollama reported an error: out of memory";
}

void TestRun::server_error_ends_the_run()
{
    QFETCH(FakeChatReply, failing);
    QFETCH(QString, message);
    Bench bench;
    // Queued replies are used up in order: alpha gets the first and beta the failing one.
    bench.server.queue_chat_replies({FakeChatReply::stream({QStringLiteral("First reply.")}), failing});

    QVERIFY(bench.run.start(choices()));
    QVERIFY(bench.wait_for_end());

    // Beta's turn starts but is never told as finished. Unlike a stopped reply, the "half"
    // streamed before the error is dropped, so the file holds just the topic and alpha's reply.
    QCOMPARE(bench.events, (QStringList{"turn_started:alpha", "turn_finished:alpha", "turn_started:beta",
                                        "error", "ended:"}));
    QCOMPARE(bench.errors.size(), 1);
    QVERIFY2(bench.errors.constFirst().contains(message), qPrintable(bench.errors.constFirst()));
    const RunOutcome &outcome = bench.outcomes.constFirst();
    QCOMPARE(outcome.error, bench.errors.constFirst());
    QVERIFY(outcome.saved);
    // The failed turn left nothing behind.
    QCOMPARE(bench.read_back().messages.size(), 2);
    QVERIFY(bench.file_is_session());
}

// A folder where the autosave should be fails every save, for root too.
void TestRun::first_save_failure_starts_nothing()
{
    Bench bench;
    // Creates the missing parent folders too, so the save fails on the folder in its place and not
    // on a missing path.
    QVERIFY(QDir().mkpath(bench.path()));

    QVERIFY(!bench.run.start(choices()));
    // A failed first save is told as save_failed, not as a refusal, and no `ended` follows, as
    // nothing was started.
    QCOMPARE(bench.events, QStringList{QStringLiteral("save_failed")});
    QVERIFY2(bench.save_failures.constFirst().contains(QStringLiteral("directory"), Qt::CaseInsensitive),
             qPrintable(bench.save_failures.constFirst()));
    QVERIFY(!bench.run.saved());
    QVERIFY(!bench.run.worker());
    QCOMPARE(bench.server.chat_count(), 0);
}

void TestRun::later_save_failure_lets_the_run_go_on()
{
    Bench bench;
    bench.server.set_chat_handler(numbered_reply);
    // Once the first turn begins, a folder takes the file's place.
    QObject::connect(&bench.run, &Run::turn_started, &bench.run, [&] {
        // At beta's turn the path is already a folder, so the swap happens once. QVERIFY in a
        // lambda returns from the lambda alone, but the failure still counts against the test.
        if (QFileInfo(bench.path()).isFile())
            QVERIFY(QFile::remove(bench.path()) && QDir().mkpath(bench.path()));
    });
    // With consensus switched off as well as replies that never agree, the limit of 2 turns is
    // what ends this run.
    RunChoices c = choices(QStringLiteral("A topic"), 2);
    c.end_on_consensus = false;

    QVERIFY(bench.run.start(c));
    QVERIFY(bench.wait_for_end());

    // Each failure is told after the turn it concerns.
    QCOMPARE(bench.events.mid(0, 8),
             (QStringList{"turn_started:alpha", "turn_finished:alpha", "save_failed", "turn_started:beta",
                          "turn_finished:beta", "save_failed", "round_measured", "ended:"}));
    QCOMPARE(bench.events.count(QStringLiteral("ended:")), 1);
    for (const QString &reason : std::as_const(bench.save_failures))
        QVERIFY2(reason.contains(QStringLiteral("directory"), Qt::CaseInsensitive), qPrintable(reason));
    const RunOutcome &outcome = bench.outcomes.constFirst();
    QVERIFY(!outcome.saved && !bench.run.saved());
    // The last save's failure is in the outcome: nothing comes after the end.
    QVERIFY2(outcome.save_error.contains(QStringLiteral("directory"), Qt::CaseInsensitive),
             qPrintable(outcome.save_error));
    // The eighth event is "ended:", it occurs once, and it is the last: together the checks say
    // there were exactly eight events. The failure of the final save therefore gets no third
    // save_failed signal and shows in save_error alone.
    QCOMPARE(bench.events.constLast(), QStringLiteral("ended:"));
    QVERIFY(!outcome.stopped);
    QVERIFY(outcome.limit());
    // Beta was still asked after alpha's turn could not be saved.
    QCOMPARE(bench.server.chat_count(), 2);
}

void TestRun::conclusion_is_saved_before_it_is_told()
{
    Bench bench(stored_session(2));
    bench.server.queue_model_replies(JUDGE, {FakeChatReply::stream({QStringLiteral("  Forty-two. ")})});
    QString saved_last;
    // Reads the file while the signal is being handled. If it cannot be read, the list is empty
    // and constLast() must not be called; saved_last then stays empty and the comparison below
    // fails.
    QObject::connect(&bench.run, &Run::conclusion_finished, &bench.run, [&] {
        const QList<Message> messages = bench.read_back().messages;
        if (!messages.isEmpty()) saved_last = messages.constLast().content;
    });

    QVERIFY(bench.run.conclude(JUDGE));
    QVERIFY(bench.wait_for_end());

    // A conclusion on its own has no turns and no measured round, and it ends without a reason.
    QCOMPARE(bench.events, (QStringList{"conclusion_finished:" + JUDGE, "ended:"}));
    // The judge's text is stored trimmed, under a line that names the judge; the status below is
    // that line without its colon.
    QCOMPARE(saved_last, QStringLiteral("Conclusion by qwen2.5:7b:\nForty-two."));
    const RunOutcome &outcome = bench.outcomes.constFirst();
    QCOMPARE(outcome.concluded_by, JUDGE);
    QVERIFY(outcome.conclude_only && outcome.saved);
    QCOMPARE(outcome.status, QStringLiteral("Conclusion by qwen2.5:7b"));
    QVERIFY(bench.file_is_session());
}

// The file of a known conversation, as tests/data/run_session.json holds it; the window's test
// compares the window's own file with the same one.
void TestRun::file_matches_the_fixture()
{
    Bench bench;
    bench.server.set_chat_handler(fixed_run_reply);
    // Built from RunChoices itself and not from choices(), so the fields not set here have their
    // defaults, and the fixture has to agree with those.
    RunChoices c;
    c.topic = FIXED_RUN_TOPIC;
    c.models = FIXED_RUN_MODELS;
    c.mode = FIXED_RUN_MODE;
    c.max_turns = FIXED_RUN_MAX_TURNS;

    QVERIFY(bench.run.start(c));
    QVERIFY(bench.wait_for_end());

    QVERIFY(bench.outcomes.constFirst().limit());
    // Compared in normalised form because every save touches the session, so the raw bytes differ
    // from run to run. The check below can use raw bytes, as both of its sides come from this one
    // run.
    QCOMPARE(normalised_session_file(bench.path()), fixed_run_fixture());
    QVERIFY(bench.file_is_session());
}

// Gives the tests a QCoreApplication, enough for the event loop and queued signals, with no
// display needed. The .moc file has to be included because a class with Q_OBJECT is defined in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestRun)
#include "test_run.moc"
