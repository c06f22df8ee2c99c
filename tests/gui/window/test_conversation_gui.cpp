/*
 * Runs whole conversations through the main window's own controls and compares what the user sees
 * with what reaches the disk. init() gives each test a temporary home, a fake server with two
 * models and a new window. start() fills in the topic and turn limit and clicks Start,
 * WAIT_FOR_RUN_END waits for the run, and the tests then read labels, the view, the clipboard and
 * the autosave file. File dialogs are replaced through ask_save_path and ask_open_path, and
 * message boxes are answered and recorded by a BoxCloser that must exist before the step that
 * raises them.
 */
#include "core/store/session_manager.h"
#include "core/transcript/markdown_export.h"
#include "gui/window/main_window.h"
#include "support/box_closer.h"
#include "support/fake_ollama.h"
#include "support/run_fixture.h"
#include "support/run_wait.h"
#include "support/temp_home.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextDocument>
#include <QtTest>

// Drives the real window offscreen against the fake model server.

namespace {

// The sidebar lists the folder on a thread of its own; true once its entries are up to date.
bool sidebar_settled(const MainWindow &window)
{
    // Events are processed while waiting, so the list can take over the entries meanwhile. The
    // result is false if it is still refreshing after 10 seconds.
    return QTest::qWaitFor([&] { return !window.session_list->refreshing(); }, 10000);
}

// The server lists the models in this order and the turns follow it, so alpha speaks first and
// beta second.
const QString ALPHA = QStringLiteral("alpha");
const QString BETA = QStringLiteral("beta");

// The pieces are numbered "p0 ", "p1 " and so on, so a test can tell from the text how far a reply
// got. With the default of 400 the last one is "p399 ".
FakeChatReply slow_reply(int pieces = 400)
{
    QStringList parts;
    for (int i = 0; i < pieces; ++i)
        parts << QStringLiteral("p%1 ").arg(i);
    return FakeChatReply::stream(parts).with_delay(25);
}

// A missing file reads as empty. Comparing the bytes before and after a step therefore also works
// for a session that has no file yet.
QByteArray read_file(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Reads through a new SessionManager, so the result comes from the file and not from the window's
// own session.
Session read_session(const QString &path)
{
    return SessionManager().load_json(path);
}

int count_role(const Session &session, const QString &role)
{
    return int(std::count_if(session.messages.cbegin(), session.messages.cend(),
                             [&](const Message &m) { return m.role == role; }));
}

} // namespace

// Expects a member called window where it is used, so it works only inside this class.
#define WAIT_FOR_RUN_END(timeout) WAIT_FOR_RUN_END_OF(*window, timeout)

// The window is declared last and so is destroyed first, before the server its client talks to and
// the folder it saves in.
class TestConversationGui : public QObject
{
    Q_OBJECT

    std::unique_ptr<TempHome> home;
    std::unique_ptr<FakeOllama> server;
    std::unique_ptr<MainWindow> window;

    // Takes the session as an argument because some tests need the file of a session the window
    // has already left. The path is worked out whether or not the file exists.
    QString autosave_of(const SessionPtr &session) const
    {
        return window->session_manager.autosave_path(session->snapshot());
    }

    // Goes through the widgets, so the window's own checks apply as they do for a user. A disabled
    // Start button ignores click(), so nothing starts while a run is going.
    void start(const QString &topic, int turns = 20)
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
        // Both models are known to the server before the window can ask for them.
        server->set_models({ALPHA, BETA});
        window = std::make_unique<MainWindow>(std::make_shared<OllamaClient>(server->base_url()));
    }

    void cleanup()
    {
        // The window goes first, since it may still hold a worker that talks to the server and
        // saves into the home folder.
        window.reset();
        server.reset();
        home.reset();
    }

    void make_title_data()
    {
        QTest::addColumn<QString>("topic");
        QTest::addColumn<QString>("title");
        const QString forty_eight = QString(48, QLatin1Char('x'));
        QTest::newRow("white space runs collapse") << "  Why \t is\n\nthe   sky  "
                                                   << "Why is the sky";
        // 48 characters are the limit. One more is cut to 47 and an ellipsis, which makes 48
        // again.
        QTest::newRow("exactly 48 stays whole") << forty_eight << forty_eight;
        QTest::newRow("49 is cut to 47 and an ellipsis")
            << forty_eight + "y" << QString(47, QLatin1Char('x')) + "…";
        // Length is counted in code points. 47 letters and one emoji make 48 and stay whole,
        // though they take 49 UTF-16 units in a QString.
        QTest::newRow("emoji count once")
            << QString(47, QLatin1Char('x')) + "😀" << QString(47, QLatin1Char('x')) + "😀";
        // 46 letters and three emoji are 49 code points, so the first 47 stay: the letters and one
        // emoji. A cut after 47 UTF-16 units would leave half of that emoji.
        QTest::newRow("a cut never splits a pair")
            << QString(46, QLatin1Char('x')) + "😀😀😀" << QString(46, QLatin1Char('x')) + "😀…";
        // The no-break space counts as white space too, so nothing remains and the fallback title
        // is used.
        QTest::newRow("only white space") << " \n\t\u00a0"
                                          << "Untitled Session";
    }

    void make_title()
    {
        QFETCH(QString, topic);
        QFETCH(QString, title);
        QCOMPARE(MainWindow::_make_title(topic), title);
    }

    void session_view_escapes_and_labels()
    {
        Session session;
        // The three roles give three different headings and border colours, and the first text
        // holds the characters that matter in HTML as well as a line break.
        session.messages = {
            Message(QStringLiteral("user"), QStringLiteral("a & b\n<i>\"q\"</i>"), std::nullopt,
                    QStringLiteral("t1")),
            Message(QStringLiteral("assistant"), QStringLiteral("x"), QString(), QStringLiteral("t2")),
            Message(QStringLiteral("report"), QStringLiteral("y"), std::nullopt, QStringLiteral("t3"))};
        const QString html = MainWindow::session_html(session);
        // Compared from the very start, so the order of heading, time and text is fixed too. The
        // line break becomes a br tag, and the quotes stay as they are.
        QVERIFY(html.startsWith(QStringLiteral(
            "<div style=\"margin:12px 0;padding:12px;border-left:4px solid #c9954b;\"><b>User</b><br>"
            "<span style=\"color:#7f8a9b;font-size:11px;\">t1</span>"
            "<div style=\"margin-top:8px;\">a &amp; b<br>&lt;i&gt;\"q\"&lt;/i&gt;</div></div>")));
        QVERIFY(html.contains(QStringLiteral("#6f8cff;\"><b>AI</b>")));
        QVERIFY(html.contains(QStringLiteral("#55b88a;\"><b>Tavrin</b>")));
        // Text that already looks like an entity is escaped once more, so the reader sees the
        // characters that were written and not the sign they stand for.
        QCOMPARE(MainWindow::_escape(QStringLiteral("&amp; 'x' \"y\"")),
                 QStringLiteral("&amp;amp; 'x' \"y\""));
    }

    void consensus_run_end_to_end()
    {
        server->set_chat_handler(agreeing_reply);
        start(QStringLiteral("What is six times seven?"));
        QVERIFY(!window->start_btn->isEnabled());
        QCOMPARE(window->status_label->text(), QStringLiteral("Running"));

        // After every turn the autosave holds that turn's reply.
        QList<int> saved_replies;
        // The path is fixed before the run goes on, so the slot below reads the same file after
        // each turn.
        const QString path = autosave_of(window->current_session);
        // run() is asked for after start(), which creates the run. The list is filled through a
        // reference, so it has to outlive the wait below.
        connect(window->run(), &Run::turn_finished, this,
                [&] { saved_replies << count_role(read_session(path), QStringLiteral("assistant")); });

        WAIT_FOR_RUN_END(20000);
        // Saved when each turn's signal was handled: by then the file holds at least that turn.
        QCOMPARE(saved_replies.size(), 4);
        for (int i = 0; i < saved_replies.size(); ++i)
            QVERIFY(saved_replies.at(i) >= i + 1);
        QCOMPARE(window->status_label->text(), QStringLiteral("Conversation concluded by consensus"));
        const Session stored = read_session(path);
        QCOMPARE(stored.messages.constLast().role, QStringLiteral("report"));
        QCOMPARE(stored.completion_reason, QStringLiteral("consensus"));
        QCOMPARE(stored.title, QStringLiteral("What is six times seven?"));
        const QString view = window->chat->toPlainText();
        // Each reply replaced its placeholder: it follows its heading's line.
        QVERIFY(view.contains(QStringLiteral("\nI agree, the answer is 42.")));
        QVERIFY2(!view.contains(QStringLiteral("generating…")), qPrintable(view));
        // Two of the four replies hold this text. A reply drawn twice, as a stream and again as a
        // whole, would raise the count.
        QCOMPARE(view.count(QStringLiteral("Maybe 41 or so.")), 2);
        QCOMPARE(window->turn_label->text(), QStringLiteral("Turn 4"));
        QVERIFY(sidebar_settled(*window));
        QCOMPARE(window->session_list->count(), 1);
        // The dot marks the session that is open in the window.
        QCOMPARE(window->session_list->item(0)->text(), QStringLiteral("● What is six times seven?"));
    }

    void stop_during_a_slow_stream()
    {
        server->set_default_chat_reply(slow_reply());
        start(QStringLiteral("Count slowly"));
        // The space after the number shows that the whole piece has arrived, with no "p20"
        // mistaken for it.
        QTRY_VERIFY_WITH_TIMEOUT(window->chat->toPlainText().contains(QStringLiteral("p2 ")), 10000);
        window->stop_btn->click();
        // Checked right after the click, while the worker is still ending its turn. "Stopped"
        // appears only once the run is over.
        QCOMPARE(window->status_label->text(), QStringLiteral("Stopping…"));
        WAIT_FOR_RUN_END(10000);

        QCOMPARE(window->status_label->text(), QStringLiteral("Stopped"));
        // Pause and Stop are enabled again, so the next run finds them ready.
        QVERIFY(window->pause_btn->isEnabled() && window->stop_btn->isEnabled());
        const Session stored = read_session(autosave_of(window->current_session));
        // The two messages are the topic and the partial reply: stopping keeps the text that had
        // arrived.
        QCOMPARE(stored.messages.size(), 2);
        QVERIFY(stored.messages.constLast().content.startsWith(QStringLiteral("p0 p1 p2")));
        QVERIFY(!stored.messages.constLast().content.contains(QStringLiteral("p399")));
    }

    void pause_then_resume()
    {
        server->set_default_chat_reply(
            FakeChatReply::stream({QStringLiteral("one"), QStringLiteral(" reply")}).with_delay(20));
        start(QStringLiteral("Take turns"), 3);
        // The click comes while the first turn is under way. A pause takes hold between turns,
        // which is why the status first says "Pause requested" and later "Paused".
        window->pause_btn->click();
        QCOMPARE(window->pause_btn->text(), QStringLiteral("Resume"));
        QCOMPARE(window->status_label->text(), QStringLiteral("Pause requested"));
        QTRY_COMPARE_WITH_TIMEOUT(window->status_label->text(), QStringLiteral("Paused"), 10000);
        // No new request may reach the server during the next 300 ms. The label alone would not
        // prove that the worker is waiting.
        const int requests = server->chat_count();
        QTest::qWait(300);
        QCOMPARE(server->chat_count(), requests);

        window->pause_btn->click();
        QCOMPARE(window->pause_btn->text(), QStringLiteral("Pause"));
        QCOMPARE(window->status_label->text(), QStringLiteral("Running"));
        WAIT_FOR_RUN_END(10000);
        QCOMPARE(window->status_label->text(), QStringLiteral("Maximum turns reached"));
        QCOMPARE(window->turn_label->text(), QStringLiteral("Turn 3"));
        // Three turns go to alpha, beta and alpha, so beta would be next.
        QCOMPARE(window->next_label->text(), QStringLiteral("Next: beta"));
    }

    void server_error_is_shown()
    {
        server->queue_chat_replies({FakeChatReply::failure(404, QStringLiteral("model 'alpha' not found"))});
        // Made before the start, so the error box is recorded and closed instead of holding up the
        // test.
        BoxCloser boxes;
        start(QStringLiteral("Anyone there?"));
        WAIT_FOR_RUN_END(10000);
        // The box and the status line may follow the end of the run, so both are waited for.
        QTRY_VERIFY_WITH_TIMEOUT(!boxes.texts.isEmpty(), 10000);
        QTRY_COMPARE(window->status_label->text(), QStringLiteral("Stopped by an error"));
        QCOMPARE(boxes.titles, QStringList{QStringLiteral("Tavrin")});
        QVERIFY2(boxes.texts.constFirst().contains(QStringLiteral("HTTP 404")),
                 qPrintable(boxes.texts.constFirst()));
        // The turn that got no reply no longer says one is coming.
        const QString view = window->chat->toPlainText();
        QVERIFY2(view.trimmed().endsWith(QStringLiteral("alpha\nno reply: the run stopped on an error")),
                 qPrintable(view));
        QVERIFY(window->start_btn->isEnabled() && window->pause_btn->isEnabled() &&
                window->stop_btn->isEnabled());
    }

    void new_during_a_run_keeps_the_old_reply()
    {
        server->set_default_chat_reply(slow_reply());
        start(QStringLiteral("Interrupted topic"));
        // This shared pointer keeps the old session reachable after New has replaced it in the
        // window, so its file can be found later.
        const SessionPtr old_session = window->current_session;
        QTRY_VERIFY_WITH_TIMEOUT(window->chat->toPlainText().contains(QStringLiteral("p1 ")), 10000);
        window->new_btn->click();
        QVERIFY(window->current_session != old_session);
        // New takes effect at once and does not wait for the old worker to finish.
        QCOMPARE(window->topic_edit->toPlainText(), QString());
        // The old run is still winding down here, and its last save has to be done before the file
        // is read.
        WAIT_FOR_RUN_END(10000);

        // The stopping worker stored its partial reply in the old session, and it reached disk.
        const Session stored = read_session(autosave_of(old_session));
        QCOMPARE(stored.messages.size(), 2);
        QVERIFY(stored.messages.constLast().content.startsWith(QStringLiteral("p0 p1")));
        // The fresh session holds nothing yet, so no file of it joins the sidebar.
        QVERIFY(!QFileInfo::exists(autosave_of(window->current_session)));
        QVERIFY(sidebar_settled(*window));
        // The single entry is the old session's.
        QCOMPARE(window->session_list->count(), 1);
    }

    void refused_and_failed_commands_data()
    {
        QTest::addColumn<QString>("topic");
        QTest::addColumn<bool>("models_checked");
        // A value above zero makes the test load a session with that many replies before it
        // presses Start.
        QTest::addColumn<int>("stored_turns"); // of a loaded session; 0: a fresh session
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("message");
        // Topic and models are both missing here, and the one message that appears tells which
        // check comes first.
        QTest::newRow("topic is checked first")
            << "" << false << 0 << 20 << "Enter a Question, Statement, Subject or Topic.";
        QTest::newRow("no model checked") << "A topic" << false << 0 << 20 << "Select at least one model.";
        // A worker would end at once with "Maximum turns reached", and nothing would say why.
        QTest::newRow("session already past its turn limit")
            << "A topic" << true << 24 << 20
            << "This session already has 24 turns (limit 20): raise Max Turns or tick Unlimited to go on.";
        // The topic is empty, yet the turn limit is what gets reported: a session with messages
        // can go on without a new topic. The row also covers the singular "1 turn".
        QTest::newRow("session exactly at its turn limit")
            << "" << true << 1 << 1
            << "This session already has 1 turn (limit 1): raise Max Turns or tick Unlimited to go on.";
    }

    void refused_and_failed_commands()
    {
        QFETCH(QString, topic);
        QFETCH(bool, models_checked);
        QFETCH(int, stored_turns);
        QFETCH(int, limit);
        QFETCH(QString, message);
        Session stored;
        if (stored_turns > 0) {
            stored.topic = QStringLiteral("Stored topic");
            stored.selected_models = {ALPHA, BETA};
            // In the row with 24 turns this differs from the limit of 20 typed later, so a refused
            // start that still wrote the new limit into the session would be noticed.
            stored.max_turns = stored_turns;
            stored.messages.append(Message(QStringLiteral("user"), stored.topic));
            // Even turns are alpha's and odd ones beta's, as a real run of the two would leave
            // them.
            for (int n = 0; n < stored_turns; ++n)
                stored.messages.append(Message(QStringLiteral("assistant"), QStringLiteral("Turn %1").arg(n),
                                               n % 2 ? BETA : ALPHA));
            window->load_session(stored);
        }
        // For a fresh session there is no file, so this is empty and must still be empty at the
        // end.
        const QByteArray saved_before = read_file(autosave_of(window->current_session));
        // Every chip is set explicitly, so the test does not depend on which models a new or
        // loaded session starts with.
        for (DraggableModelChip *chip : window->_model_boxes)
            chip->checkbox->setChecked(models_checked);
        BoxCloser boxes;
        start(topic, limit);
        // Compared without waiting, so the refusal has to come from the click itself. Exactly one
        // box may appear.
        QCOMPARE(boxes.titles, QStringList{QStringLiteral("Tavrin")});
        QCOMPARE(boxes.texts, QStringList{message});
        QVERIFY(!window->worker());
        // Nothing changed, nothing saved.
        QCOMPARE(window->current_session->snapshot().messages.size(), stored.messages.size());
        // For a fresh session this compares with the default limit of a new Session, so the 20 set
        // in the spin box must leave the same value there.
        QCOMPARE(window->current_session->snapshot().max_turns, stored.max_turns);
        QCOMPARE(read_file(autosave_of(window->current_session)), saved_before);
    }

    void failing_autosave_is_shown()
    {
        // A file where the autosave folder should be makes every autosave fail.
        const QString folder = window->session_manager.directory();
        // The folder has to go first, because a file cannot be created where a directory of that
        // name stands.
        QVERIFY(QDir(folder).removeRecursively());
        QFile blocker(folder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        BoxCloser boxes;
        start(QStringLiteral("Will not save"));
        // The first save is part of the click on Start, so the box has been recorded by the time
        // start() returns.
        QCOMPARE(boxes.titles, QStringList{QStringLiteral("Tavrin")});
        QVERIFY(boxes.texts.constFirst().startsWith(QStringLiteral("The session could not be saved:\n")));
        QCOMPARE(window->status_label->text(), QStringLiteral("The session could not be saved"));
        // A session that cannot be saved is not run: no worker is left behind, and Start can be
        // pressed again.
        QVERIFY(!window->worker());
        QVERIFY(window->start_btn->isEnabled());
    }

    void save_and_open_round_trips_data()
    {
        QTest::addColumn<QString>("file_name");
        // A JSON file brings back the mode and the chosen models. From HTML come the topic and the
        // messages, while the mode falls back to "Discussion" and no model is selected.
        QTest::addColumn<bool>("keeps_settings");
        QTest::newRow("JSON") << "saved.json" << true;
        // The file is opened by this same name, so its suffix must be recognised whatever its
        // case.
        QTest::newRow("HTML, suffix in capitals") << "saved.HTML" << false;
    }

    void save_and_open_round_trips()
    {
        QFETCH(QString, file_name);
        QFETCH(bool, keeps_settings);
        server->set_chat_handler(agreeing_reply);
        // Differs from the mode a file without settings leads to, so a restored mode can be told
        // from a default one.
        window->mode_combo->setCurrentText(QStringLiteral("Debate"));
        window->_model_boxes.at(0)->checkbox->setChecked(false); // only beta speaks
        start(QStringLiteral("Round trip"), 2);
        WAIT_FOR_RUN_END(10000);

        const QString path = QDir(home->path()).filePath(file_name);
        QStringList proposed;
        // Stands in for the file dialog: it records what the dialog would have offered and returns
        // the path the user would have picked.
        window->ask_save_path = [&](QWidget *, const QString &caption, const QString &name,
                                    const QString &filter) {
            proposed << caption << name << filter;
            return path;
        };
        if (file_name.endsWith(QStringLiteral(".json")))
            window->save_json_btn->click();
        else
            window->save_html_btn->click();
        // The proposed name has the suffix of the button pressed, in small letters, whatever the
        // file is finally called.
        const QString suffix =
            file_name.endsWith(QStringLiteral(".json")) ? QStringLiteral(".json") : QStringLiteral(".html");
        QCOMPARE(proposed.at(0), QStringLiteral("Save Tavrin Session"));
        QCOMPARE(proposed.at(1), QStringLiteral("Round trip") + suffix);
        QCOMPARE(window->status_label->text(), QStringLiteral("Saved ") + file_name);

        const Session before = window->current_session->snapshot();
        // New empties the window first, so what is checked after opening must have come from the
        // file.
        window->new_btn->click();
        window->ask_open_path = [&](QWidget *, const QString &caption, const QString &,
                                    const QString &filter) {
            proposed << caption << filter;
            return path;
        };
        window->open_btn->click();
        // The save dialog filled entries 0 to 2, so the caption and filter of the open dialog are
        // entries 3 and 4.
        QCOMPARE(proposed.at(3), QStringLiteral("Open Tavrin Session"));
        QCOMPARE(proposed.at(4),
                 QStringLiteral("Tavrin Sessions (*.json *.html);;JSON (*.json);;HTML (*.html)"));

        const Session loaded = window->current_session->snapshot();
        QCOMPARE(window->status_label->text(), QStringLiteral("Loaded Round trip"));
        QCOMPARE(loaded.messages.size(), before.messages.size());
        QCOMPARE(loaded.messages.constLast().content, before.messages.constLast().content);
        QCOMPARE(window->topic_edit->toPlainText(), QStringLiteral("Round trip"));
        QCOMPARE(window->mode_combo->currentText(),
                 keeps_settings ? QStringLiteral("Debate") : QStringLiteral("Discussion"));
        QCOMPARE(window->selected_models(), keeps_settings ? QStringList{BETA} : QStringList{});
        QVERIFY(window->chat->toPlainText().contains(QStringLiteral("Round trip")));
        // The opened session got its own autosave and heads the sidebar, marked.
        QVERIFY(QFile::exists(autosave_of(window->current_session)));
        QVERIFY(sidebar_settled(*window));
        QVERIFY(window->session_list->item(0)->text().startsWith(QStringLiteral("● ")));
    }

    void save_without_messages_asks_nothing()
    {
        bool asked = false;
        // Fails the test by way of the flag if a dialog is reached. The refusal has to come before
        // a path is asked for.
        window->ask_save_path = [&](QWidget *, const QString &, const QString &, const QString &) {
            asked = true;
            return QString();
        };
        BoxCloser boxes;
        window->save_json_btn->click();
        window->save_markdown_btn->click();
        window->copy_markdown_btn->click();
        // The list stands in its own parentheses because the macro would otherwise split it at the
        // commas, which braces do not prevent.
        QCOMPARE(boxes.texts, (QStringList{QStringLiteral("There is no session data to save."),
                                           QStringLiteral("There is no session data to save."),
                                           QStringLiteral("There is no session data to copy.")}));
        QVERIFY(!asked);
        QCOMPARE(window->status_label->text(), QStringLiteral("Ready"));
    }

    // Save Markdown proposes the title with ".md" and writes what Copy as Markdown copies.
    void markdown_save_and_copy()
    {
        // The reply leaves its code fence open and has no line break at the end, so the export has
        // to keep both from spilling into what follows.
        server->set_default_chat_reply(
            FakeChatReply::stream({QStringLiteral("# Answer\n\n"), QStringLiteral("```\ncode")}));
        start(QStringLiteral("Share: this?"), 1);
        WAIT_FOR_RUN_END(10000);

        // The test does not create the "out" folder, so saving has to.
        const QString path = QDir(home->path()).filePath(QStringLiteral("out/shared.md"));
        QStringList proposed;
        window->ask_save_path = [&](QWidget *, const QString &caption, const QString &name,
                                    const QString &filter) {
            proposed << caption << name << filter;
            return path;
        };
        window->save_markdown_btn->click();
        // The colon and the question mark of the title each become an underscore in the proposed
        // file name.
        QCOMPARE(proposed,
                 (QStringList{QStringLiteral("Save Tavrin Session"), QStringLiteral("Share_ this_.md"),
                              QStringLiteral("Markdown (*.md)")}));
        QCOMPARE(window->status_label->text(), QStringLiteral("Saved shared.md"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray written = file.readAll();
        QCOMPARE(written, markdown_bytes(window->current_session->snapshot()));
        // Each line of the reply is quoted, including the blank one, which becomes a bare ">"
        // without a space after it.
        QVERIFY(written.contains("\n> # Answer\n>\n> ```\n> code\n"));

        window->copy_markdown_btn->click();
        // The clipboard text is turned into UTF-8 for this comparison, so it must match the file
        // byte for byte.
        QCOMPARE(QGuiApplication::clipboard()->text().toUtf8(), written);
        QCOMPARE(window->status_label->text(), QStringLiteral("Session copied as Markdown"));
    }

    void delete_asks_first_data()
    {
        // The button travels through the data table as an int and is turned back into a
        // StandardButton for the BoxCloser.
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("removed");
        QTest::newRow("yes removes the file") << int(QMessageBox::Yes) << true;
        QTest::newRow("no keeps it") << int(QMessageBox::No) << false;
    }

    void delete_asks_first()
    {
        QFETCH(int, answer);
        QFETCH(bool, removed);
        server->set_default_chat_reply(FakeChatReply::stream({QStringLiteral("Done.")}));
        start(QStringLiteral("To be deleted"), 1);
        WAIT_FOR_RUN_END(10000);
        const QString path = autosave_of(window->current_session);
        QVERIFY(sidebar_settled(*window));
        // Delete acts on the selected row, and selecting it is safe to do only once the sidebar
        // has settled, as a refresh may replace the rows.
        window->session_list->setCurrentRow(0);

        BoxCloser boxes{QMessageBox::StandardButton(answer)};
        window->delete_btn->click();
        QCOMPARE(boxes.titles, QStringList{QStringLiteral("Delete Session")});
        QCOMPARE(boxes.texts, QStringList{QStringLiteral(
                                  "Delete To be deleted?\n\nThis removes the stored Tavrin session file.")});
        QCOMPARE(QFile::exists(path), !removed);
        // The list is rebuilt in the background after the answer, so its count is read only when
        // that has finished.
        QVERIFY(sidebar_settled(*window));
        QCOMPARE(window->session_list->count(), removed ? 0 : 1);
    }

    void clear_and_copy()
    {
        server->set_default_chat_reply(FakeChatReply::stream({QStringLiteral("Visible.")}));
        start(QStringLiteral("Copy me"), 1);
        WAIT_FOR_RUN_END(10000);
        window->copy_btn->click();
        QCOMPARE(window->status_label->text(), QStringLiteral("Visible conversation copied"));
        QVERIFY(QGuiApplication::clipboard()->text().contains(QStringLiteral("Visible.")));
        window->clear_btn->click();
        QCOMPARE(window->status_label->text(),
                 QStringLiteral("Conversation view cleared. Session data preserved."));
        window->copy_btn->click();
        // Copying the cleared view puts empty text on the clipboard, replacing what the first copy
        // left there.
        QCOMPARE(QGuiApplication::clipboard()->text(), QString());
        // The topic and the reply are still in the session, so clearing touched the view alone.
        QCOMPARE(window->current_session->snapshot().messages.size(), 2);
    }

    // Copy in the middle of a turn whose paragraph is cut into blocks while it streams: the
    // clipboard holds the paragraph as it reads, without breaks of the view's own.
    void copy_while_a_long_paragraph_streams()
    {
        // The view gets a real size and is shown, so the paragraph is laid out over many lines as
        // it would be for a user.
        window->resize(1000, 800);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // One paragraph of at least 1500 characters without a line break, so a break in the copied
        // text could come only from the view.
        QString paragraph;
        for (int n = 0; paragraph.size() < 1500; ++n)
            paragraph += QStringLiteral("word%1 ").arg(n);
        // Feeds the view directly, without a run, so the copy falls in the middle of a turn with
        // no timing involved.
        window->chat->begin_turn(ALPHA);
        const int blocks_before = window->chat->document()->blockCount();
        // Pieces of nine characters end inside words as real tokens do. The last one may be
        // shorter, since mid() stops at the end of the text.
        for (qsizetype at = 0; at < paragraph.size(); at += 9)
            window->on_token(ALPHA, paragraph.mid(at, 9));
        // One added block could simply be the reply's own. More than one proves that the paragraph
        // was cut, without which the comparison below would show nothing.
        QVERIFY(window->chat->document()->blockCount() > blocks_before + 1);
        window->copy_chat();
        const QString copied = QGuiApplication::clipboard()->text();
        // The numbered words make a lost, doubled or moved piece visible, and the space at the end
        // of the paragraph has to survive as well.
        QVERIFY2(copied.endsWith(ALPHA + QStringLiteral("\n") + paragraph), qPrintable(copied.right(200)));
    }

    // A run that ends with a report shows the report's block at once, as a full drawing does;
    // a run that ends otherwise adds no block.
    void report_shown_at_the_end_data()
    {
        QTest::addColumn<bool>("agreeing");
        QTest::addColumn<int>("turns");
        QTest::addColumn<bool>("report");
        QTest::newRow("consensus ends with the report") << true << 20 << true;
        QTest::newRow("turn limit ends without one") << false << 2 << false;
    }

    void report_shown_at_the_end()
    {
        QFETCH(bool, agreeing);
        QFETCH(int, turns);
        QFETCH(bool, report);
        if (agreeing)
            server->set_chat_handler(agreeing_reply);
        else
            server->set_default_chat_reply(FakeChatReply::stream({QStringLiteral("Just one view.")}));
        start(QStringLiteral("What is six times seven?"), turns);
        WAIT_FOR_RUN_END(20000);

        const Session stored = window->current_session->snapshot();
        // Checks both directions: the last message is a report in the consensus row and is not one
        // in the row that ends at the turn limit.
        QCOMPARE(stored.messages.constLast().role == QLatin1String("report"), report);
        const QString view = window->chat->toPlainText();
        if (report) {
            // The block's own text, as a full drawing of the session shows it.
            Session alone;
            // A session holding nothing but the report is drawn by session_html() and read back as
            // plain text. The expected text thus follows the drawing code and need not be repeated
            // here.
            alone.messages = {stored.messages.constLast()};
            QTextDocument drawn;
            drawn.setHtml(MainWindow::session_html(alone));
            QVERIFY2(view.endsWith(drawn.toPlainText()), qPrintable(view.right(400)));
            QVERIFY(drawn.toPlainText().startsWith(QStringLiteral("Tavrin\n")));
        } else {
            // "Tavrin" on a line of its own is the heading of a report, so its absence shows that
            // no such block was added.
            QVERIFY(!view.contains(QStringLiteral("Tavrin\n")));
        }
    }

    // Remarks go in while the session has messages and nothing runs, or the run has paused.
    void remark_entry_enabled_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("fresh session") << "fresh" << false;
        QTest::newRow("running") << "running" << false;
        QTest::newRow("pause requested, turn still streaming") << "pause requested" << false;
        QTest::newRow("paused between turns") << "paused" << true;
        QTest::newRow("resumed") << "resumed" << false;
        QTest::newRow("run ended") << "ended" << true;
        QTest::newRow("New after a run") << "new" << false;
        QTest::newRow("loaded session with messages") << "loaded" << true;
    }

    void remark_entry_enabled()
    {
        QFETCH(QString, state);
        QFETCH(bool, enabled);
        // Forty slow pieces keep the first turn streaming long enough for the states in the middle
        // of a turn to be caught.
        server->set_default_chat_reply(slow_reply(40));
        if (state == QLatin1String("loaded")) {
            Session session;
            session.messages = {Message(QStringLiteral("user"), QStringLiteral("Stored topic"))};
            window->load_session(session);
        } else if (state != QLatin1String("fresh")) {
            start(QStringLiteral("Take turns"), 2);
            // Waits for text of the first reply, so the states below start from a turn that is
            // really streaming.
            QTRY_VERIFY_WITH_TIMEOUT(window->chat->toPlainText().contains(QStringLiteral("p1 ")), 10000);
        }
        // Both "pause requested" and "paused" begin with "pause". The first is checked right after
        // the click, the second once the turn has ended, and "resumed" passes through the pause
        // and clicks again.
        if (state.startsWith(QLatin1String("pause")) || state == QLatin1String("resumed")) {
            window->pause_btn->click();
            if (state != QLatin1String("pause requested"))
                QTRY_COMPARE_WITH_TIMEOUT(window->status_label->text(), QStringLiteral("Paused"), 10000);
            if (state == QLatin1String("resumed")) window->pause_btn->click();
        }
        if (state == QLatin1String("ended") || state == QLatin1String("new")) WAIT_FOR_RUN_END(20000);
        if (state == QLatin1String("new")) window->new_btn->click();
        QCOMPARE(window->remark_entry->isEnabled(), enabled);
        // The entry's state and the window's own rule must agree, since add_remark() can be called
        // without the entry.
        QCOMPARE(window->remark_allowed(), enabled);
        // Ends a run that is still going in the running and paused states, so that teardown does
        // not meet it halfway.
        window->stop_conversation();
    }

    // Send appends a "user" message without a model, saves it, shows it, and the next turn's
    // prompt carries it; blank text sends nothing.
    void remark_goes_into_the_next_prompt_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("direct"); // the window's operation called, not the entry
        QTest::newRow("a remark") << "Please use metric units."
                                  << "Please use metric units." << false;
        QTest::newRow("outer white space dropped") << "  \tAsk beta only.\n "
                                                   << "Ask beta only." << false;
        QTest::newRow("outer white space dropped by the window itself") << "  \tAsk beta only.\n "
                                                                        << "Ask beta only." << true;
        QTest::newRow("markup stays text") << "<b>x</b> & y"
                                           << "<b>x</b> & y" << false;
        QTest::newRow("empty sends nothing") << ""
                                             << "" << false;
        // A no-break space counts as white space here, just as it does for titles.
        QTest::newRow("white space only sends nothing") << " \t\u00a0 "
                                                        << "" << false;
        QTest::newRow("white space only adds nothing in the window itself") << " \t\u00a0 "
                                                                            << "" << true;
    }

    void remark_goes_into_the_next_prompt()
    {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        QFETCH(bool, direct);
        server->set_default_chat_reply(FakeChatReply::stream({QStringLiteral("A reply.")}));
        start(QStringLiteral("Units?"), 1);
        WAIT_FOR_RUN_END(10000);
        // This is 2 after a run of one turn: the topic and the reply.
        const qsizetype before = window->current_session->snapshot().messages.size();

        // The direct call passes by whatever the entry does to its text, so the window has to trim
        // and refuse blanks itself.
        if (direct) {
            window->add_remark(typed);
        } else {
            window->remark_entry->line_edit()->setText(typed);
            window->remark_entry->send_button()->click();
        }
        const Session session = window->current_session->snapshot();
        const Session saved = read_session(autosave_of(window->current_session));
        // Blank text must leave both the session and its file as they were. The steps below need a
        // stored remark, so the row ends here.
        if (stored.isEmpty()) {
            QCOMPARE(session.messages.size(), before);
            QCOMPARE(saved.messages.size(), before);
            return;
        }
        QCOMPARE(session.messages.size(), before + 1);
        const Message remark = session.messages.constLast();
        QCOMPARE(remark.role, QStringLiteral("user"));
        QCOMPARE(remark.content, stored);
        // The missing model tells a person's message from a reply.
        QVERIFY(!remark.model.has_value());
        QCOMPARE(saved.messages.constLast().content, stored);
        QVERIFY(window->chat->toPlainText().endsWith(
            QStringLiteral("User\n%1\n%2").arg(remark.timestamp, stored)));
        QCOMPARE(window->remark_entry->text(), QString());

        // The next turn's user text holds the remark like the topic.
        window->max_turns->setValue(2);
        window->start_btn->click();
        WAIT_FOR_RUN_END(10000);
        const QList<FakeChatRequest> requests = server->chat_requests();
        // One request for each of the two runs, so the last one belongs to the turn after the
        // remark.
        QCOMPARE(requests.size(), 2);
        const QString turn_text = requests.constLast().messages.at(1).content;
        // The remark must come last before the call to answer, after the earlier messages, with
        // its markup unchanged.
        QVERIFY2(turn_text.contains(QStringLiteral("[User]\n%1\n\nIt is now your turn").arg(stored)),
                 qPrintable(turn_text));
    }

    // A paused run takes the remark into account at its next turn.
    void paused_run_takes_the_remark()
    {
        server->set_default_chat_reply(
            FakeChatReply::stream({QStringLiteral("one"), QStringLiteral(" reply")}).with_delay(20));
        start(QStringLiteral("Take turns"), 3);
        window->pause_btn->click();
        // The entry opens once the run has really paused, so this also waits for the first turn to
        // end.
        QTRY_VERIFY_WITH_TIMEOUT(window->remark_entry->isEnabled(), 10000);
        // The number of requests so far is also the index of the next one, which is the first that
        // can carry the remark.
        const int asked = server->chat_count();
        window->remark_entry->set_text(QStringLiteral("Beta, answer in one word."));
        window->remark_entry->send();
        window->pause_btn->click();
        // Resuming closes the entry at once, before the next turn has begun to answer.
        QVERIFY(!window->remark_entry->isEnabled());
        WAIT_FOR_RUN_END(10000);

        const QList<FakeChatRequest> requests = server->chat_requests();
        // Makes sure that the request at this index exists before at() reads it.
        QVERIFY(requests.size() > asked);
        QVERIFY(requests.at(asked).messages.at(1).content.contains(
            QStringLiteral("[User]\nBeta, answer in one word.\n\nIt is now your turn")));
        const Session stored = read_session(autosave_of(window->current_session));
        // The topic and the remark are the two user messages. All three turns still take place, so
        // a remark does not use one up.
        QCOMPARE(count_role(stored, QStringLiteral("user")), 2);
        QCOMPARE(count_role(stored, QStringLiteral("assistant")), 3);
    }

    // The window's file for a known conversation, started through its controls, is the one a Run
    // writes for the same choices (tests/workers/test_run.cpp compares the Run's with it too).
    void window_writes_what_a_run_writes()
    {
        server->set_chat_handler(fixed_run_reply);
        window->topic_edit->setPlainText(FIXED_RUN_TOPIC);
        // Each chip is both ticked and unticked as needed, so models outside the fixed list cannot
        // stay selected.
        for (DraggableModelChip *chip : window->_model_boxes)
            chip->checkbox->setChecked(FIXED_RUN_MODELS.contains(chip->model_name()));
        // Compares order as well as content, because the order of the models decides who speaks
        // when and so what the file holds.
        QCOMPARE(window->selected_models(), FIXED_RUN_MODELS);
        window->mode_combo->setCurrentText(FIXED_RUN_MODE);
        window->max_turns->setValue(FIXED_RUN_MAX_TURNS);
        window->start_btn->click();
        WAIT_FOR_RUN_END(20000);

        // The file is normalised before it is compared, and the fixture is shared with the test of
        // Run, so a difference points to something the window adds or leaves out.
        QCOMPARE(normalised_session_file(autosave_of(window->current_session)), fixed_run_fixture());
    }
};

QTEST_MAIN(TestConversationGui)
#include "test_conversation_gui.moc"
