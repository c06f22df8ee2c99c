/*
 * Drives a real main window against a scripted model server to check how a model acting as judge
 * steers a conversation, how it writes the conclusion, and what the session file, the chat text
 * and the chart show afterwards. Each test gets its own home, server and window from init(). The
 * runs go through start_judged(), which only clicks Start, so a test has to wait for the end of
 * the run before it reads results. Queued replies answer the judge while the default handler
 * answers the participants. The last tests use the chart, the conversation view and the turn
 * status directly, without a run.
 */
#include "core/session/conclusion.h"
#include "core/store/session_manager.h"
#include "gui/window/main_window.h"
#include "support/box_closer.h"
#include "support/fake_ollama.h"
#include "support/run_wait.h"
#include "support/temp_home.h"

#include <QSignalSpy>
#include <QtTest>

// The judge in the real window, offscreen, against the fake model server.

namespace {

const QString ALPHA = QStringLiteral("alpha");
const QString BETA = QStringLiteral("beta");
const QString JUDGE = QStringLiteral("qwen2.5:7b");
const QString CONCLUSION = QStringLiteral("Six times seven is 42. Agreed: 42. Open: nothing.");

// The participants share no number, so the heuristic alone never decides.
FakeChatReply unsure_reply(const FakeChatRequest &request)
{
    // Only the model name and the request's sequence number vary, so a reply reads like "alpha is
    // unsure, turn 1." and arrives in two chunks.
    return FakeChatReply::stream(
        {request.model, QStringLiteral(" is unsure, turn %1.").arg(request.sequence)});
}

// Counts the messages that is_conclusion accepts; the tests expect exactly 1, so a conclusion
// stored twice fails as well as a lost one.
int conclusions(const Session &session)
{
    return int(std::count_if(session.messages.cbegin(), session.messages.cend(), is_conclusion));
}

} // namespace

// Qt Test runs init() before and cleanup() after each test slot, so no session, queued reply or
// window state passes from one test to the next.
class TestJudgeGui : public QObject
{
    Q_OBJECT

    std::unique_ptr<TempHome> home;
    // Declared between the home and the window, so that plain destruction in reverse order would
    // also end the window before its server.
    std::unique_ptr<FakeOllama> server;
    std::unique_ptr<MainWindow> window;

    // The participants are alpha and beta; the judge only judges.
    void start_judged(int turns)
    {
        // A checked chip makes its model a participant. All chips start checked, so the judge's
        // own chip has to be unchecked or it would also speak.
        for (DraggableModelChip *chip : std::as_const(window->_model_boxes))
            chip->checkbox->setChecked(chip->model_name() != JUDGE);
        window->judge_combo->set_judge(JUDGE);
        window->topic_edit->setPlainText(QStringLiteral("What is six times seven?"));
        window->max_turns->setValue(turns);
        // The click returns while the run is still going. Callers follow it with
        // WAIT_FOR_RUN_END_OF.
        window->start_btn->click();
    }

private slots:
    void init()
    {
        home = std::make_unique<TempHome>();
        server = std::make_unique<FakeOllama>();
        // The models come before the window, because the window asks the server for its list while
        // it is constructed.
        server->set_models({ALPHA, BETA, JUDGE});
        server->set_chat_handler(unsure_reply);
        window = std::make_unique<MainWindow>(std::make_shared<OllamaClient>(server->base_url()));
    }

    void cleanup()
    {
        // The window goes first, since it talks to the server and stores sessions below the home.
        window.reset();
        server.reset();
        home.reset();
    }

    void judge_control()
    {
        JudgeBox *box = window->judge_combo;
        // The heuristic plus the three models that init() put on the server.
        QCOMPARE(box->count(), 4);
        QCOMPARE(box->itemText(0), QStringLiteral("Heuristic"));
        QCOMPARE(box->currentText(), QStringLiteral("Heuristic"));
        // An empty name stands for the heuristic, in the box as well as in Session::judge.
        QCOMPARE(box->judge(), QString());
        QCOMPARE(box->accessibleName(), QStringLiteral("Judge"));
        QVERIFY(!box->toolTip().isEmpty());
        QVERIFY(box->focusPolicy() & Qt::TabFocus);

        // The choice survives a new model list, also when the server no longer lists the model.
        box->set_judge(JUDGE);
        window->refresh_models();
        QCOMPARE(box->judge(), JUDGE);
        // Now only alpha is listed, so the chosen judge is missing from the server's answer and
        // must be kept by the box itself.
        server->set_models({ALPHA});
        window->refresh_models();
        QCOMPARE(box->judge(), JUDGE);
        // A new session judges by the heuristic again; a loaded one by its own judge.
        window->new_session();
        QCOMPARE(box->judge(), QString());
        Session loaded;
        // A model the server has not listed in this test: loading must still select and show it
        // rather than fall back to the heuristic.
        loaded.judge = QStringLiteral("mistral:7b");
        window->load_session(loaded);
        QCOMPARE(box->judge(), QStringLiteral("mistral:7b"));
        QCOMPARE(box->currentText(), QStringLiteral("mistral:7b"));
    }

    // Rounds and Check verdicts twice: their choices, names and states, and what a run stores.
    void rounds_and_checking_twice()
    {
        RoundsBox *rounds = window->rounds_combo;
        QCOMPARE(rounds->count(), 3);
        QCOMPARE(rounds->itemText(0), QStringLiteral("Turn by turn"));
        QCOMPARE(rounds->itemText(1), QStringLiteral("Independent first round"));
        QCOMPARE(rounds->itemText(2), QStringLiteral("Simultaneous rounds"));
        QCOMPARE(rounds->currentText(), QStringLiteral("Turn by turn"));
        QCOMPARE(rounds->accessibleName(), QStringLiteral("Rounds"));
        QVERIFY(!rounds->toolTip().isEmpty());
        QCheckBox *check = window->judge_check_box;
        QCOMPARE(check->text(), QStringLiteral("Check verdicts twice"));
        // Checking verdicts needs a model that gives them, so the box is enabled only while a
        // judge model is chosen.
        QVERIFY(!check->isEnabled());
        window->judge_combo->set_judge(JUDGE);
        QVERIFY(check->isEnabled());
        window->judge_combo->set_judge(QString());
        QVERIFY(!check->isEnabled());

        // A run at once: the answers come in speaking order, the progress lines go when it ends.
        rounds->setCurrentIndex(2);
        window->judge_combo->set_judge(JUDGE);
        check->setChecked(true);
        // Two turns with two participants make one complete round.
        start_judged(2);
        WAIT_FOR_RUN_END_OF(*window, 30000);
        QVERIFY(window->round_progress->isHidden());
        // Reads the session back from disk, so the checks below prove what was saved and not only
        // what the window holds in memory.
        const Session stored = SessionManager().load_json(
            window->session_manager.autosave_path(window->current_session->snapshot()));
        QCOMPARE(stored.rounds, ROUNDS_SIMULTANEOUS);
        QVERIFY(stored.judge_check);
        // Message 0 is the topic; the replies follow in the order of the chips, whichever answer
        // was finished first.
        QCOMPARE(stored.messages.at(1).model, std::optional<QString>(ALPHA));
        QCOMPARE(stored.messages.at(2).model, std::optional<QString>(BETA));
        const QString view = window->chat->toPlainText();
        QVERIFY(view.indexOf(stored.messages.at(1).content) < view.indexOf(stored.messages.at(2).content));

        window->new_session();
        // The empty string stands for "Turn by turn", the default that a new session returns to.
        QCOMPARE(rounds->rounds(), QString());
        QVERIFY(!check->isChecked());
        window->load_session(stored);
        QCOMPARE(rounds->currentText(), QStringLiteral("Simultaneous rounds"));
        QVERIFY(check->isChecked());
    }

    void judged_run_ends_on_consensus_and_concludes()
    {
        // The judge's queue is used up in order: the first request gets the verdict, the second
        // the conclusion.
        server->queue_model_replies(
            JUDGE, {FakeChatReply::verdict(QStringLiteral("consensus"), 0.9, QStringLiteral("Both say 42.")),
                    FakeChatReply::stream({CONCLUSION})});
        // The limit of 20 turns is far off, so an end after four replies can only come from the
        // verdict.
        start_judged(20);
        // The run exists only once it has started, so the spy attaches late; the awaited status
        // comes after two full rounds, which leaves it time.
        QSignalSpy statuses(window->run(), &Run::status);
        WAIT_FOR_RUN_END_OF(*window, 30000);

        QVERIFY(statuses.contains({QStringLiteral("Judging round 2 with qwen2.5:7b…")}));
        const Session stored = SessionManager().load_json(
            window->session_manager.autosave_path(window->current_session->snapshot()));
        QCOMPARE(stored.judge, JUDGE);
        QCOMPARE(stored.completion_reason, QStringLiteral("consensus"));
        // The topic, two rounds of two replies, then the report and the conclusion.
        QCOMPARE(stored.messages.size(), 1 + 4 + 2);
        const Message &report = stored.messages.at(5);
        QVERIFY(report.content.startsWith(QStringLiteral("General Consensus Report")));
        QVERIFY(report.content.endsWith(QStringLiteral("\nConclusion:\nBoth say 42.")));
        QCOMPARE(conclusions(stored), 1);
        // Compared by its beginning only: what follows the last heading is not pinned down here.
        QVERIFY(stored.messages.constLast().content.startsWith(QStringLiteral("Conclusion by qwen2.5:7b:\n") +
                                                               CONCLUSION +
                                                               QStringLiteral("\n\nIn the last verdict: ")));

        const QString view = window->chat->toPlainText();
        QVERIFY2(view.contains(
                     QStringLiteral("Judge qwen2.5:7b, round 2: consensus (confidence 0.90) · Both say 42.")),
                 qPrintable(view));
        // The report, then the conclusion as it streamed, each once.
        QCOMPARE(view.count(QStringLiteral("General Consensus Report")), 1);
        QCOMPARE(view.count(CONCLUSION), 1);
        QVERIFY(view.indexOf(QStringLiteral("General Consensus Report")) < view.indexOf(CONCLUSION));
        QVERIFY(view.contains(QStringLiteral("Conclusion by qwen2.5:7b\n") + CONCLUSION));
        // One point: the round as x and the judge's confidence as y.
        QCOMPARE(window->agreement_chart->judge_series(), (QList<QPointF>{QPointF(2, 0.9)}));
        // The outcome, with the conclusion noted once it is stored.
        QCOMPARE(window->status_label->text(),
                 QStringLiteral("Conversation concluded by consensus · conclusion by qwen2.5:7b"));
        // The judge's words never reach a participant.
        for (const FakeChatRequest &request : server->chat_requests()) {
            // The judge's own requests are left out; the word may stand in them.
            if (request.model == JUDGE) continue;
            QVERIFY(!request.body.contains("confidence"));
        }
    }

    void garbage_judge_goes_on_then_falls_back()
    {
        const FakeChatReply garbage = FakeChatReply::stream({QStringLiteral("Everyone made good points.")});
        // Three useless answers use up rounds 2, 3 and 4, after which the heuristic takes over.
        // The fourth reply is kept for the conclusion, which the judge is still asked to write.
        server->queue_model_replies(JUDGE, {garbage, garbage, garbage, FakeChatReply::stream({CONCLUSION})});
        // Ten turns are five rounds, so round 5 is left to show that the judge is no longer asked
        // for a verdict.
        start_judged(10);
        WAIT_FOR_RUN_END_OF(*window, 30000);

        const QString view = window->chat->toPlainText();
        for (int round = 2; round <= 4; ++round)
            QVERIFY2(view.contains(
                         QStringLiteral("Judge qwen2.5:7b, round %1: no verdict, its answer held no usable "
                                        "verdict · the conversation goes on")
                             .arg(round)),
                     qPrintable(view));
        QCOMPARE(view.count(fallback_text(JUDGE)), 1);
        QVERIFY(!view.contains(QStringLiteral("round 5:")));
        const Session stored = window->current_session->snapshot();
        // No reason is stored, because the run reached its turn limit without consensus.
        QCOMPARE(stored.completion_reason, QString());
        QCOMPARE(conclusions(stored), 1);
        QVERIFY(window->agreement_chart->judge_series().isEmpty());
    }

    void conclude_on_a_loaded_session()
    {
        Session loaded;
        loaded.topic = QStringLiteral("What is six times seven?");
        loaded.selected_models = {ALPHA, BETA};
        loaded.messages = {Message(QStringLiteral("user"), loaded.topic),
                           Message(QStringLiteral("assistant"), QStringLiteral("42."), ALPHA),
                           Message(QStringLiteral("assistant"), QStringLiteral("Forty-two."), BETA)};
        window->load_session(loaded);
        QVERIFY(window->conclude_btn->isEnabled());

        // With the heuristic as the judge nobody can write it: said so, nothing asked.
        {
            // Closes the message box that would otherwise block the click, and records its text.
            // The inner scope limits it to this one click.
            BoxCloser boxes;
            window->conclude_btn->click();
            QCOMPARE(boxes.texts,
                     QStringList{QStringLiteral("Choose a model as the Judge: it writes the conclusion.")});
        }
        QCOMPARE(server->chat_count(), 0);

        window->judge_combo->set_judge(JUDGE);
        // The delay keeps the request going long enough for the check that the button is disabled
        // meanwhile.
        server->queue_model_replies(JUDGE, {FakeChatReply::stream({CONCLUSION}).with_delay(20)});
        QVERIFY2(window->conclude_btn->toolTip().contains(
                     QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Return).toString(QKeySequence::NativeText)),
                 qPrintable(window->conclude_btn->toolTip()));
        window->show();
        // Shortcuts reach only the active window, so the key must wait for it.
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        window->topic_edit->setFocus();
        QTest::keyClick(window->topic_edit, Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier);
        QVERIFY(server->wait_for_chat_count(1));
        QVERIFY(!window->conclude_btn->isEnabled());
        WAIT_FOR_RUN_END_OF(*window, 20000);
        QVERIFY(window->conclude_btn->isEnabled());

        // The request is built from the loaded session alone: the chosen judge adds nothing to its
        // messages.
        QCOMPARE(server->chat_requests().first().messages, build_conclusion_messages(loaded));
        const Session stored = SessionManager().load_json(
            window->session_manager.autosave_path(window->current_session->snapshot()));
        QCOMPARE(stored.messages.size(), 4);
        QCOMPARE(conclusions(stored), 1);
        // Choosing a model to write the conclusion does not turn the stored session into a judged
        // one.
        QCOMPARE(stored.judge, QString());
        QVERIFY2(window->chat->toPlainText().count(CONCLUSION) == 1, qPrintable(window->chat->toPlainText()));
    }

    void conclude_needs_replies()
    {
        QVERIFY(!window->conclude_btn->isEnabled());
        // A topic without a reply leaves nothing to conclude, just like the fresh window above.
        Session only_topic;
        only_topic.messages = {Message(QStringLiteral("user"), QStringLiteral("Q"))};
        window->load_session(only_topic);
        QVERIFY(!window->conclude_btn->isEnabled());
    }

    void chart_shows_the_judges_confidence()
    {
        AgreementChart chart;
        // Taken from the empty chart, as the text that clear() has to bring back.
        const QString plain = chart.plot()->accessibleDescription();
        chart.add_round(RoundFigures{1, 0.3, std::nullopt, 0.0, false, 0, false});
        chart.add_round(RoundFigures{2, 0.4, 0.5, 0.5, false, 1, false});
        chart.add_judge_confidence(2, 0.4);
        QCOMPARE(chart.judge_series(), (QList<QPointF>{QPointF(2, 0.4)}));
        QVERIFY(chart.plot()->accessibleDescription().contains(QStringLiteral("the judge's confidence")));
        QVERIFY(AgreementChart::describe(chart.figures().at(1), 0.4)
                    .endsWith(QStringLiteral("\nJudge confidence: 0.40")));
        // Without the second argument the description has no judge line at all.
        QVERIFY(!AgreementChart::describe(chart.figures().at(1)).contains(QStringLiteral("Judge")));
        chart.resize(500, 160);
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        // Paints once with a judge's series in place; the test passes this step if painting
        // completes.
        chart.plot()->repaint();
        chart.clear();
        QVERIFY(chart.judge_series().isEmpty());
        QCOMPARE(chart.plot()->accessibleDescription(), plain);
    }

    void judged_round_line_ends_with_the_answers_figures()
    {
        // The line shows the last text of the evaluation, not "Close.", because the verdict is to
        // continue. 120 tokens in 4'000'000'000 nanoseconds, which is 4 seconds, give 30.0
        // tokens/s.
        JudgedRound round{JUDGE, 3,
                          ConsensusEvaluation{QStringLiteral("continue"), 0.4, QStringLiteral("Close."),
                                              QStringLiteral("they still disagree on cost")},
                          QString(), TurnFigures{QStringLiteral("stop"), 0, 0, 0, 0, 120, 4'000'000'000}};
        QCOMPARE(
            ConversationView::judged_round_line(round),
            QStringLiteral("Judge qwen2.5:7b, round 3: continue (confidence 0.40) · they still disagree on "
                           "cost · 120 tokens · 30.0 tokens/s"));
        // Without figures the token parts fall away and the view's line equals the plain text of
        // the round.
        round.figures.reset();
        ConversationView view;
        view.show_judged_round(round);
        QCOMPARE(view.toPlainText().trimmed(), judged_round_text(round));
    }

    void status_returns_to_the_judging_text_after_a_wait()
    {
        TurnStatus status;
        QSignalSpy texts(&status, &TurnStatus::text);
        status.set_activity(QStringLiteral("Judging round 3 with qwen2.5:7b…"));
        status.thinking_started(JUDGE);
        status.thinking_finished(JUDGE);
        // After the wait the text returns to the activity set before it, not to the general
        // "Generating" text.
        QCOMPARE(texts.takeLast().first().toString(), QStringLiteral("Judging round 3 with qwen2.5:7b…"));
        // reset() forgets the activity, so the same call now gives the general text.
        status.reset();
        status.thinking_finished(JUDGE);
        QCOMPARE(texts.takeLast().first().toString(), QStringLiteral("Generating with qwen2.5:7b"));
    }
};

// Supplies main() with a QApplication. The moc include after it is needed because the Q_OBJECT
// class is defined in a .cpp file.
QTEST_MAIN(TestJudgeGui)
#include "test_judge_gui.moc"
