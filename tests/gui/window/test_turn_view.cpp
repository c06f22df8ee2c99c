#include "core/store/session_manager.h"
#include "gui/window/main_window.h"
#include "support/box_closer.h"
#include "support/fake_ollama.h"
#include "support/run_wait.h"
#include "support/temp_home.h"

#include <QFile>
#include <QtTest>

// What the window shows of models as they really run: thinking, figures, waits, the context
// warning and a broken connection, in the real window against the fake server.

namespace {

const QString ALPHA = QStringLiteral("alpha");

int occurrences(const QString &text, const QString &part)
{
    return int(text.count(part));
}

} // namespace

class TestTurnView : public QObject
{
    Q_OBJECT

    std::unique_ptr<TempHome> home;
    std::unique_ptr<FakeOllama> server;
    std::unique_ptr<MainWindow> window;

    void start(const QString &topic, int turns)
    {
        window->topic_edit->setPlainText(topic);
        window->max_turns->setValue(turns);
        window->start_btn->click();
    }

private slots:
    void init()
    {
        home = std::make_unique<TempHome>();
        server = std::make_unique<FakeOllama>();
        server->set_models({ALPHA});
        window = std::make_unique<MainWindow>(std::make_shared<OllamaClient>(server->base_url()));
    }

    void cleanup()
    {
        window.reset();
        server.reset();
        home.reset();
    }

    // One line per participant while a round runs at once.
    void round_progress_lines_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<qint64>("pieces");
        QTest::addColumn<QString>("line");
        QTest::newRow("waiting") << int(AnswerState::Waiting) << qint64(0) << "alpha: waiting";
        QTest::newRow("thinking") << int(AnswerState::Thinking) << qint64(12) << "alpha: thinking";
        QTest::newRow("one token") << int(AnswerState::Writing) << qint64(1) << "alpha: 1 token";
        QTest::newRow("tokens so far") << int(AnswerState::Writing) << qint64(240) << "alpha: 240 tokens";
        QTest::newRow("done") << int(AnswerState::Done) << qint64(240) << "alpha: done";
        QTest::newRow("failed") << int(AnswerState::Failed) << qint64(3) << "alpha: no answer";
    }

    void round_progress_lines()
    {
        QFETCH(int, state);
        QFETCH(qint64, pieces);
        QFETCH(QString, line);
        RoundProgress progress;
        progress.start({ALPHA, QStringLiteral("beta")});
        QVERIFY(!progress.isHidden());
        progress.update_answer(ALPHA, state, pieces);
        QCOMPARE(progress.text_of(ALPHA), line);
        QCOMPARE(progress.text_of(QStringLiteral("beta")), QStringLiteral("beta: waiting"));
        progress.finish();
        QVERIFY(progress.isHidden());
        QCOMPARE(progress.text_of(ALPHA), QString());
    }

    void figures_text_data()
    {
        QTest::addColumn<TurnFigures>("figures");
        QTest::addColumn<QString>("text");
        QTest::newRow("the fake's usual done line: load under a second is not shown")
            << FakeLine::DEFAULT_FIGURES << "298 tokens · 62.1 tokens/s";
        QTest::newRow("a slow load, cut at the length limit")
            << TurnFigures{"length", 0, 3500000000, 0, 0, 2048, 128000000000}
            << "2,048 tokens · 16.0 tokens/s · model loaded in 3.5 s · cut at the length limit";
        QTest::newRow("exactly one second of loading is not shown")
            << TurnFigures{"stop", 0, 1000000000, 0, 0, 1, 500000000} << "1 token · 2.0 tokens/s";
        QTest::newRow("no tokens, no duration: no rate") << TurnFigures{} << "0 tokens";
    }

    void figures_text()
    {
        QFETCH(TurnFigures, figures);
        QFETCH(QString, text);
        QCOMPARE(ConversationView::figures_text(figures), text);
    }

    // One thinking line, rewritten as the seconds pass, whatever the number of pieces; the reply
    // follows in the view's own colour.
    void thinking_line_in_the_view()
    {
        ConversationView view;
        view.begin_turn(ALPHA);
        view.begin_thinking(ALPHA);
        QVERIFY(view.toPlainText().contains(QStringLiteral("alpha is thinking… 0 s")));
        QTRY_VERIFY_WITH_TIMEOUT(view.toPlainText().contains(QStringLiteral("alpha is thinking… 1 s")), 3000);
        QCOMPARE(occurrences(view.toPlainText(), QStringLiteral("is thinking")), 1);
        view.end_thinking();
        QVERIFY(view.toPlainText().contains(QStringLiteral("alpha thought for 1 s")));
        QVERIFY(!view.toPlainText().contains(QStringLiteral("is thinking")));
        view.append_piece(QStringLiteral("Hello"));
        QTextCursor cursor(view.document());
        cursor.movePosition(QTextCursor::End);
        QVERIFY(cursor.charFormat().foreground().color() != QColor(0x7f, 0x8a, 0x9b));
        // A view cleared while counting loses the line for good, nothing is written elsewhere.
        view.begin_thinking(ALPHA);
        view.clear();
        QTest::qWait(1200);
        view.end_thinking();
        QCOMPARE(view.toPlainText(), QString());
    }

    // A thinking model in the real window: the thinking shows as one line, never as text of the
    // reply, the session file or the next prompt; the figures follow the reply.
    void thinking_model_in_the_window()
    {
        QStringList thoughts;
        for (int i = 0; i < 300; ++i)
            thoughts << QStringLiteral("SECRET%1 ").arg(i);
        server->set_default_chat_reply(FakeChatReply::thinking_then(thoughts, {"Forty", "-two."}));
        start(QStringLiteral("Six times seven?"), 2);
        WAIT_FOR_RUN_END_OF(*window, 20000);
        const QString shown = window->chat->toPlainText();
        QVERIFY2(!shown.contains(QStringLiteral("SECRET")), qPrintable(shown));
        QCOMPARE(occurrences(shown, QStringLiteral("alpha thought for ")), 2);
        QCOMPARE(occurrences(shown, QStringLiteral("Forty-two.\n298 tokens · 62.1 tokens/s")), 2);
        QFile file(window->session_manager.autosave_path(window->current_session->snapshot()));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray saved = file.readAll();
        QVERIFY(saved.contains("Forty-two."));
        QVERIFY(!saved.contains("SECRET"));
        QVERIFY(!server->chat_bodies().constLast().contains("SECRET"));
    }

    // The status line counts the seconds until the first line, then says who generates.
    void slow_first_line_is_counted()
    {
        FakeChatReply slow = FakeChatReply::stream({"Late."});
        slow.lines[0].after(2300);
        slow.lines[1].after(0);
        server->queue_chat_replies({slow});
        start(QStringLiteral("Anyone?"), 1);
        QTRY_COMPARE_WITH_TIMEOUT(window->status_label->text(), QStringLiteral("Waiting for alpha… 1 s"),
                                  3000);
        QTRY_COMPARE_WITH_TIMEOUT(window->status_label->text(), QStringLiteral("Waiting for alpha… 2 s"),
                                  3000);
        WAIT_FOR_RUN_END_OF(*window, 10000);
        QCOMPARE(window->status_label->text(), QStringLiteral("Maximum turns reached"));
    }

    // Once per model and run, in the view and on the status line; the request asks for the window.
    void context_warning_once()
    {
        server->set_model_details(ALPHA, FakeModelDetails{"llama", 8192, 0, {"completion"}});
        QStringList status;
        start(QString(30000, QLatin1Char('w')), 3);
        connect(window->turn_status, &TurnStatus::text, this,
                [&](const QString &text) { status.append(text); });
        WAIT_FOR_RUN_END_OF(*window, 20000);
        const QString shown = window->chat->toPlainText();
        QCOMPARE(occurrences(shown, QStringLiteral("⚠ alpha will not see the start of the conversation")), 1);
        QVERIFY2(shown.contains(QStringLiteral("and the model holds 8,192.")), qPrintable(shown.right(400)));
        QVERIFY(status.contains(TurnStatus::context_text(ALPHA)));
        for (const FakeChatRequest &request : server->chat_requests())
            QCOMPARE(request.num_ctx, 8192);
    }

    // A dropped connection: the box names what happened; the status line already says the run
    // stopped while the box is open.
    void dropped_connection()
    {
        server->queue_chat_replies({FakeChatReply::dropped_after({"Half"})});
        QString status_while_open;
        BoxCloser boxes;
        // Read by the same tick that answers the box, so it is always read while the box is open.
        boxes.on_open = [&](QMessageBox *) {
            if (status_while_open.isEmpty()) status_while_open = window->status_label->text();
        };
        start(QStringLiteral("Still there?"), 2);
        WAIT_FOR_RUN_END_OF(*window, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!boxes.texts.isEmpty(), 10000);
        QCOMPARE(status_while_open, QStringLiteral("Stopped by an error"));
        QCOMPARE(
            boxes.texts.value(0),
            QStringLiteral("Lost the connection to Ollama at %1 while alpha was replying; the server may "
                           "have stopped or restarted: transfer closed with outstanding read data remaining")
                .arg(server->base_url()));
        QCOMPARE(window->status_label->text(), QStringLiteral("Stopped by an error"));
    }
};

QTEST_MAIN(TestTurnView)
#include "test_turn_view.moc"
