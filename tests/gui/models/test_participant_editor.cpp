/*
 * Drives the dialog for one model's settings in two ways. Some tests build it alone and hand it a
 * capability query that returns a fixed list or throws. The others go through a MainWindow that
 * talks to a fake server: they load a Session, act on a chip or call set_participant(), then
 * compare the session in memory, the chip's mark and tool tip, and the autosave file. Server and
 * home directory are made anew for each test, and a window must be gone before they are dropped.
 */
#include "gui/models/participant_editor.h"
#include "gui/window/main_window.h"
#include "support/fake_ollama.h"
#include "support/temp_home.h"

#include <QAccessible>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QtTest>

// The participant editor, and the chips that open it and show what it set.

Q_DECLARE_METATYPE(std::optional<bool>)

namespace {

// The list is captured by value, so the query stays usable after the caller's list is gone. The
// callback it receives is ignored.
ParticipantEditor::CapabilityQuery answers(const QStringList &capabilities)
{
    return [capabilities](const std::function<bool()> &) { return capabilities; };
}

ParticipantEditor::CapabilityQuery fails()
{
    // The return type has to be written out: a body that only throws would be deduced as void and
    // would not fit a query that returns a list.
    return [](const std::function<bool()> &) -> QStringList { throw OllamaError(QStringLiteral("down")); };
}

// Gives null when no chip carries the name. The window keeps the chip, so callers must not delete
// it.
DraggableModelChip *chip_named(const MainWindow &window, const QString &name)
{
    for (DraggableModelChip *chip : window._model_boxes)
        if (chip->model_name() == name) return chip;
    return nullptr;
}

// The editor the window opened, once it shows.
ParticipantEditor *open_editor(const MainWindow &window)
{
    ParticipantEditor *editor = nullptr;
    const bool shown = QTest::qWaitFor([&] {
        // Looked up again on each poll, because the dialog may not exist at the first one. An
        // earlier dialog that is closed but not yet deleted is not visible, so the wait goes on
        // past it.
        editor = window.findChild<ParticipantEditor *>();
        return editor && editor->isVisible();
    });
    // After a timeout the pointer may still refer to a hidden dialog, so the result of the wait
    // decides, not the pointer.
    return shown ? editor : nullptr;
}

// A file that cannot be opened reads as empty, just like a file without content.
QByteArray read_file(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestParticipantEditor : public QObject
{
    Q_OBJECT

    std::unique_ptr<TempHome> home;
    std::unique_ptr<FakeOllama> server;

    // Needs init() to have run, since it uses the server. A test holds the result in a local
    // variable, so the window is destroyed before cleanup() takes the server and the home away.
    std::unique_ptr<MainWindow> make_window()
    {
        server->set_models({QStringLiteral("a"), QStringLiteral("b")});
        // Only "a" is given details with "thinking", so tests that need the thinking box enabled
        // open the editor for "a".
        server->set_model_details(
            QStringLiteral("a"),
            {QStringLiteral("qwen3"), 40960, 0, {QStringLiteral("completion"), QStringLiteral("thinking")}});
        auto window = std::make_unique<MainWindow>(std::make_shared<OllamaClient>(server->base_url()));
        window->show();
        if (!QTest::qWaitForWindowActive(window.get())) qWarning("the window did not become active");
        return window;
    }

private slots:
    // QtTest calls this before each test and also before each data row, so no row sees what
    // another one left.
    void init()
    {
        home = std::make_unique<TempHome>();
        server = std::make_unique<FakeOllama>();
    }

    void cleanup()
    {
        server.reset();
        home.reset();
    }

    // Thinking has a setting only for a model whose capabilities include "thinking"; while the
    // server cannot tell, the stored choice stays as it was.
    void thinking_follows_the_capabilities_data()
    {
        QTest::addColumn<bool>("server_answers");
        QTest::addColumn<QStringList>("capabilities");
        // An empty optional stands for the model's default, distinct from an explicit true or
        // false. The metatype declaration at the top is what lets this type be a column.
        QTest::addColumn<std::optional<bool>>("stored");
        QTest::addColumn<int>("choice"); // -1: leave the box as it is
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<std::optional<bool>>("think");

        const QStringList thinking{"completion", "thinking"};
        QTest::newRow("thinking model: the stored choice shows")
            << true << thinking << std::optional<bool>(true) << -1 << true << std::optional<bool>(true);
        // Box index 2 gives false; index 0, in the next row, gives the empty optional.
        QTest::newRow("thinking model: off chosen")
            << true << thinking << std::optional<bool>() << 2 << true << std::optional<bool>(false);
        QTest::newRow("thinking model: back to the model's default")
            << true << thinking << std::optional<bool>(false) << 0 << true << std::optional<bool>();
        QTest::newRow("a model that does not think: no setting, a stored one goes")
            << true << QStringList{"completion"} << std::optional<bool>(true) << -1 << false
            << std::optional<bool>();
        // The box is disabled as in the row before, but the result differs: a failed query must
        // not count as a list without "thinking", so the stored false comes back instead of an
        // empty value.
        QTest::newRow("the server cannot tell: the stored choice stays")
            << false << QStringList() << std::optional<bool>(false) << -1 << false
            << std::optional<bool>(false);
    }

    void thinking_follows_the_capabilities()
    {
        QFETCH(bool, server_answers);
        QFETCH(QStringList, capabilities);
        QFETCH(std::optional<bool>, stored);
        QFETCH(int, choice);
        QFETCH(bool, enabled);
        QFETCH(std::optional<bool>, think);

        ParticipantEditor editor(QStringLiteral("m"), {QString(), {}, stored},
                                 server_answers ? answers(capabilities) : fails());
        // This check must come before the wait: the box starts disabled and may be enabled only
        // once the answer has been handled. capabilities_known() has to turn true after a failed
        // query too, or the last row would time out.
        QVERIFY(!editor.think_combo->isEnabled());
        QVERIFY(QTest::qWaitFor([&] { return editor.capabilities_known(); }));
        QCOMPARE(editor.think_combo->isEnabled(), enabled);
        // The note shows exactly when the box is disabled. isHidden() is used because the dialog
        // is never shown here, and isVisible() would be false for all its children.
        QCOMPARE(editor.think_note->isHidden(), enabled);
        if (choice >= 0) editor.think_combo->setCurrentIndex(choice);
        QCOMPARE(editor.settings().think, think);
    }

    // A ready role fills the text, which stays editable; the temperature is blank or 0.0 to 2.0,
    // and OK waits for a usable one.
    void role_and_temperature()
    {
        ParticipantEditor editor(QStringLiteral("m"), {QStringLiteral("Old"), 1.0, {}}, answers({}));
        QCOMPARE(editor.role_edit->toPlainText(), QStringLiteral("Old"));
        QCOMPARE(editor.temperature_edit->text(), QStringLiteral("1"));

        // setCurrentIndex() does not emit activated(), which Qt keeps for a choice by the user, so
        // the signal is sent by hand. Entry 0 is not a role, hence box index 1 matches
        // ready_roles().at(0); afterwards the box returns to 0.
        editor.ready_role_combo->setCurrentIndex(1);
        emit editor.ready_role_combo->activated(1);
        QCOMPARE(editor.role_edit->toPlainText(), ready_roles().at(0).text);
        QCOMPARE(editor.ready_role_combo->currentIndex(), 0);
        // The outer spaces must be gone in settings(), while the quotes and the line break inside
        // stay.
        editor.role_edit->setPlainText(QStringLiteral("  Skeptic of \"cheap\" fixes\nsecond line  "));

        QPushButton *ok = editor.buttons->button(QDialogButtonBox::Ok);
        // One value above the range, one below it and one that is not a number.
        for (const QString &bad : {QStringLiteral("2.5"), QStringLiteral("-1"), QStringLiteral("warm")}) {
            editor.temperature_edit->setText(bad);
            QVERIFY2(!ok->isEnabled(), qPrintable(bad));
            QVERIFY(!editor.temperature_note->isHidden());
        }
        editor.temperature_edit->setText(QStringLiteral("0.35"));
        QVERIFY(ok->isEnabled());
        QVERIFY(editor.temperature_note->isHidden());
        const ParticipantSettings settings = editor.settings();
        QCOMPARE(settings.role, QStringLiteral("Skeptic of \"cheap\" fixes\nsecond line"));
        QCOMPARE(settings.temperature, std::optional<double>(0.35));

        // Reset works on the fields themselves, so settings() is at its defaults without OK being
        // pressed.
        editor.reset_btn->click();
        QVERIFY(editor.settings().is_default());

        // Every control has a name and a tool tip.
        for (QWidget *widget : QList<QWidget *>{editor.ready_role_combo, editor.role_edit,
                                                editor.temperature_edit, editor.think_combo, editor.reset_btn,
                                                editor.buttons->button(QDialogButtonBox::Ok),
                                                editor.buttons->button(QDialogButtonBox::Cancel)}) {
            QVERIFY2(!QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name).isEmpty(),
                     widget->metaObject()->className());
            QVERIFY2(!widget->toolTip().isEmpty(), widget->metaObject()->className());
        }
    }

    // F2 on the focused chip opens the editor; OK changes the current session, the chip shows a mark
    // and the settings in its tool tip, and a session with entries is saved with them.
    void editing_from_the_chip()
    {
        auto window = make_window();
        Session stored;
        stored.topic = QStringLiteral("T");
        stored.selected_models = {QStringLiteral("a"), QStringLiteral("b")};
        stored.messages.append(Message(QStringLiteral("user"), QStringLiteral("T")));
        window->load_session(stored);
        DraggableModelChip *chip = chip_named(*window, QStringLiteral("a"));
        QVERIFY(chip->participant_mark->isHidden());

        chip->checkbox->setFocus();
        // The dialog must open without blocking, since keyClick() has to return before the test
        // can fill in the fields.
        QTest::keyClick(chip->checkbox, Qt::Key_F2);
        ParticipantEditor *editor = open_editor(*window);
        QVERIFY(editor);
        QCOMPARE(editor->model(), QStringLiteral("a"));
        // The thinking box is disabled until the capabilities arrive, so the wait comes before a
        // choice is made in it.
        QVERIFY(QTest::qWaitFor([&] { return editor->capabilities_known(); }));
        QVERIFY(editor->think_combo->isEnabled());
        editor->role_edit->setPlainText(QStringLiteral("Skeptic"));
        editor->temperature_edit->setText(QStringLiteral("0.7"));
        editor->think_combo->setCurrentIndex(2);
        editor->buttons->button(QDialogButtonBox::Ok)->click();

        const ParticipantSettings expected{QStringLiteral("Skeptic"), 0.7, false};
        QVERIFY(window->current_session->lock()->participants.value(QStringLiteral("a")) == expected);
        QVERIFY(!chip->participant_mark->isHidden());
        // Only the end is compared, as the tool tip has other text before the blank line.
        QVERIFY(chip->checkbox->toolTip().endsWith(
            QStringLiteral("\n\nRole: Skeptic\nTemperature 0.7\nThinking off")));
        QVERIFY(chip_named(*window, QStringLiteral("b"))->participant_mark->isHidden());
        const QByteArray file =
            read_file(window->session_manager.autosave_path(window->current_session->snapshot()));
        // Pins the layout as well as the values: the indentation, the order role, temperature,
        // think, and a further key after "participants".
        QVERIFY(file.contains("\"participants\": {\n      \"a\": {\n        \"role\": \"Skeptic\",\n"
                              "        \"temperature\": 0.7,\n        \"think\": false\n      }\n    },\n"));

        // The context menu opens it too; Cancel changes nothing.
        QTimer::singleShot(50, [] {
            // The timer is set before the menu is requested, so it can fire inside the menu's own
            // event loop if opening the menu blocks. It picks the first action, which must be the
            // one that opens the editor.
            if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
                menu->setActiveAction(menu->actions().value(0));
                QTest::keyClick(menu, Qt::Key_Return);
            }
        });
        emit chip->checkbox->customContextMenuRequested(QPoint(2, 2));
        editor = open_editor(*window);
        QVERIFY(editor);
        QCOMPARE(editor->role_edit->toPlainText(), QStringLiteral("Skeptic"));
        editor->role_edit->setPlainText(QStringLiteral("Other"));
        editor->buttons->button(QDialogButtonBox::Cancel)->click();
        QVERIFY(window->current_session->lock()->participants.value(QStringLiteral("a")) == expected);

        // The defaults take the settings away again.
        window->set_participant(QStringLiteral("a"), {});
        // Default settings remove the entry from the map instead of storing an empty one, and the
        // saved file then loses the whole key.
        QVERIFY(window->current_session->lock()->participants.isEmpty());
        QVERIFY(chip->participant_mark->isHidden());
        QVERIFY(!read_file(window->session_manager.autosave_path(window->current_session->snapshot()))
                     .contains("participants"));
    }

    // OK without a change neither rewrites the session nor moves it to the top of the sidebar.
    void ok_without_a_change_changes_nothing()
    {
        auto window = make_window();
        Session stored;
        stored.topic = QStringLiteral("T");
        stored.selected_models = {QStringLiteral("a"), QStringLiteral("b")};
        stored.participants = {{QStringLiteral("a"), {QStringLiteral("Advocate"), 0.5, {}}}};
        stored.messages.append(Message(QStringLiteral("user"), QStringLiteral("T")));
        window->load_session(stored);
        // Path, time and bytes are taken after loading and before the two calls, so any difference
        // comes from set_participant().
        const QString path = window->session_manager.autosave_path(window->current_session->snapshot());
        const QString modified = window->current_session->lock()->modified;
        const QByteArray file = read_file(path);
        window->set_participant(QStringLiteral("a"), {QStringLiteral("Advocate"), 0.5, {}});
        // "b" has no entry, and setting the defaults on it counts as no change either.
        window->set_participant(QStringLiteral("b"), {});
        QCOMPARE(window->current_session->lock()->modified, modified);
        QCOMPARE(read_file(path), file);
    }

    // The chips show the settings of the session in the window: a loaded one's, none after New.
    void chips_follow_the_session()
    {
        auto window = make_window();
        Session stored;
        stored.selected_models = {QStringLiteral("b"), QStringLiteral("a")};
        stored.participants = {{QStringLiteral("b"), {QStringLiteral("Advocate"), {}, {}}}};
        stored.messages.append(Message(QStringLiteral("user"), QStringLiteral("T")));
        window->load_session(stored);
        QVERIFY(!chip_named(*window, QStringLiteral("b"))->participant_mark->isHidden());
        // Only the role is set, so the text is a single line, with nothing about temperature or
        // thinking.
        QCOMPARE(chip_named(*window, QStringLiteral("b"))->participant_mark->toolTip(),
                 QStringLiteral("Role: Advocate"));
        QVERIFY(chip_named(*window, QStringLiteral("a"))->participant_mark->isHidden());
        // The marks must survive a refresh of the model list; the chip is looked up again
        // afterwards instead of through a kept pointer.
        window->refresh_models();
        QVERIFY(!chip_named(*window, QStringLiteral("b"))->participant_mark->isHidden());
        window->new_session();
        QVERIFY(chip_named(*window, QStringLiteral("b"))->participant_mark->isHidden());

        // Set before the first Start: kept in the session, which is not saved until Start.
        window->set_participant(QStringLiteral("a"), {QString(), 1.2, {}});
        // A temperature alone, with an empty role, is enough for the mark to show.
        QVERIFY(!chip_named(*window, QStringLiteral("a"))->participant_mark->isHidden());
        QVERIFY(!QFile::exists(window->session_manager.autosave_path(window->current_session->snapshot())));
    }
};

// Supplies main() with a QApplication, which widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_MAIN(TestParticipantEditor)
#include "test_participant_editor.moc"
