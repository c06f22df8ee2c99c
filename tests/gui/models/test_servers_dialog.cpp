/*
 * Drives the dialog that edits a list of Ollama servers, and the main window working over several
 * of them, mostly against FakeOllama servers. The window cases replace the ask_servers callback
 * with a lambda, so open_servers() takes a new list without a dialog on screen. Where answers
 * arrive later, a case waits for a signal, a chip count or the end of a run before it compares
 * texts, the view or the settings file. Each case runs between init() and cleanup(), which give it
 * a home folder of its own, and settings() reads the file from there.
 */
#include "gui/models/participant_editor.h"
#include "gui/models/servers_dialog.h"
#include "gui/window/main_window.h"
#include "support/fake_ollama.h"
#include "support/run_wait.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QThreadPool>
#include <QtTest>

// The Servers dialog, the settings that remember its list, and the model row over several servers.

class TestServersDialog : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void rows_say_who_answers();
    void closing_lets_go_of_silent_servers();
    void add_remove_reorder();
    void row_text_data();
    void row_text();
    void window_keeps_added_servers_only();
    void chips_say_where_their_model_lives();
    void a_run_moves_when_its_server_drops();
    void a_judge_moves_without_touching_the_replies();
    void saved_servers_fill_the_window();
    void the_editor_asks_the_models_own_server();

private:
    // Held by pointer so that init() can make a new home for each test function and data row: Qt
    // Test uses one object of this class for the whole run.
    std::unique_ptr<TempHome> home;
    QString settings_file() const { return home->data_dir() + QStringLiteral("/settings.json"); }
    // Gives empty bytes when the file cannot be opened, so a comparison with the expected text
    // fails and shows the difference.
    QByteArray settings() const
    {
        QFile file(settings_file());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

void TestServersDialog::init()
{
    home = std::make_unique<TempHome>();
}

void TestServersDialog::cleanup()
{
    // Windows and dialogs are locals of the test functions, so they are gone by the time their
    // home is dropped here.
    home.reset();
}

void TestServersDialog::rows_say_who_answers()
{
    FakeOllama up;
    up.set_models({"a", "b", "c"});
    up.set_runtime({});
    up.set_version("0.9.1");
    // Loaded through a temporary client, so the survey finds three models listed but b alone
    // loaded.
    OllamaClient(up.base_url()).load_model("b", {});
    // Started and then stopped, this server leaves an address of the usual form where nothing
    // listens any more. The URL is read before the stop.
    FakeOllama gone;
    const QString gone_url = gone.base_url();
    gone.stop();

    ServersDialog dialog({up.base_url(), gone_url});
    QSignalSpy answered(&dialog, &ServersDialog::server_answered);
    // Nothing has run the event loop since the constructor, so the row still shows its first text;
    // the results come in while the next line waits.
    QCOMPARE(dialog.list->item(0)->text(), up.base_url() + QStringLiteral(" — asking…"));
    // The count of 2 takes in the stopped server: the signal reports that a survey has ended, not
    // that it went well.
    QTRY_COMPARE_WITH_TIMEOUT(answered.size(), 2, 10000);
    QCOMPARE(dialog.list->item(0)->text(),
             up.base_url() + QStringLiteral(" — answers, version 0.9.1, 3 models, loaded: b"));
    QCOMPARE(dialog.list->item(1)->text(), gone_url + QStringLiteral(" — does not answer"));
}

// A server that takes the connection and never answers: once the dialog is closed, nothing waits
// for the survey's time-outs (three requests of SURVEY_TIMEOUT seconds each), quitting included.
void TestServersDialog::closing_lets_go_of_silent_servers()
{
    // Listens on a free port picked by the system. The connection is accepted, but no code here
    // reads or writes, so a request sent to it hangs.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    // The pool has to be idle first, or the last wait would also measure jobs left by earlier
    // cases.
    QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
    {
        ServersDialog dialog({QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort())});
        // Holds the dialog open until a survey has really connected; closed any sooner, it might
        // have no request to let go of.
        QVERIFY(QTest::qWaitFor([&] { return silent.hasPendingConnections(); }, 5000));
    }
    // One second less than the time-out of a single request, so a survey that sat out even one of
    // its three would still occupy the pool and fail the check.
    QVERIFY(QThreadPool::globalInstance()->waitForDone((ServerPool::SURVEY_TIMEOUT - 1) * 1000));
}

void TestServersDialog::add_remove_reorder()
{
    // Nobody has to answer at these addresses: the case looks at the list and the controls, not at
    // the survey results.
    ServersDialog dialog({QStringLiteral("http://127.0.0.1:1")});
    // One server stays: it cannot be removed.
    QVERIFY(!dialog.remove_btn->isEnabled());
    // Any OLLAMA_HOST form; a server listed already is selected, not added twice.
    QTest::keyClicks(dialog.address_edit, QStringLiteral("127.0.0.1:2"));
    // Return adds the typed address and empties the field, ready for the next one.
    QTest::keyClick(dialog.address_edit, Qt::Key_Return);
    QVERIFY(dialog.address_edit->text().isEmpty());
    QVERIFY(dialog.add_address(QStringLiteral("http://127.0.0.1:3/")));
    QVERIFY(!dialog.add_address(QStringLiteral("127.0.0.1:2")));
    QCOMPARE(dialog.list->currentRow(), 1);
    QCOMPARE(dialog.addresses(),
             QStringList({"http://127.0.0.1:1", "http://127.0.0.1:2", "http://127.0.0.1:3"}));
    // Alt+Up on the list moves the selected server earlier; Delete removes it.
    dialog.list->setFocus();
    // Row 1 is still selected from the refused duplicate. Ports 1, 2, 3 become 2, 1, 3, and the
    // selection travels with its server to row 0, which is why Up is then disabled.
    dialog.move_current(-1);
    QCOMPARE(dialog.addresses(),
             QStringList({"http://127.0.0.1:2", "http://127.0.0.1:1", "http://127.0.0.1:3"}));
    QVERIFY(!dialog.up_btn->isEnabled());
    dialog.list->setCurrentRow(2);
    dialog.remove_current();
    QCOMPARE(dialog.addresses(), QStringList({"http://127.0.0.1:2", "http://127.0.0.1:1"}));
    for (QWidget *control :
         std::initializer_list<QWidget *>{dialog.list, dialog.address_edit, dialog.add_btn, dialog.remove_btn,
                                          dialog.up_btn, dialog.down_btn}) {
        QVERIFY(!control->toolTip().isEmpty());
        // A focus policy is a set of flags: the bit test accepts StrongFocus and WheelFocus too,
        // since both include TabFocus.
        QVERIFY(control->focusPolicy() & Qt::TabFocus);
    }
}

void TestServersDialog::row_text_data()
{
    // The column names and types have to match the QFETCH lines in row_text(), or the fetch fails
    // at run time.
    QTest::addColumn<bool>("answers");
    QTest::addColumn<QStringList>("models");
    QTest::addColumn<QStringList>("loaded");
    QTest::addColumn<QString>("text");
    QTest::newRow("one model, none loaded") << true << QStringList{"a"} << QStringList{}
                                            << "http://h:1 — answers, version 1.0, 1 model, none loaded";
    QTest::newRow("two loaded") << true << QStringList{"a", "b"} << QStringList{"a", "b"}
                                << "http://h:1 — answers, version 1.0, 2 models, loaded: a, b";
    // row_text() sets version 1.0 for this row as well, yet the expected text leaves it out: a
    // server that does not answer shows nothing else.
    QTest::newRow("silent") << false << QStringList{} << QStringList{} << "http://h:1 — does not answer";
}

void TestServersDialog::row_text()
{
    QFETCH(bool, answers);
    QFETCH(QStringList, models);
    QFETCH(QStringList, loaded);
    QFETCH(QString, text);
    ServerSurvey survey;
    survey.url = QStringLiteral("http://h:1");
    survey.answers = answers;
    survey.version = QStringLiteral("1.0");
    survey.models = models;
    // A row shows just the names of loaded models, so the other fields stay zero and the date
    // invalid.
    for (const QString &name : loaded)
        survey.loaded.append(LoadedModel{name, 0, 0, 0, QDateTime()});
    // Called on the class, so the wording is checked without a dialog, a server or a survey in the
    // background.
    QCOMPARE(ServersDialog::row_text(survey.url, &survey), text);
}

// The first server comes from the client handed to the window. The file names servers only once
// there are others, and then it lists the first one too.
void TestServersDialog::window_keeps_added_servers_only()
{
    FakeOllama first, second;
    first.set_models({"a"});
    second.set_models({"b"});
    {
        MainWindow window(std::make_shared<OllamaClient>(first.base_url()));
        // One server: the settings file keeps its usual form.
        QCOMPARE(settings(), QByteArray("{\n  \"theme\": \"Dark Emperor\"\n}"));
        QCOMPARE(window.servers_btn->text(), QStringLiteral("Servers…"));
        // Plays the user: it receives the current list and returns the edited one. open_servers()
        // acts on the result before it returns, so the file can be compared right after.
        window.ask_servers = [&](const QStringList &servers) {
            return servers + QStringList{second.base_url()};
        };
        window.open_servers();
        QCOMPARE(settings(), QByteArray("{\n  \"theme\": \"Dark Emperor\",\n  \"servers\": [\n    \"" +
                                        first.base_url().toUtf8() + "\",\n    \"" +
                                        second.base_url().toUtf8() + "\"\n  ]\n}"));
    }
    {
        // Read back at start; leaving only the first server forgets the list.
        MainWindow window(std::make_shared<OllamaClient>(first.base_url()));
        // This window was given the first address alone, so the second can only have come from the
        // file the previous window wrote.
        QCOMPARE(window.server_pool()->addresses(), QStringList({first.base_url(), second.base_url()}));
        window.ask_servers = [&](const QStringList &) { return QStringList{first.base_url()}; };
        window.open_servers();
        // The callback returned one address, yet the stored list ends up empty: the client's own
        // server alone does not count as a list.
        QVERIFY(window.server_addresses.isEmpty());
        QCOMPARE(settings(), QByteArray("{\n  \"theme\": \"Dark Emperor\"\n}"));
    }
}

void TestServersDialog::chips_say_where_their_model_lives()
{
    FakeOllama first, second;
    // Model b is on both servers, so the four listings make three chips.
    first.set_models({"llama3.2:latest", "b"});
    second.set_models({"b", "c"});
    MainWindow window(std::make_shared<OllamaClient>(first.base_url()));
    window.ask_servers = [&](const QStringList &servers) { return servers + QStringList{second.base_url()}; };
    window.open_servers();
    // The lists arrive off the GUI thread; every model once.
    QTRY_COMPARE_WITH_TIMEOUT(window._model_boxes.size(), 3, 10000);
    QStringList names, where;
    for (DraggableModelChip *chip : std::as_const(window._model_boxes)) {
        names.append(chip->model_name());
        where.append(chip->checkbox->accessibleName());
        // The tool tip repeats the accessible name as its whole first line; the line break in the
        // check rules out a longer first line.
        QVERIFY(chip->checkbox->toolTip().startsWith(chip->checkbox->accessibleName() + QLatin1Char('\n')));
    }
    // The models shown before keep their places; the new one follows.
    QCOMPARE(names, QStringList({"b", "llama3.2:latest", "c"}));
    QCOMPARE(where,
             QStringList({"b on 2 servers", "llama3.2:latest on " + ServerPool::server_name(first.base_url()),
                          "c on " + ServerPool::server_name(second.base_url())}));
    // Counts different models, 3, and not the 4 listings.
    QCOMPARE(window.status_label->text(), QStringLiteral("Detected 3 Ollama model(s) on 2 servers"));
}

void TestServersDialog::a_run_moves_when_its_server_drops()
{
    FakeOllama first, second;
    first.set_models({"a"});
    second.set_models({"a"});
    // Sends some text and then breaks the connection, so there is a partial reply to take back
    // when the run moves. The case counts on the first server being asked first, as both hold the
    // model.
    first.set_default_chat_reply(FakeChatReply::dropped_after({"lost words"}));
    second.set_default_chat_reply(FakeChatReply::stream({"kept words"}));
    MainWindow window(std::make_shared<OllamaClient>(first.base_url()));
    window.ask_servers = [&](const QStringList &servers) { return servers + QStringList{second.base_url()}; };
    window.open_servers();
    QTRY_COMPARE_WITH_TIMEOUT(window._model_boxes.size(), 1, 10000);
    window.topic_edit->setPlainText(QStringLiteral("Where do the words go?"));
    window.max_turns->setValue(1);
    window.start_conversation();
    WAIT_FOR_RUN_END_OF(window, 20000);
    const QString view = window.chat->toPlainText();
    QVERIFY2(
        view.contains("a moved to " + ServerPool::server_name(second.base_url()) + ": Lost the connection"),
        qPrintable(view));
    // The partial text must vanish and the repeated reply must appear once, so a move neither
    // leaves remains nor doubles a turn.
    QVERIFY(!view.contains(QStringLiteral("lost words")));
    QCOMPARE(view.count(QStringLiteral("kept words")), 1);
}

// The server holding the judge drops it while it judges: the verdict comes from the other server,
// and the view keeps the round's replies, with a note of the move.
void TestServersDialog::a_judge_moves_without_touching_the_replies()
{
    FakeOllama first, second;
    first.set_models({"a", "b", "j"});
    second.set_models({"j"});
    // Answers every kind of request in this case. A format marks a request for a verdict and is
    // tested first; an opening with the judge's prompt marks the conclusion; the rest are turns.
    // value(0) gives an empty message when there are none, so the test on the prompt cannot run
    // out of range.
    const auto reply = [](const FakeChatRequest &request) {
        if (!request.format.isEmpty()) return FakeChatReply::verdict("continue", 0.4, "", "cost");
        if (request.messages.value(0).content.startsWith("You are Tavrin's judge"))
            return FakeChatReply::stream({"They differ on cost."});
        // Sequence number and model make each reply text unique, which lets the check below count
        // every one separately.
        return FakeChatReply::stream(
            {QStringLiteral("Reply %1 of %2.").arg(request.sequence).arg(request.model)});
    };
    // Breaks off verdict requests alone, in the middle of the JSON. Turns still succeed here, so
    // only the judge has a reason to move.
    first.set_chat_handler([&](const FakeChatRequest &request) {
        if (!request.format.isEmpty()) return FakeChatReply::dropped_after({"{\"sta"});
        return reply(request);
    });
    second.set_chat_handler(reply);
    MainWindow window(std::make_shared<OllamaClient>(first.base_url()));
    window.ask_servers = [&](const QStringList &servers) { return servers + QStringList{second.base_url()}; };
    window.open_servers();
    QTRY_COMPARE_WITH_TIMEOUT(window._model_boxes.size(), 3, 10000);
    // The chips stand in the order a, b, j and start ticked. Unticking the third keeps j from
    // speaking, so its only part is that of judge.
    window._model_boxes.at(2)->checkbox->setChecked(false);
    window.judge_combo->set_judge("j");
    window.topic_edit->setPlainText(QStringLiteral("Who pays?"));
    window.max_turns->setValue(4);
    window.start_conversation();
    WAIT_FOR_RUN_END_OF(window, 20000);
    const QString view = window.chat->toPlainText();
    QVERIFY2(
        view.contains("j moved to " + ServerPool::server_name(second.base_url()) + ": Lost the connection"),
        qPrintable(view));
    // Every reply is still there, once; the verdict and the conclusion follow them.
    for (const FakeChatRequest &request : first.chat_requests())
        if (request.format.isEmpty() && request.model != "j")
            QCOMPARE(view.count(QStringLiteral("Reply %1 of %2.").arg(request.sequence).arg(request.model)),
                     1);
    // These values can only come from the second server, as the first never completes a verdict.
    // The 0.4 it sends is shown with two decimals.
    QVERIFY(view.contains("Judge j, round 2: continue (confidence 0.40) · cost"));
    // The note of the move has to stand after the replies being judged, not in place of them.
    QVERIFY(view.indexOf("Reply 3 of b.") < view.indexOf("j moved to"));
    QVERIFY(view.contains("They differ on cost."));
    // The verdict was to continue, so the run ends at its turn limit, and j still writes the
    // conclusion.
    QCOMPARE(window.status_label->text(), QStringLiteral("Maximum turns reached · conclusion by j"));
}

// Started with several servers in the settings file, the window fills exactly as with one: chips
// with room to show, the Judge box, the participants' marks, the tab order and the next speaker.
void TestServersDialog::saved_servers_fill_the_window()
{
    FakeOllama first, second, third;
    first.set_models({"a"});
    second.set_models({"b"});
    third.set_models({"c"});
    // The lists come late, after the window shows.
    for (FakeOllama *server : {&first, &second, &third})
        server->set_tags_delay(300);
    // The file has to be in place before the window is built, since the server list is read at
    // start. mkpath() also succeeds if the folder exists.
    QVERIFY(QDir().mkpath(home->data_dir()));
    QFile file(settings_file());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("{\n  \"theme\": \"Dark Emperor\",\n  \"servers\": [\"" + first.base_url().toUtf8() +
               "\", \"" + second.base_url().toUtf8() + "\", \"" + third.base_url().toUtf8() + "\"]\n}");
    // Closing writes out what QFile still buffers; without it the window could read an empty or
    // partial file.
    file.close();

    MainWindow window(std::make_shared<OllamaClient>(first.base_url()));
    // Set while no list has arrived yet, so the mark must be put on when the chip for b is made.
    window.set_participant("b", {QStringLiteral("Skeptic"), {}, {}});
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_COMPARE_WITH_TIMEOUT(window._model_boxes.size(), 3, 10000);
    QCOMPARE(window.status_label->text(), QStringLiteral("Detected 3 Ollama model(s) on 3 servers"));
    // The layout may follow a moment after the chips are made, so the height is polled and not
    // read once.
    QTRY_VERIFY(window.model_row->height() >= window._model_boxes.first()->sizeHint().height());
    for (DraggableModelChip *chip : std::as_const(window._model_boxes))
        QVERIFY(chip->isVisible());
    // Four entries for three models: one stands ahead of them at index 0, which puts c at index 3.
    QCOMPARE(window.judge_combo->count(), 4);
    QCOMPARE(window.judge_combo->itemText(3), QStringLiteral("c"));
    QVERIFY(window._model_boxes.at(0)->participant_mark->isHidden());
    QVERIFY(!window._model_boxes.at(1)->participant_mark->isHidden());
    QCOMPARE(window.next_label->text(), QStringLiteral("Next: a"));
    // QApplication::focusWidget() is null unless a window of the program is active, and the Tab
    // keys below are sent to that widget.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    window.topic_edit->setFocus();
    QList<QWidget *> visited;
    // Each Tab goes to whichever widget has the focus by then. Four steps from the topic field
    // pass the three chips and end on the refresh button.
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget();
    }
    QCOMPARE(visited,
             (QList<QWidget *>{window._model_boxes.at(0)->checkbox, window._model_boxes.at(1)->checkbox,
                               window._model_boxes.at(2)->checkbox, window.refresh_models_btn}));
}

// Whether a model can think is asked of a server that has it, not of the first one.
void TestServersDialog::the_editor_asks_the_models_own_server()
{
    FakeOllama first, second;
    first.set_models({"a"});
    second.set_models({"deep:8b"});
    // Only the second server knows these details, and "thinking" among the capabilities is what
    // the editor needs to enable its think box.
    second.set_model_details("deep:8b", FakeModelDetails{"qwen3", 40960, 0, {"completion", "thinking"}});
    MainWindow window(std::make_shared<OllamaClient>(first.base_url()));
    window.ask_servers = [&](const QStringList &servers) { return servers + QStringList{second.base_url()}; };
    window.open_servers();
    QTRY_COMPARE_WITH_TIMEOUT(window._model_boxes.size(), 2, 10000);
    // The model shown before keeps its place; the other server's follows.
    DraggableModelChip *deep = window._model_boxes.at(1);
    QCOMPARE(deep->model_name(), QStringLiteral("deep:8b"));
    window.edit_participant(deep);
    ParticipantEditor *editor = nullptr;
    // edit_participant() returns while the editor is open, and the capabilities arrive later. The
    // lookup is repeated on each poll, and the null test covers a poll that finds no editor.
    QVERIFY(QTest::qWaitFor([&] {
        editor = window.findChild<ParticipantEditor *>();
        return editor && editor->capabilities_known();
    }));
    QVERIFY(editor->think_combo->isEnabled());
    // Counts requests for model details: none to the server without the model, and a single one to
    // the server that has it.
    QCOMPARE(first.show_count(), 0);
    QCOMPARE(second.show_count(), 1);
    editor->reject();
}

QTEST_MAIN(TestServersDialog)
#include "test_servers_dialog.moc"
