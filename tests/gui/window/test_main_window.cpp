/*
 * Checks the main window as a user meets it: its start, model chips, session sidebar, themes and
 * settings file, layout, tray, shortcuts and accessibility. Each test builds its own window with
 * make_window() in a temporary home, against a fake server. Anything the window reads while it is
 * constructed, such as settings, stored sessions or the model list, has to be in place before that
 * call. Most tests come in pairs: a slot ending in _data fills a table, and its partner runs once
 * for each row. Geometry and saved settings often settle only in the event loop, so such checks
 * wait with the QTRY macros instead of comparing at once.
 */
#include "core/json.h"
#include "gui/widgets/elided_label.h"
#include "gui/widgets/topic_edit.h"
#include "gui/window/conversation_pane.h"
#include "gui/window/main_window.h"
#include "support/box_closer.h"
#include "support/fake_ollama.h"
#include "support/temp_home.h"
#include "utils/paths.h"

#include <QAbstractSpinBox>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSplitter>
#include <QToolButton>
#include <QWheelEvent>
#include <QtTest>

namespace {

// The sidebar lists the folder on a thread of its own; true once its entries are up to date.
bool sidebar_settled(const MainWindow &window)
{
    // Waiting runs the event loop, which the thread's result needs to reach the list. After 10
    // seconds it gives up and returns false, so callers wrap it in QVERIFY.
    return QTest::qWaitFor([&] { return !window.session_list->refreshing(); }, 10000);
}

// A file that is missing or cannot be opened reads as empty, so a comparison with expected text
// fails plainly instead of stopping here.
QByteArray read_file(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QVERIFY returns from this helper only: a failed open is recorded as a failure, but the calling
// test goes on.
void write_file(const QString &path, const QByteArray &bytes)
{
    // A new home may not have the folder yet, and opening a file for writing does not create it.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// The exact bytes of a settings file that holds only a theme. The name must already be
// JSON-escaped. The text ends in "\n}", so tests add members by chopping 2 bytes and appending
// ",\n ..." with a new end.
QByteArray settings_form(const QByteArray &escaped_theme)
{
    return "{\n  \"theme\": \"" + escaped_theme + "\"\n}";
}

// The style sheet that a theme should put in force: its file's text, or nothing without the file.
QString expected_sheet(const QString &theme)
{
    return QString::fromUtf8(read_file(resource_path(MainWindow::theme_sheet(theme))));
}

// Reads the window's own list of chips, not what is on screen; layout_matches_list() checks that
// the two agree.
QStringList row_names(const MainWindow &window)
{
    QStringList names;
    for (DraggableModelChip *chip : window._model_boxes)
        names.append(chip->model_name());
    return names;
}

// The layout must hold the chips in the list's order, followed by one stretch.
bool layout_matches_list(const MainWindow &window)
{
    const QHBoxLayout *layout = window.models_layout;
    // One item for each chip and one for the stretch: with two chips the layout must hold three
    // items.
    if (layout->count() != window._model_boxes.size() + 1) return false;
    for (int i = 0; i < window._model_boxes.size(); ++i)
        if (layout->itemAt(i)->widget() != window._model_boxes.at(i)) return false;
    // The stretch has to stay last, or chips would drift away from the left edge.
    return layout->itemAt(layout->count() - 1)->spacerItem() != nullptr;
}

// Gives null for an unknown name. Callers use the result unchecked, so they must pass the name of
// a chip in the row.
DraggableModelChip *chip_named(const MainWindow &window, const QString &name)
{
    for (DraggableModelChip *chip : window._model_boxes)
        if (chip->model_name() == name) return chip;
    return nullptr;
}

// Puts the row into the given order by dragging each chip, last first, to the front.
void arrange_row(MainWindow &window, const QStringList &order)
{
    // Each move puts its chip in front of those moved before. For the order c, a, b the row a, b,
    // c becomes b, a, c, then a, b, c, then c, a, b. The position -1000 lies left of every chip's
    // centre.
    for (auto it = order.crbegin(); it != order.crend(); ++it)
        window._move_model_chip(chip_named(window, *it), -1000);
}

// Sets every chip, so earlier choices do not survive. An empty list unchecks them all.
void check_only(MainWindow &window, const QStringList &checked)
{
    for (DraggableModelChip *chip : window._model_boxes)
        chip->checkbox->setChecked(checked.contains(chip->model_name()));
}

void send_mouse(QWidget *target, QEvent::Type type, QPointF global, Qt::MouseButton button,
                Qt::MouseButtons buttons)
{
    // The local position is always the target's centre and only the global one varies, so drags
    // are measured on screen coordinates. sendEvent() delivers at once and passes through
    // installed event filters.
    QMouseEvent event(type, QPointF(target->rect().center()), global, button, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// The same path the sidebar keeps as the data of its entries, which lets tests compare the two.
QString session_file(const TempHome &home, const Session &session)
{
    return home.data_dir() + QStringLiteral("/sessions/") + session.id + QStringLiteral(".json");
}

// Writes straight to disk, past the window, so a running window learns of it only by listing the
// folder again.
void store_session(const TempHome &home, const Session &session)
{
    write_file(session_file(home, session), write_pretty(session.to_dict()));
}

} // namespace

// The windows are local to the tests and so are gone before cleanup() takes the server and the
// home away.
class TestMainWindow : public QObject
{
    Q_OBJECT

    std::unique_ptr<TempHome> home;
    // Kept as a member so that a test can change its models or errors while a window is already
    // using it.
    std::unique_ptr<FakeOllama> server;

    // The models are set first, because the constructor fetches the list to build the chips. Later
    // calls to set_models() show only after a refresh.
    std::unique_ptr<MainWindow> make_window(const QStringList &models = {QStringLiteral("a"),
                                                                         QStringLiteral("b")})
    {
        server->set_models(models);
        return std::make_unique<MainWindow>(std::make_shared<OllamaClient>(server->base_url()));
    }

    // The window creates this file during construction if it is missing, so tests of its reading
    // write it before make_window().
    QString settings_file() const { return home->data_dir() + QStringLiteral("/settings.json"); }

private slots:
    void init()
    {
        home = std::make_unique<TempHome>();
        server = std::make_unique<FakeOllama>();
        // The style sheet belongs to the application and outlives each window, so a theme from the
        // previous test would otherwise still be in force.
        qApp->setStyleSheet(QString());
    }

    void cleanup()
    {
        server.reset();
        home.reset();
    }

    void construction_order()
    {
        // The older session is stored first, so that the expected order below can come only from
        // the modified times.
        Session older;
        older.title = QStringLiteral("Older");
        older.modified = QStringLiteral("2024-01-01T00:00:00+00:00");
        Session newer;
        newer.title = QStringLiteral("Newer");
        newer.modified = QStringLiteral("2024-02-01T00:00:00+00:00");
        store_session(*home, older);
        store_session(*home, newer);

        // Watches over construction: with a server that answers, no message box may appear.
        BoxCloser boxes;
        auto window = make_window({QStringLiteral("b"), QStringLiteral("a")});

        QVERIFY(boxes.titles.isEmpty());
        // Starting without a settings file already writes one with the default theme.
        QCOMPARE(read_file(settings_file()), settings_form("Dark Emperor"));
        // The server lists b before a, but a first listing is shown sorted by name, with every
        // model checked.
        QCOMPARE(row_names(*window), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
        QCOMPARE(window->selected_models(), row_names(*window));
        QVERIFY(layout_matches_list(*window));
        QVERIFY(sidebar_settled(*window));
        QCOMPARE(window->session_list->count(), 2);
        // The most recently modified session comes first.
        QCOMPARE(window->session_list->item(0)->text(), QStringLiteral("Newer"));
        QCOMPARE(window->session_list->item(1)->text(), QStringLiteral("Older"));
        // The entry's data is the path of its file, and its tool tip the raw modified time.
        QCOMPARE(window->session_list->item(0)->data(Qt::UserRole).toString(), session_file(*home, newer));
        QCOMPARE(window->session_list->item(0)->toolTip(), newer.modified);
    }

    void fresh_controls_data()
    {
        // Each row names a control and gives its state as one line of text, in the format that the
        // matching lambda in fresh_controls() builds.
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("expected");
        QTest::newRow("window title") << "title"
                                      << "Tavrin";
        QTest::newRow("window minimum size") << "minimum"
                                             << "980x680";
        // The items are joined by bars, and the current one follows the @ sign.
        QTest::newRow("theme items, first current") << "theme_combo"
                                                    << "Dark Emperor|Midnight|Light @Dark Emperor";
        QTest::newRow("mode items, first current")
            << "mode_combo"
            << "Discussion|Debate|Brainstorm|Analysis|Adversarial Review @Discussion";
        // Reads as minimum, maximum, then the current value after the equals sign.
        QTest::newRow("turn limit") << "max_turns"
                                    << "1..10000 =20";
        // The number after the label is the checked state, 0 or 1. The tool tip would follow it;
        // this box has none.
        QTest::newRow("unlimited unchecked") << "unlimited_box"
                                             << "Unlimited 0";
        QTest::newRow("end on consensus checked with tip")
            << "end_consensus_box"
            << "End on Consensus 1 After at least two complete model rounds, stop when the discussion "
               "reaches "
               "consensus.";
        QTest::newRow("topic placeholder and height")
            << "topic_edit"
            << "Give the selected models something to discuss... 2 lines";
        // Conclude is the one disabled button, as a fresh session has no replies. The others can
        // be pressed without a run.
        QTest::newRow("controls row in order")
            << "controls"
            << "Start|Pause|Stop|Conclude (disabled)|Clear View|Copy|Save JSON|Save HTML|Save Markdown|"
               "Copy as Markdown|Refresh Models|New|Open|Delete";
        QTest::newRow("model count") << "model_count"
                                     << "2 models selected";
        // Counts widgets by object name. The two chips and two handles come from the two default
        // models of make_window().
        QTest::newRow("style hooks")
            << "objects"
            << "Header 1, AppTitle 1, AppSubtitle 1, Panel 3, ModelChip 2, ModelDragHandle 2";
        // The empty text between the two bars is the menu's separator.
        QTest::newRow("tray menu") << "tray"
                                   << "Tavrin: Show Tavrin||Exit";
    }

    void fresh_controls()
    {
        QFETCH(QString, control);
        QFETCH(QString, expected);
        auto window = make_window();
        MainWindow &w = *window;

        const auto combo = [](QComboBox *box) {
            QStringList items;
            for (int i = 0; i < box->count(); ++i)
                items.append(box->itemText(i));
            return items.join(QLatin1Char('|')) + QStringLiteral(" @") + box->currentText();
        };
        // A bool given to arg() prints as 0 or 1. trimmed() removes the space that is left when
        // the box has no tool tip.
        const auto check = [](QCheckBox *box) {
            return (box->text() + QStringLiteral(" %1 ").arg(box->isChecked()) + box->toolTip()).trimmed();
        };
        // findChildren() searches the whole tree below the window, so a nested widget counts as
        // well.
        const auto objects = [&w] {
            QStringList counts;
            for (const char *name :
                 {"Header", "AppTitle", "AppSubtitle", "Panel", "ModelChip", "ModelDragHandle"})
                counts.append(QStringLiteral("%1 %2")
                                  .arg(QLatin1String(name))
                                  .arg(w.findChildren<QWidget *>(QLatin1String(name)).size()));
            return counts.join(QStringLiteral(", "));
        };
        // Lists the buttons in this fixed order; it checks their texts and states, not their
        // places on screen.
        const auto buttons = [&w] {
            QStringList texts;
            for (QPushButton *b :
                 {w.start_btn, w.pause_btn, w.stop_btn, w.conclude_btn, w.clear_btn, w.copy_btn,
                  w.save_json_btn, w.save_html_btn, w.save_markdown_btn, w.copy_markdown_btn,
                  w.refresh_models_btn, w.new_btn, w.open_btn, w.delete_btn}) {
                texts.append(b->text());
                if (!b->isEnabled()) texts.last() += QStringLiteral(" (disabled)");
            }
            return texts.join(QLatin1Char('|'));
        };
        // A separator is an action too and adds an empty text here.
        const auto tray = [&w] {
            QStringList texts;
            for (QAction *action : w.tray->contextMenu()->actions())
                texts.append(action->text());
            return w.tray->toolTip() + QStringLiteral(": ") + texts.join(QLatin1Char('|'));
        };

        // A control name without a branch leaves this empty, and the comparison at the end then
        // fails rather than passing unnoticed.
        QString actual;
        if (control == QLatin1String("title"))
            actual = w.windowTitle();
        else if (control == QLatin1String("minimum"))
            actual = QStringLiteral("%1x%2").arg(w.minimumWidth()).arg(w.minimumHeight());
        else if (control == QLatin1String("theme_combo"))
            actual = combo(w.theme_combo);
        else if (control == QLatin1String("mode_combo"))
            actual = combo(w.mode_combo);
        else if (control == QLatin1String("max_turns"))
            actual = QStringLiteral("%1..%2 =%3")
                         .arg(w.max_turns->minimum())
                         .arg(w.max_turns->maximum())
                         .arg(w.max_turns->value());
        else if (control == QLatin1String("unlimited_box"))
            actual = check(w.unlimited_box);
        else if (control == QLatin1String("end_consensus_box"))
            actual = check(w.end_consensus_box);
        else if (control == QLatin1String("topic_edit"))
            actual =
                w.topic_edit->placeholderText() +
                (w.topic_edit->maximumHeight() == static_cast<TopicEdit *>(w.topic_edit)->height_for_lines(2)
                     ? QStringLiteral(" 2 lines")
                     : QStringLiteral(" %1").arg(w.topic_edit->maximumHeight()));
        else if (control == QLatin1String("controls"))
            actual = buttons();
        else if (control == QLatin1String("model_count"))
            actual = w.model_count_label->text();
        else if (control == QLatin1String("objects"))
            actual = objects();
        else if (control == QLatin1String("tray"))
            actual = tray();
        QCOMPARE(actual, expected);
    }

    void growing_widens_only_the_chat()
    {
        auto window = make_window();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        auto *splitter = window->findChild<QSplitter *>();
        QVERIFY(splitter);
        // Index 0 is the sidebar and index 1 the conversation beside it.
        const QList<int> before = splitter->sizes();
        window->resize(1600, 900);
        // Waits for the wider conversation first. Once that holds, the new layout is in place and
        // the sidebar's width can be compared at once.
        QTRY_VERIFY(splitter->sizes().at(1) > before.at(1));
        QCOMPARE(splitter->sizes().at(0), before.at(0));
    }

    void long_model_names_are_not_clipped()
    {
        // Eight long names need far more width than the smallest window has.
        QStringList names;
        for (int i = 0; i < 8; ++i)
            names.append(QStringLiteral("a-rather-long-model-name-%1:latest").arg(i));
        auto window = make_window(names);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        window->resize(window->minimumSize());
        // The resize may take effect later, and the chips are only worth measuring at the final
        // width.
        QTRY_COMPARE(window->width(), window->minimumWidth());

        // Every chip keeps its whole name, and the row scrolls instead of pushing the options
        // after it out of the window.
        for (DraggableModelChip *chip : window->_model_boxes)
            QVERIFY(chip->checkbox->width() >= chip->checkbox->sizeHint().width());
        QWidget *last = window->end_consensus_box;
        // Maps the right edge of the end-on-consensus box into the window's coordinates, where it
        // must not pass the window's width.
        QVERIFY(last->mapTo(window.get(), QPoint(last->width(), 0)).x() <= window->width());
    }

    // A row whose chips fit needs no scroll bar; it must still be as tall as its chips.
    void short_model_row_shows_its_chips()
    {
        auto window = make_window();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // The container's parent is the viewport of the scroll area. If that were lower than a
        // chip, the chip would be cut off even at its full height.
        const QWidget *viewport = window->models_container->parentWidget();
        for (DraggableModelChip *chip : window->_model_boxes) {
            QVERIFY(chip->height() >= chip->sizeHint().height());
            QVERIFY(viewport->height() >= chip->sizeHint().height());
        }
    }

    void sidebar_marks_current_session_data()
    {
        // An index into the stored sessions, which run from oldest to newest; the list shows them
        // the other way round, so index 2 is the top entry. With -1 the window keeps its own
        // session, which has no file.
        QTest::addColumn<int>("current");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("fresh session without file marks none")
            << -1 << QStringList{"Third", "Second", "First"};
        QTest::newRow("newest is current") << 2 << QStringList{"\u25CF Third", "Second", "First"};
        QTest::newRow("oldest is current") << 0 << QStringList{"Third", "Second", "\u25CF First"};
    }

    void sidebar_marks_current_session()
    {
        QFETCH(int, current);
        QFETCH(QStringList, expected);
        // The window is made before the sessions exist, so the entries checked below come from the
        // explicit refresh.
        auto window = make_window();
        QList<Session> stored;
        for (const char *title : {"First", "Second", "Third"}) {
            Session session;
            session.title = QLatin1String(title);
            // The size before the append gives the day: First gets 01, Second 02 and Third 03.
            session.modified = QStringLiteral("2024-01-0%1T00:00:00+00:00").arg(stored.size() + 1);
            store_session(*home, session);
            stored.append(session);
        }
        // A file that is not JSON must be left out of the list without disturbing the three good
        // ones.
        write_file(home->data_dir() + QStringLiteral("/sessions/broken.json"), "{ not json");
        // Puts the session in place directly instead of loading it, so that only the marking is
        // tested.
        if (current >= 0) window->current_session = make_shared_session(stored.at(current));

        window->refresh_sessions();
        QVERIFY(sidebar_settled(*window));

        QStringList texts;
        for (int i = 0; i < window->session_list->count(); ++i)
            texts.append(window->session_list->item(i)->text());
        QCOMPARE(texts, expected);
        // The last row is the oldest session, stored first.
        QCOMPARE(window->session_list->item(2)->data(Qt::UserRole).toString(),
                 session_file(*home, stored.at(0)));
        QCOMPARE(window->session_list->item(2)->toolTip(), stored.at(0).modified);
    }

    void sidebar_keeps_selection_and_scroll_data()
    {
        // The index of the session that changes on disk. Session 30 is the selected one, so 50
        // lies below it, and 30 is the selected session itself.
        QTest::addColumn<int>("changed");
        QTest::addColumn<bool>("deleted");
        QTest::newRow("another session saved anew") << 50 << false;
        QTest::newRow("another session removed") << 50 << true;
        QTest::newRow("the selected session saved anew") << 30 << false;
    }

    // A refresh after a turn updates the entries in place: the entry the user selected stays
    // selected and the list does not jump.
    void sidebar_keeps_selection_and_scroll()
    {
        QFETCH(int, changed);
        QFETCH(bool, deleted);
        QList<Session> stored;
        for (int i = 0; i < 60; ++i) {
            Session session;
            session.title = QStringLiteral("Session %1").arg(i);
            // Later sessions get earlier seconds, padded to two digits: Session 0 has 59 and
            // Session 50 has 09. With the newest first, row i therefore shows Session i.
            session.modified =
                QStringLiteral("2024-01-01T00:00:%1+00:00").arg(59 - i, 2, 10, QLatin1Char('0'));
            store_session(*home, session);
            stored.append(session);
        }
        auto window = make_window();
        window->resize(900, 500);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QVERIFY(sidebar_settled(*window));
        SessionSidebar &list = *window->session_list;
        QCOMPARE(list.count(), 60);
        list.setCurrentRow(30);
        QScrollBar &bar = *list.verticalScrollBar();
        // Makes sure that there is something to scroll; otherwise the check of the scroll position
        // would hold for nothing.
        QVERIFY(bar.maximum() > 10);
        // A position in the middle, so that a jump to either end would be noticed.
        bar.setValue(bar.maximum() / 2);
        const int scrolled = bar.value();

        Session &session = stored[changed];
        if (deleted) {
            QVERIFY(QFile::remove(session_file(*home, session)));
        } else {
            // Now the newest of all, so the entry has to move to the top. Saving Session 50 pushes
            // Session 30 from row 30 to row 31, and the selection must follow the session, not the
            // row.
            session.modified = QStringLiteral("2025-01-01T00:00:00+00:00");
            store_session(*home, session);
        }
        window->refresh_sessions();
        QVERIFY(sidebar_settled(*window));

        QCOMPARE(list.count(), deleted ? 59 : 60);
        // The saved session must really have moved to the top, or the checks of selection and
        // scrolling below would prove little.
        if (!deleted) QCOMPARE(list.item(0)->text(), session.title);
        QVERIFY(list.currentItem());
        QCOMPARE(list.currentItem()->text(), QStringLiteral("Session 30"));
        QVERIFY(list.currentItem()->isSelected());
        // Compared exactly: even a shift by one step counts as a jump.
        QCOMPARE(bar.value(), scrolled);
        // The entries are those of a fresh listing.
        const auto listed = window->session_manager.list_autosaves();
        QCOMPARE(list.count(), listed.size());
        for (int row = 0; row < list.count(); ++row) {
            QCOMPARE(list.item(row)->text(), listed[row].second.title);
            QCOMPARE(list.item(row)->data(Qt::UserRole).toString(), listed[row].first);
            QCOMPARE(list.item(row)->toolTip(), listed[row].second.modified);
        }
    }

    void sort_by_previous_order_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("previous");
        QTest::addColumn<QStringList>("expected");
        // Without a previous order nothing is sorted, not even by name, so b stays before A.
        QTest::newRow("empty previous order keeps the order")
            << QStringList{"b", "A"} << QStringList{} << QStringList{"b", "A"};
        // k and m keep their previous places, and the others follow by lower-case name: alpha,
        // beta, zed.
        QTest::newRow("known names in previous order, new ones after by lower case")
            << QStringList{"Zed", "m", "alpha", "k", "Beta"} << QStringList{"k", "m"}
            << QStringList{"k", "m", "alpha", "Beta", "Zed"};
        // The previous list has 3 entries but 2 distinct names, so the new name a gets rank 2.
        // That is also where b stands in the list, so the two tie and the name puts a before b.
        QTest::newRow("new names tie with the distinct count of the previous order")
            << QStringList{"b", "a", "x"} << QStringList{"x", "x", "b"} << QStringList{"x", "a", "b"};
        // Both names are "a" in lower case, so only a stable sort keeps them as they came.
        QTest::newRow("equal keys keep their order")
            << QStringList{"A", "a"} << QStringList{"z"} << QStringList{"A", "a"};
        // U+FFFD is less than U+1F600 as a code point. Comparing UTF-16 units would turn it round,
        // because the second name starts with the surrogate D83D, which is less than FFFD.
        QTest::newRow("lower case compared by code point")
            << QStringList{"\U0001F600", "\uFFFD"} << QStringList{"z"} << QStringList{"\uFFFD", "\U0001F600"};
        // Lower-casing the whole word turns its last sigma into the final form, so both names
        // become equal. Letter by letter the first would end in U+03C3, sort after U+03C2 and
        // change places.
        QTest::newRow("final sigma: equal lower-case forms keep their order")
            << QStringList{QStringLiteral("ΣΣ"), QStringLiteral("σς")} << QStringList{"z"}
            << QStringList{QStringLiteral("ΣΣ"), QStringLiteral("σς")};
    }

    void sort_by_previous_order()
    {
        QFETCH(QStringList, names);
        QFETCH(QStringList, previous);
        QFETCH(QStringList, expected);
        // Sorts the list in place; the function is static, so no window is needed.
        MainWindow::sort_by_previous_order(names, previous);
        QCOMPARE(names, expected);
    }

    void drag_four_chips_data()
    {
        // The cursor stands at the centre of the anchor chip plus the offset, while B is the chip
        // being dragged. B lands before the first other chip whose centre lies right of the
        // cursor.
        QTest::addColumn<QString>("anchor");
        QTest::addColumn<int>("offset");
        QTest::addColumn<QString>("expected");
        QTest::newRow("left of A's centre") << "A" << -1 << "BACD";
        QTest::newRow("exactly on A's centre is not left of A") << "A" << 0 << "ABCD";
        QTest::newRow("over its own place") << "B" << 0 << "ABCD";
        QTest::newRow("just left of C's centre") << "C" << -1 << "ABCD";
        // On C's centre, A and C no longer lie right of the cursor but D does, so B goes between C
        // and D. One pixel further left it would stay before C.
        QTest::newRow("exactly on C's centre") << "C" << 0 << "ACBD";
        QTest::newRow("between C and D") << "C" << 1 << "ACBD";
        QTest::newRow("exactly on D's centre") << "D" << 0 << "ACDB";
        QTest::newRow("right of D's centre") << "D" << 1 << "ACDB";
    }

    void drag_four_chips()
    {
        QFETCH(QString, anchor);
        QFETCH(int, offset);
        QFETCH(QString, expected);
        auto window = make_window({"A", "B", "C", "D"});
        // Equal widths make the places interchangeable: after a swap the centres stand where they
        // stood before.
        for (DraggableModelChip *chip : window->_model_boxes)
            chip->setFixedWidth(90);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // Lays the row out now, since the centres are read on the next line.
        window->models_layout->activate();
        // Taken once, before any move, as a cursor that stays still while the chips move under it.
        const int x = chip_named(*window, anchor)->geometry().center().x() + offset;
        // Only a move that changes the row refreshes the next-model label.
        window->next_label->setText(QStringLiteral("untouched"));
        const QString next = expected == QLatin1String("ABCD") ? QStringLiteral("untouched")
                                                               : QStringLiteral("Next: ") + expected.at(0);

        // The same cursor position twice: the row changes at most once.
        for (int repeat = 0; repeat < 2; ++repeat) {
            // The second pass repeats the move on the changed row. After B has passed C, the same
            // x is the centre of B's own new place, so nothing may change; otherwise a resting
            // cursor would make the chips flicker.
            window->_move_model_chip(chip_named(*window, "B"), x);
            window->models_layout->activate();
            QCOMPARE(row_names(*window).join(QString()), expected);
            QVERIFY(layout_matches_list(*window));
        }
        QCOMPARE(window->next_label->text(), next);
    }

    void move_of_a_foreign_chip_is_ignored()
    {
        auto window = make_window({"A", "B"});
        DraggableModelChip stranger(QStringLiteral("X"));
        // The position would put a chip of the row at the front. This one was never in the row, so
        // neither the list nor the layout may take it in.
        window->_move_model_chip(&stranger, -1000);
        QCOMPARE(row_names(*window), (QStringList{"A", "B"}));
        QVERIFY(layout_matches_list(*window));
    }

    void drag_threshold_data()
    {
        // Read from the platform, so the rows fit whatever it is. With a distance of 10, a move
        // from 100 to 109 is too short and one to 110 is enough.
        const int d = QApplication::startDragDistance();
        QTest::addColumn<QPointF>("press");
        QTest::addColumn<QPointF>("move");
        QTest::addColumn<bool>("emits");
        QTest::newRow("one short horizontally") << QPointF(100, 100) << QPointF(100 + d - 1, 100) << false;
        QTest::newRow("exactly the distance") << QPointF(100, 100) << QPointF(100 + d, 100) << true;
        QTest::newRow("leftwards") << QPointF(100, 100) << QPointF(100 - d, 100) << true;
        // The two parts add up to the distance for odd values too: 11 gives 5 across and 6 down.
        QTest::newRow("Manhattan length over both axes")
            << QPointF(100, 100) << QPointF(100 + d / 2, 100 + (d - d / 2)) << true;
        QTest::newRow("one short over both axes")
            << QPointF(100, 100) << QPointF(100 + d / 2, 100 + (d - d / 2) - 1) << false;
        // The press at 100.6 counts as 101, so the move to 100 + d is only d - 1 long. Cutting it
        // down to 100 would make it d and start a drag.
        QTest::newRow("press position rounds, not truncates")
            << QPointF(100.6, 100) << QPointF(100 + d, 100) << false;
    }

    void drag_threshold()
    {
        QFETCH(QPointF, press);
        QFETCH(QPointF, move);
        QFETCH(bool, emits);
        QWidget row;
        // The offset makes global and row coordinates differ, so passing on the wrong one would
        // show in the emitted x.
        row.move(300, 200);
        // Belongs to the row, which deletes it at the end of the test.
        auto *chip = new DraggableModelChip(QStringLiteral("m"), true, &row);
        chip->move(40, 5);
        QSignalSpy moved(chip, &DraggableModelChip::moved);

        // Only the global position is filled in, as the drag is measured on screen.
        QMouseEvent down(QEvent::MouseButtonPress, QPointF(), press, Qt::LeftButton, Qt::LeftButton,
                         Qt::NoModifier);
        // Calls the filter directly to see its answer: a press on the grip is consumed even though
        // no drag has begun.
        QVERIFY(chip->eventFilter(chip->grip, &down));
        QMouseEvent drag(QEvent::MouseMove, QPointF(), move, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        // A move is consumed only when it starts or continues a drag; a shorter one passes on.
        QCOMPARE(chip->eventFilter(chip->grip, &drag), emits);

        QCOMPARE(moved.size(), emits ? 1 : 0);
        if (emits) {
            QCOMPARE(moved.at(0).at(0).value<DraggableModelChip *>(), chip);
            // The signal carries the cursor's x in the coordinates of the row, the same kind of
            // value that _move_model_chip() takes.
            QCOMPARE(moved.at(0).at(1).toInt(), row.mapFromGlobal(move.toPoint()).x());
        }
    }

    void drag_without_parent_consumes_silently()
    {
        // The chip has no parent, so there is no row into whose coordinates the cursor could be
        // mapped.
        DraggableModelChip chip(QStringLiteral("m"));
        QSignalSpy moved(&chip, &DraggableModelChip::moved);
        QMouseEvent down(QEvent::MouseButtonPress, QPointF(), QPointF(0, 0), Qt::LeftButton, Qt::LeftButton,
                         Qt::NoModifier);
        chip.eventFilter(&chip, &down);
        QMouseEvent drag(QEvent::MouseMove, QPointF(), QPointF(50, 0), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        // The drag has begun and the event is consumed as usual; just the signal is left out.
        QVERIFY(chip.eventFilter(&chip, &drag));
        QCOMPARE(moved.size(), 0);
    }

    void drag_gestures_data()
    {
        // Steps: P press left, p press right, M move with left held, m move without buttons, R release
        // left; each followed by an x. All on the target, in global coordinates on one line.
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("script");
        // How often the chip must report a move, and below it the cursor shape at the end of the
        // script.
        QTest::addColumn<int>("emitted");
        QTest::addColumn<int>("cursor");
        QTest::newRow("press and release without moving") << "grip"
                                                          << "P0 R0" << 0 << int(Qt::OpenHandCursor);
        QTest::newRow("held press shows the closed hand") << "grip"
                                                          << "P0" << 0 << int(Qt::ClosedHandCursor);
        QTest::newRow("frame drags like the grip") << "frame"
                                                   << "P0 M30 R30" << 1 << int(Qt::OpenHandCursor);
        // The threshold counts only until the drag has begun. After that each move is reported,
        // even one back to the press point.
        QTest::newRow("back at the press point still emits") << "grip"
                                                             << "P0 M30 M0" << 2 << int(Qt::ClosedHandCursor);
        // The first move reports once. The second press at 30 sets a new start, and 31 is just one
        // pixel away from it.
        QTest::newRow("new press restarts the threshold")
            << "grip"
            << "P0 M30 P30 M31" << 1 << int(Qt::ClosedHandCursor);
        QTest::newRow("right button does not grab") << "grip"
                                                    << "p0" << 0 << int(Qt::OpenHandCursor);
        // The press and release come first, so a start point left over from them would show as a
        // drag.
        QTest::newRow("move without a button is ignored") << "grip"
                                                          << "P0 R0 m40" << 0 << int(Qt::OpenHandCursor);
        // Presses on the check box are left to it, so that it can still be clicked.
        QTest::newRow("check box never starts a drag") << "checkbox"
                                                       << "P0 M30" << 0 << int(Qt::OpenHandCursor);
    }

    void drag_gestures()
    {
        QFETCH(QString, target);
        QFETCH(QString, script);
        QFETCH(int, emitted);
        QFETCH(int, cursor);
        // Stays at the origin, as these scripts count signals and do not look at the emitted x.
        QWidget row;
        auto *chip = new DraggableModelChip(QStringLiteral("m"), true, &row);
        chip->adjustSize(); // lays out the grip and the check box, so presses hit them
        // The casts give the three branches a common type, which the conditional operator needs.
        QWidget *receiver = target == QLatin1String("grip")    ? static_cast<QWidget *>(chip->grip)
                            : target == QLatin1String("frame") ? static_cast<QWidget *>(chip)
                                                               : static_cast<QWidget *>(chip->checkbox);
        QSignalSpy moved(chip, &DraggableModelChip::moved);
        // Remembered to show that dragging never checks or unchecks the model.
        const bool checked = chip->checkbox->isChecked();

        for (const QString &step : script.split(QLatin1Char(' '))) {
            // The letter is the event and the rest its distance from x = 100: "M30" moves to 130,
            // with y fixed.
            const QPointF at(100 + step.mid(1).toInt(), 100);
            switch (step.at(0).toLatin1()) {
            case 'P':
                send_mouse(receiver, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
                break;
            case 'p':
                send_mouse(receiver, QEvent::MouseButtonPress, at, Qt::RightButton, Qt::RightButton);
                break;
            case 'M':
                send_mouse(receiver, QEvent::MouseMove, at, Qt::NoButton, Qt::LeftButton);
                break;
            case 'm':
                send_mouse(receiver, QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton);
                break;
            case 'R':
                send_mouse(receiver, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
                break;
            }
        }

        QCOMPARE(moved.size(), emitted);
        // The frame and the grip must show the same hand, because both can be dragged.
        QCOMPARE(int(chip->cursor().shape()), cursor);
        QCOMPARE(int(chip->grip->cursor().shape()), cursor);
        QCOMPARE(chip->checkbox->isChecked(), checked);
    }

    void refresh_carries_selection_and_order_data()
    {
        // The models listed first, the order and checks the user gives them, the second listing,
        // and then the row and the checks expected after the refresh.
        QTest::addColumn<QStringList>("first");
        QTest::addColumn<QStringList>("arranged");
        QTest::addColumn<QStringList>("checked");
        QTest::addColumn<QStringList>("second");
        QTest::addColumn<QStringList>("expected_row");
        QTest::addColumn<QStringList>("expected_checked");
        // b and a keep the arranged order, and the new A1 and B2 follow by name. They come
        // unchecked, because the user had made a choice.
        QTest::newRow("previous b, a with a checked; A1 and B2 new")
            << QStringList{"a", "b"} << QStringList{"b", "a"} << QStringList{"a"}
            << QStringList{"a", "A1", "b", "B2"} << QStringList{"b", "a", "A1", "B2"} << QStringList{"a"};
        // With nothing checked there is no choice to carry over, so the refresh checks every
        // model, as at the first start.
        QTest::newRow("nothing checked checks every model again")
            << QStringList{"x", "y"} << QStringList{"y", "x"} << QStringList{} << QStringList{"x", "y", "z"}
            << QStringList{"y", "x", "z"} << QStringList{"y", "x", "z"};
        // The only checked model is gone, yet nothing else gets checked: a choice had been made
        // before the refresh, unlike in the row above.
        QTest::newRow("a model that left loses its chip")
            << QStringList{"a", "b", "c"} << QStringList{"c", "b", "a"} << QStringList{"b"}
            << QStringList{"a", "c"} << QStringList{"c", "a"} << QStringList{};
        // b was not in the last row, so it goes after the known names and comes unchecked.
        QTest::newRow("a model that comes back counts as new")
            << QStringList{"a", "c"} << QStringList{"c", "a"} << QStringList{"c"}
            << QStringList{"a", "b", "c"} << QStringList{"c", "a", "b"} << QStringList{"c"};
    }

    void refresh_carries_selection_and_order()
    {
        QFETCH(QStringList, first);
        QFETCH(QStringList, arranged);
        QFETCH(QStringList, checked);
        QFETCH(QStringList, second);
        QFETCH(QStringList, expected_row);
        QFETCH(QStringList, expected_checked);
        auto window = make_window(first);
        arrange_row(*window, arranged);
        // Confirms the starting point, so that a wrong result below points to the refresh.
        QCOMPARE(row_names(*window), arranged);
        check_only(*window, checked);

        server->set_models(second);
        // The refresh has finished when the click returns, so the row can be compared without
        // waiting.
        window->refresh_models_btn->click();

        QCOMPARE(row_names(*window), expected_row);
        QCOMPARE(window->selected_models(), expected_checked);
        QVERIFY(layout_matches_list(*window));
        QCOMPARE(window->status_label->text(),
                 QStringLiteral("Detected %1 Ollama model(s)").arg(second.size()));
        // The old chips are gone once deferred deletions have run.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Searches the container instead of the window's list, since an old chip could stay there
        // after leaving the list.
        QCOMPARE(window->models_container->findChildren<DraggableModelChip *>().size(), second.size());
    }

    void failed_refresh_data()
    {
        QTest::addColumn<bool>("unreachable");
        QTest::newRow("server cannot be reached") << true;
        QTest::newRow("server answers with an error") << false;
    }

    void failed_refresh()
    {
        QFETCH(bool, unreachable);
        auto window = make_window({"a", "b"});
        // Leaves only b checked, so that the later refresh can show that this choice is forgotten
        // after a failure.
        check_only(*window, {"b"});
        // Two ways to fail: no server at the address, or a server that answers with status 500.
        // Both must end in the same state.
        if (unreachable)
            window->client = std::make_shared<OllamaClient>(QStringLiteral("http://127.0.0.1:1"), 5);
        else
            server->set_tags_error(500, QStringLiteral("boom"));

        {
            // The refresh opens a message box, which would block here until somebody closed it.
            BoxCloser boxes;
            window->refresh_models();
            QCOMPARE(boxes.titles, QStringList{QStringLiteral("Ollama")});
            QVERIFY(!boxes.texts.at(0).isEmpty());
        }
        // The old chips go too, as a model that cannot be reached must not look selectable.
        QVERIFY(window->_model_boxes.isEmpty());
        QVERIFY(layout_matches_list(*window));
        QCOMPARE(window->status_label->text(), QStringLiteral("Ollama unavailable"));
        QCOMPARE(window->model_count_label->text(), QStringLiteral("0 models selected"));

        // The next successful refresh starts afresh: every model checked, in the client's order.
        window->client = std::make_shared<OllamaClient>(server->base_url());
        // A status of 0 takes the error back, so the server lists its models again.
        server->set_tags_error(0, QString());
        window->refresh_models();
        QCOMPARE(window->selected_models(), (QStringList{"a", "b"}));
    }

    // Without a server the window comes first and the box opens over it, saying what to do;
    // the status line keeps telling after the box has closed.
    void failed_refresh_at_start_still_opens()
    {
        // Records each box with whether the window was on screen under it, then closes it.
        QStringList titles, texts;
        // Set by the timer at the moment the box is open; afterwards it could no longer be told.
        bool window_shown_under_box = false;
        // Declared before the lambda that compares it, and still null until the constructor has
        // returned.
        std::unique_ptr<MainWindow> window_holder;
        QTimer closer;
        // The box runs an event loop of its own in which this timer keeps firing, so the timer can
        // inspect and close it. Ticks without a box do nothing.
        QObject::connect(&closer, &QTimer::timeout, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box) return;
            titles << box->windowTitle();
            texts << box->text();
            window_shown_under_box = box->parentWidget() == window_holder.get() && window_holder->isVisible();
            box->done(QMessageBox::Ok);
        });
        closer.start(5);
        window_holder = std::make_unique<MainWindow>(
            std::make_shared<OllamaClient>(QStringLiteral("http://127.0.0.1:1"), 5));
        MainWindow &window = *window_holder;
        // The constructor already knows of the failure but must not open the box yet, as there is
        // no window on screen to put it over.
        QVERIFY(titles.isEmpty());
        QVERIFY(window._model_boxes.isEmpty());
        QCOMPARE(window.next_label->text(), QStringLiteral("Next: \u2014"));
        QCOMPARE(window.status_label->text(), QStringLiteral("Ollama unavailable"));
        // The failure does not keep the settings from being written.
        QCOMPARE(read_file(settings_file()), settings_form("Dark Emperor"));

        window.show();
        // The box comes from the event loop after show(), hence the wait.
        QTRY_COMPARE(titles, QStringList{QStringLiteral("Ollama")});
        QVERIFY(window_shown_under_box);
        const QString text = texts.at(0);
        QVERIFY2(text.contains(QStringLiteral("http://127.0.0.1:1")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("Start the Ollama server")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("OLLAMA_HOST")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("press Refresh Models")), qPrintable(text));
        QCOMPARE(window.status_label->text(), QStringLiteral("Ollama unavailable"));

        // Once the server is there, Refresh Models fills the row and names the next speaker.
        window.client = std::make_shared<OllamaClient>(server->base_url());
        server->set_models({QStringLiteral("a"), QStringLiteral("b")});
        window.refresh_models_btn->click();
        QCOMPARE(window.selected_models(), (QStringList{"a", "b"}));
        QCOMPARE(window.next_label->text(), QStringLiteral("Next: a"));
        // Still the one box from the start: the successful refresh has nothing to report.
        QCOMPARE(titles.size(), 1);
    }

    void model_count_data()
    {
        QTest::addColumn<QStringList>("checked");
        QTest::addColumn<QString>("expected");
        // All three numbers matter, since only 1 takes the singular.
        QTest::newRow("none") << QStringList{} << "0 models selected";
        QTest::newRow("one") << QStringList{"b"} << "1 model selected";
        QTest::newRow("two") << QStringList{"a", "c"} << "2 models selected";
    }

    void model_count()
    {
        QFETCH(QStringList, checked);
        QFETCH(QString, expected);
        auto window = make_window({"a", "b", "c"});
        // Clicking the boxes, so the connection to the count is what updates the label.
        for (DraggableModelChip *chip : window->_model_boxes)
            if (chip->checkbox->isChecked() != checked.contains(chip->model_name())) chip->checkbox->click();
        QCOMPARE(window->model_count_label->text(), expected);
    }

    void status_labels_data()
    {
        // A session's own models take precedence over the checked chips, which count only when the
        // session names none.
        QTest::addColumn<QStringList>("session_models");
        QTest::addColumn<qint64>("next_index");
        QTest::addColumn<QStringList>("checked");
        QTest::addColumn<QStringList>("roles");
        QTest::addColumn<QString>("turn");
        QTest::addColumn<QString>("next");
        // The index may run past the end and wraps round: 5 modulo 2 is 1, the second model.
        QTest::newRow("two models, index 5 names the second")
            << QStringList{"x", "y"} << qint64(5) << QStringList{"a"} << QStringList{} << "Turn 0"
            << "Next: y";
        // A negative index wraps too: -1 stands for the last of three. The plain C++ remainder
        // would be -1 and lie outside the list.
        QTest::newRow("three models, index -1 names the third")
            << QStringList{"x", "y", "z"} << qint64(-1) << QStringList{"a"} << QStringList{} << "Turn 0"
            << "Next: z";
        // Counts only the checked chips a and c, so index 1 is c and not b.
        QTest::newRow("no session models: checked chips in row order")
            << QStringList{} << qint64(1) << QStringList{"a", "c"} << QStringList{} << "Turn 0"
            << "Next: c";
        // Without any model there is nothing to divide by; a dash takes the place of a name.
        QTest::newRow("no models anywhere")
            << QStringList{} << qint64(0) << QStringList{} << QStringList{} << "Turn 0"
            << "Next: \u2014";
        // Of the four messages the user's and the report do not count, which leaves 2.
        QTest::newRow("turns count only assistant messages")
            << QStringList{"x"} << qint64(0) << QStringList{}
            << QStringList{"user", "assistant", "report", "assistant"} << "Turn 2"
            << "Next: x";
    }

    void status_labels()
    {
        QFETCH(QStringList, session_models);
        QFETCH(qint64, next_index);
        QFETCH(QStringList, checked);
        QFETCH(QStringList, roles);
        QFETCH(QString, turn);
        QFETCH(QString, next);
        auto window = make_window({"a", "b", "c"});
        check_only(*window, checked);
        Session session;
        session.selected_models = session_models;
        session.next_model_index = next_index;
        for (const QString &role : roles)
            session.messages.append(Message(role, QStringLiteral("text")));
        // Exchanged behind the window's back, so nothing updates the labels until the call below.
        window->current_session = make_shared_session(session);

        window->_update_status();

        QCOMPARE(window->turn_label->text(), turn);
        QCOMPARE(window->next_label->text(), next);
    }

    void theme_from_settings_data()
    {
        // Tells a missing file from an empty one, as both have empty content.
        QTest::addColumn<bool>("present");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("theme");
        QTest::newRow("missing file") << false << QByteArray() << "Dark Emperor";
        QTest::newRow("Light") << true << QByteArray(R"({"theme": "Light"})") << "Light";
        QTest::newRow("Midnight") << true << QByteArray(R"({"theme": "Midnight"})") << "Midnight";
        // Names are compared exactly, so a difference in case is enough for the default.
        QTest::newRow("right name in another case")
            << true << QByteArray(R"({"theme": "light"})") << "Dark Emperor";
        QTest::newRow("unknown name") << true << QByteArray(R"({"theme": "Solarized"})") << "Dark Emperor";
        QTest::newRow("number") << true << QByteArray(R"({"theme": 2})") << "Dark Emperor";
        QTest::newRow("null") << true << QByteArray(R"({"theme": null})") << "Dark Emperor";
        QTest::newRow("no theme member") << true << QByteArray("{}") << "Dark Emperor";
        // The closing brace is missing. The readable theme before it must not be used.
        QTest::newRow("invalid JSON") << true << QByteArray(R"({"theme": "Light")") << "Dark Emperor";
        QTest::newRow("JSON array") << true << QByteArray(R"(["Light"])") << "Dark Emperor";
        // One byte that is not UTF-8 is enough to lose the theme.
        QTest::newRow("invalid UTF-8") << true << QByteArray("{\"theme\": \"Light\xff\"}") << "Dark Emperor";
        QTest::newRow("empty file") << true << QByteArray() << "Dark Emperor";
        // The mark is part of the string, so the name is not "Light", although it looks the same
        // when shown.
        QTest::newRow("byte-order mark before the name")
            << true << QByteArray("{\"theme\": \"\xEF\xBB\xBFLight\"}") << "Dark Emperor";
        QTest::newRow("escaped byte-order mark before the name")
            << true << QByteArray(R"({"theme": "\ufeffLight"})") << "Dark Emperor";
        // The theme is taken over, but the file is written anew from the known settings, so other
        // members are gone.
        QTest::newRow("extra members are dropped")
            << true << QByteArray(R"({"font": 12, "theme": "Midnight", "x": [1]})") << "Midnight";
    }

    void theme_from_settings()
    {
        QFETCH(bool, present);
        QFETCH(QByteArray, content);
        QFETCH(QString, theme);
        // Has to happen before the window is made, since the file is read during construction.
        if (present) write_file(settings_file(), content);

        auto window = make_window();

        QCOMPARE(window->theme_combo->currentText(), theme);
        QCOMPARE(qApp->styleSheet(), expected_sheet(theme));
        // Even a broken file is replaced by a proper one at the start. toLatin1() is enough here
        // because the theme names are ASCII.
        QCOMPARE(read_file(settings_file()), settings_form(theme.toLatin1()));
    }

    // "rendered" follows "theme" only while it is on; a file without it keeps its exact form.
    void rendered_setting_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("on");
        QTest::newRow("absent") << QByteArray(R"({"theme": "Light"})") << false;
        QTest::newRow("true") << QByteArray(R"({"theme": "Light", "rendered": true})") << true;
        // The order of the members does not matter for reading; writing puts the theme first
        // again.
        QTest::newRow("before the theme") << QByteArray(R"({"rendered": true, "theme": "Light"})") << true;
        QTest::newRow("false") << QByteArray(R"({"theme": "Light", "rendered": false})") << false;
        // Only the JSON value true switches it on. The text "true" and the number 1 do not.
        QTest::newRow("text") << QByteArray(R"({"theme": "Light", "rendered": "true"})") << false;
        QTest::newRow("number") << QByteArray(R"({"theme": "Light", "rendered": 1})") << false;
    }

    void rendered_setting()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, on);
        write_file(settings_file(), content);
        auto window = make_window();
        QCOMPARE(window->rendered_box->isChecked(), on);
        QCOMPARE(window->chat->rendered(), on);
        const QByteArray light = settings_form("Light");
        // Chopping 2 bytes removes the final "\n}", so the new member can follow the theme with a
        // comma.
        const QByteArray with_rendered = light.chopped(2) + ",\n  \"rendered\": true\n}";
        QCOMPARE(read_file(settings_file()), on ? with_rendered : light);

        // One click has to reach both the view and the file, in either direction; going back to
        // off removes the member instead of writing false.
        window->rendered_box->click();
        QCOMPARE(window->chat->rendered(), !on);
        QCOMPARE(read_file(settings_file()), on ? light : with_rendered);
        QCOMPARE(window->theme_combo->currentText(), QStringLiteral("Light"));
    }

    void theme_choice_data()
    {
        QTest::addColumn<QString>("choice");
        // The theme whose style sheet is expected, which differs from the choice when the name is
        // unknown.
        QTest::addColumn<QString>("sheet_of");
        QTest::addColumn<QByteArray>("written");
        QTest::newRow("Midnight") << "Midnight"
                                  << "Midnight" << QByteArray("Midnight");
        QTest::newRow("Light") << "Light"
                               << "Light" << QByteArray("Light");
        QTest::newRow("name outside ASCII: escaped, default sheet")
            << QString::fromUtf8("Th\u00e9 \"q\" \\ \U0001F600") << "Dark Emperor"
            << QByteArray(R"(Th\u00e9 \"q\" \\ \ud83d\ude00)");
    }

    void theme_choice()
    {
        QFETCH(QString, choice);
        QFETCH(QString, sheet_of);
        QFETCH(QByteArray, written);
        auto window = make_window();
        // Takes away the sheet from construction, so the one checked below must come from the
        // choice.
        qApp->setStyleSheet(QString());
        // A combo box ignores setCurrentText() for a text it does not have, so an unknown name is
        // added first.
        if (window->theme_combo->findText(choice) < 0) window->theme_combo->addItem(choice);

        window->theme_combo->setCurrentText(choice);

        QCOMPARE(qApp->styleSheet(), expected_sheet(sheet_of));
        QCOMPARE(read_file(settings_file()), settings_form(written));
    }

    // The panes' sizes are read back as written, and a size that is no size keeps the default.
    void layout_settings_data()
    {
        QTest::addColumn<QByteArray>("content");
        // A width of 0 means that none is stored and the layout chooses.
        QTest::addColumn<int>("sidebar");
        QTest::addColumn<int>("chart");
        QTest::addColumn<bool>("folded");
        QTest::newRow("defaults") << QByteArray(R"({"theme": "Light"})") << 0
                                  << ConversationPane::DEFAULT_CHART_HEIGHT << false;
        QTest::newRow("all three")
            << QByteArray(
                   R"({"theme": "Light", "sidebar_width": 333, "chart_height": 210, "chart_folded": true})")
            << 333 << 210 << true;
        // Each value is wrong in its own way: a fraction, a text, and a number where a bool
        // belongs. They fall back one by one, while the theme beside them is still read.
        QTest::newRow("fractions, text and negatives are no sizes")
            << QByteArray(
                   R"({"theme": "Light", "sidebar_width": 300.5, "chart_height": "200", "chart_folded": 1})")
            << 0 << ConversationPane::DEFAULT_CHART_HEIGHT << false;
        QTest::newRow("too small a sidebar") << QByteArray(R"({"theme": "Light", "sidebar_width": -5})") << 0
                                             << ConversationPane::DEFAULT_CHART_HEIGHT << false;
    }

    void layout_settings()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, sidebar);
        QFETCH(int, chart);
        QFETCH(bool, folded);
        write_file(settings_file(), content);
        auto window = make_window();
        // A window of known size with room for the stored sizes; a splitter would squeeze them in
        // a small one.
        window->resize(1280, 770);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QCOMPARE(window->sidebar_width, sidebar);
        // With nothing stored the real width depends on the layout, so only a stored one can be
        // compared.
        if (sidebar) QCOMPARE(window->sessions_splitter->sizes().at(0), sidebar);
        QCOMPARE(window->conversation_pane->chart_height(), chart);
        QCOMPARE(window->conversation_pane->chart_folded(), folded);
        QCOMPARE(window->agreement_chart->chart_visible(), !folded);
        // A folded chart is no higher than its title line. Its stored height of 210 is still
        // reported above, ready for unfolding.
        if (folded)
            QVERIFY(window->agreement_chart->height() <= window->agreement_chart->title_height());
        else
            QCOMPARE(window->conversation_pane->splitter->sizes().at(1), chart);
    }

    // The sizes go into the file only once the user changes them, after the theme and the rest.
    void moved_boundaries_are_remembered()
    {
        auto window = make_window();
        window->resize(1280, 770);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // Showing and laying out the window also sizes the panes, and that must not count as a
        // choice of the user.
        QCOMPARE(read_file(settings_file()), settings_form("Dark Emperor"));

        QSplitter *sessions = window->sessions_splitter;
        const int total = sessions->sizes().at(0) + sessions->sizes().at(1);
        // The total is shared out anew, so the splitter has no reason to adjust the 320.
        sessions->setSizes({320, total - 320});
        // setSizes() does not emit splitterMoved, as only a drag by the user does, so the test
        // sends the signal itself.
        emit sessions->splitterMoved(320, 1);
        QSplitter *reading = window->conversation_pane->splitter;
        const int tall = reading->sizes().at(0) + reading->sizes().at(1);
        reading->setSizes({tall - 180, 180});
        emit reading->splitterMoved(tall - 180, 1);
        const QByteArray moved = settings_form("Dark Emperor").chopped(2) +
                                 ",\n  \"sidebar_width\": 320,\n  \"chart_height\": 180\n}";
        // The file is awaited, as the new sizes need not be written within the signal.
        QTRY_COMPARE(read_file(settings_file()), moved);

        // Hide folds the chart to its title line and gives the height to the view; Show brings back
        // the height the user chose.
        const int view_before = window->chat->height();
        auto *toggle = window->agreement_chart->findChild<QToolButton *>();
        QVERIFY(toggle);
        toggle->click();
        // The height of 180 stays in the file beside the folded state, which is how Show can bring
        // it back.
        QTRY_COMPARE(read_file(settings_file()), moved.chopped(2) + ",\n  \"chart_folded\": true\n}");
        // The chart was 180 high and keeps just its title line, so the view must gain well over
        // 100.
        QTRY_VERIFY(window->chat->height() > view_before + 100);
        toggle->click();
        // Unfolded is the default and is not written: the member disappears again.
        QTRY_COMPARE(read_file(settings_file()), moved);
        QTRY_COMPARE(reading->sizes().at(1), 180);

        // The next window opens as this one was left.
        window.reset();
        auto again = make_window();
        QCOMPARE(again->sidebar_width, 320);
        QCOMPARE(again->conversation_pane->chart_height(), 180);
    }

    // The conversation takes at least half the window with the chart shown, on the smallest
    // window too, and more with it folded, and every control keeps at least the room it needs,
    // inside the window, in each theme.
    void conversation_owns_the_window_data()
    {
        QTest::addColumn<QString>("theme");
        // The whole window's size. The last of the three is the smallest that must still work.
        QTest::addColumn<QSize>("size");
        for (const char *theme : {"Dark Emperor", "Midnight", "Light"}) {
            QTest::addRow("%s, a maximized 1280x800 laptop", theme) << theme << QSize(1280, 754);
            QTest::addRow("%s, 1400x1000", theme) << theme << QSize(1400, 960);
            QTest::addRow("%s, the smallest size", theme) << theme << QSize(1024, 700);
        }
    }

    void conversation_owns_the_window()
    {
        QFETCH(QString, theme);
        QFETCH(QSize, size);
        // Three names of realistic length, so that the row of chips has to compete for room as in
        // real use.
        auto window = make_window(
            {QStringLiteral("llama3.2:3b"), QStringLiteral("qwen2.5:7b"), QStringLiteral("mistral:7b")});
        window->theme_combo->setCurrentText(theme);
        window->resize(size);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QTRY_COMPARE(window->size(), size);
        // Bounding the hint by 1024x700 must leave it unchanged, which means that it is no larger
        // in either direction.
        QCOMPARE(window->minimumSizeHint().boundedTo(QSize(1024, 700)), window->minimumSizeHint());
        // Doubling the view's height avoids the fraction an odd window height would give.
        const auto half = [&] { return window->chat->height() * 2 >= window->height(); };
        const auto figures = [&] {
            return QStringLiteral("view %1 of %2").arg(window->chat->height()).arg(window->height());
        };
        // A theme chosen just now may leave one more pass of the layout to come.
        QTRY_VERIFY2(half(), qPrintable(figures()));
        const QRect inside = window->rect();
        // Checks everything visible that can take focus, so a control added later is covered
        // without a change here.
        for (QWidget *control : window->findChildren<QWidget *>()) {
            if (!control->isVisibleTo(window.get()) || control->focusPolicy() == Qt::NoFocus) continue;
            // The line edit within a spin box is sized by its box, which is checked itself.
            if (qobject_cast<QAbstractSpinBox *>(control->parentWidget())) continue;
            if (window->models_container->isAncestorOf(control)) continue; // the row scrolls
            // The place in the window's coordinates, whatever the control is nested in.
            const QRect at(control->mapTo(window.get(), QPoint(0, 0)), control->size());
            const QString name =
                control->metaObject()->className() + QStringLiteral(" ") + control->accessibleName();
            QVERIFY2(inside.contains(at), qPrintable(name));
            // Being inside the window is not enough: a layout short of room could have pressed the
            // control below its minimum.
            QVERIFY2(control->height() >= control->minimumSizeHint().height(), qPrintable(name));
            QVERIFY2(control->width() >= control->minimumSizeHint().width(), qPrintable(name));
        }
        // Measured with the chart open, for comparison after folding.
        const int shown = window->chat->height();
        window->conversation_pane->set_chart_folded(true);
        QTRY_VERIFY(window->chat->height() > shown);
        QVERIFY2(half(), qPrintable(figures()));

        // A long report, as a lost server gives, neither widens the window nor pushes the chips
        // out: it shows cut short, and a screen reader still reads all of it.
        const QString report =
            QStringLiteral("qwen2.5:7b moved to 127.0.0.1:11603: Could not connect to Ollama at "
                           "http://127.0.0.1:11602: Failed "
                           "to connect to 127.0.0.1 port 11602 after 0 ms: Couldn't connect to server");
        window->status_label->setText(report);
        // Gives the layout time to react to the text. Nothing should change, so there is no
        // condition to wait for.
        QTest::qWait(50);
        QCOMPARE(window->size(), size);
        QVERIFY(window->minimumSizeHint().width() <= 1024);
        // The chips must keep a usable width; a label that claimed its full text would take it
        // from them.
        QVERIFY2(window->models_container->width() >= 250,
                 qPrintable(QString::number(window->models_container->width())));
        // text() gives the whole report even where it is drawn shortened.
        QCOMPARE(window->status_label->text(), report);
        // Only at the narrow size is the text sure to be too long; a wider window may show more of
        // it. U+2026 is the ellipsis.
        if (size.width() <= 1024) {
            QVERIFY(static_cast<ElidedLabel *>(window->status_label)->shown_text().endsWith(QChar(0x2026)));
        }
        // The labels beside the report must not be pushed out by it either.
        for (QLabel *label : {window->turn_label, window->next_label, window->model_count_label})
            QVERIFY(inside.contains(QRect(label->mapTo(window.get(), QPoint(0, 0)), label->size())));
    }

    // The topic starts two lines high, grows with its text and then scrolls.
    void topic_grows_with_its_text_data()
    {
        QTest::addColumn<int>("lines");
        // The height in lines: never below 2, and never above MAX_LINES.
        QTest::addColumn<int>("shown");
        QTest::newRow("empty") << 0 << 2;
        QTest::newRow("one line") << 1 << 2;
        QTest::newRow("three lines") << 3 << 3;
        QTest::newRow("just the most") << TopicEdit::MAX_LINES << TopicEdit::MAX_LINES;
        QTest::newRow("more than that scrolls") << 12 << TopicEdit::MAX_LINES;
    }

    void topic_grows_with_its_text()
    {
        QFETCH(int, lines);
        QFETCH(int, shown);
        auto window = make_window();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QStringList text;
        for (int n = 0; n < lines; ++n)
            text << QStringLiteral("line %1").arg(n);
        // Lines joined by breaks, so no break follows the last one; a trailing break would add an
        // empty line.
        window->topic_edit->setPlainText(text.join(QLatin1Char('\n')));
        // The window holds it as a more general type, and height_for_lines() belongs to TopicEdit.
        auto *topic = static_cast<TopicEdit *>(window->topic_edit);
        QTRY_COMPARE(topic->height(), topic->height_for_lines(shown));
        // Guards the measure itself: if height_for_lines() were too small, the comparison above
        // could still hold with cut-off text.
        QVERIFY(topic->height_for_lines(shown) >= shown * topic->fontMetrics().lineSpacing());
        // A scroll range appears only beyond the maximum, so up to there all of the text is in
        // view.
        QCOMPARE(topic->verticalScrollBar()->maximum() > 0, lines > TopicEdit::MAX_LINES);
    }

    void settings_write_failure_keeps_the_theme()
    {
        // Opening a folder for writing fails on every platform, so this needs no change of
        // permissions.
        QDir().mkpath(settings_file()); // a folder where the file should be
        auto window = make_window();
        window->theme_combo->setCurrentText(QStringLiteral("Light"));
        // The theme takes effect although it cannot be remembered; the status line tells the user
        // so.
        QCOMPARE(qApp->styleSheet(), expected_sheet(QStringLiteral("Light")));
        QVERIFY2(window->status_label->text().startsWith(QStringLiteral("Settings not saved: ")),
                 qPrintable(window->status_label->text()));
    }

    void settings_written_without_a_sheet_data()
    {
        QTest::addColumn<QString>("choice");
        QTest::newRow("missing sheet") << "Light";
        QTest::newRow("missing sheet of an unknown name") << "Solarized";
    }

    void settings_written_without_a_sheet()
    {
        QFETCH(QString, choice);
        auto window = make_window();
        // Replaced after construction, so the default theme's sheet is already in force and only
        // the next choice meets the missing file.
        window->sheet_file = [this](const QString &) {
            return home->path() + QStringLiteral("/missing.qss");
        };
        if (window->theme_combo->findText(choice) < 0) window->theme_combo->addItem(choice);
        window->theme_combo->setCurrentText(choice);
        // The sheet in force stays; the choice is remembered all the same.
        QCOMPARE(qApp->styleSheet(), expected_sheet(QStringLiteral("Dark Emperor")));
        QCOMPARE(read_file(settings_file()), settings_form(choice.toLatin1()));
    }

    void close_with_tray_hides()
    {
        auto window = make_window();
        // Replaces the question to the desktop, so the result does not depend on whether the
        // machine has a tray.
        window->tray_available = [] { return true; };
        window->show();
        // close() returns false because the window refuses the event and hides instead.
        QVERIFY(!window->close());
        QVERIFY(window->isHidden());
        // The application must go on running behind the tray icon.
        QVERIFY(!window->_really_quit);
    }

    void tray_activation_data()
    {
        QTest::addColumn<int>("reason");
        QTest::addColumn<bool>("shown");
        // Only this reason brings the window back. The context request must leave it hidden, since
        // it belongs to the menu.
        QTest::newRow("plain click restores") << int(QSystemTrayIcon::Trigger) << true;
        QTest::newRow("double click does not") << int(QSystemTrayIcon::DoubleClick) << false;
        QTest::newRow("middle click does not") << int(QSystemTrayIcon::MiddleClick) << false;
        QTest::newRow("context request does not") << int(QSystemTrayIcon::Context) << false;
    }

    void tray_activation()
    {
        QFETCH(int, reason);
        QFETCH(bool, shown);
        auto window = make_window();
        window->tray_available = [] { return true; };
        window->show();
        window->close();
        // Sent by hand, as a real click on the tray cannot be made in a test.
        emit window->tray->activated(QSystemTrayIcon::ActivationReason(reason));
        QCOMPARE(window->isVisible(), shown);
    }

    void show_action_restores()
    {
        auto window = make_window();
        // The first entry of the menu is "Show Tavrin"; the window has not been shown before, so
        // it works from that state too.
        window->tray->contextMenu()->actions().first()->trigger();
        QVERIFY(window->isVisible());
    }

    void exit_ends_the_loop_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Exit with the window shown") << "exit shown";
        QTest::newRow("Exit with the window hidden in the tray") << "exit hidden";
        QTest::newRow("close without a system tray") << "close";
    }

    void exit_ends_the_loop()
    {
        QFETCH(QString, how);
        auto window = make_window();
        // A tray exists in just one of the three cases. For "close" there must be none, or closing
        // would only hide the window.
        window->tray_available = [how] { return how == QLatin1String("exit hidden"); };
        window->show();
        if (how == QLatin1String("exit hidden")) window->close();
        // With its signals blocked the box changes without applying or saving the theme. As the
        // file is removed as well, whatever is in it at the end was written by quitting.
        window->theme_combo->blockSignals(true);
        window->theme_combo->setCurrentText(QStringLiteral("Light"));
        window->theme_combo->blockSignals(false);
        QFile::remove(settings_file());

        // Runs once exec() has started, because quitting has no effect on a loop that is not
        // running yet.
        QTimer::singleShot(0, window.get(), [&] {
            if (how == QLatin1String("close"))
                window->close();
            else
                window->tray->contextMenu()->actions().last()->trigger();
        });
        // Returns only if the window really ends the loop; a window that merely hides would leave
        // the test hanging here.
        QCOMPARE(QApplication::exec(), 0);

        QVERIFY(window->_really_quit);
        QVERIFY(!window->isVisible());
        QCOMPARE(read_file(settings_file()), settings_form("Light"));
    }

    // With a chip's check box focused, Alt+Left / Alt+Right move the chip one place: the row
    // ends as the drag to that place leaves it.
    void keyboard_chip_moves_data()
    {
        QTest::addColumn<QString>("chip");
        QTest::addColumn<QList<int>>("keys");
        // The drag that should give the same row, as anchor chip and offset. An empty anchor means
        // that there is no drag to compare.
        QTest::addColumn<QString>("drag_anchor");
        QTest::addColumn<int>("drag_offset");
        QTest::addColumn<QString>("expected");
        const QList<int> left{Qt::Key_Left}, right{Qt::Key_Right};
        QTest::newRow("B left: as dragged left of A's centre") << "B" << left << "A" << -1 << "BACD";
        QTest::newRow("B right: as dragged onto C's centre") << "B" << right << "C" << 0 << "ACBD";
        // The second press must move B on from its new place, so it has to keep the focus after
        // the first.
        QTest::newRow("B right twice: as dragged right of D's centre")
            << "B" << QList<int>{Qt::Key_Right, Qt::Key_Right} << "D" << 1 << "ACDB";
        QTest::newRow("B right then left: as dragged over its own place")
            << "B" << QList<int>{Qt::Key_Right, Qt::Key_Left} << "B" << 0 << "ABCD";
        // At either end there is no place left to go, and the row does not wrap round.
        QTest::newRow("first chip left stays") << "A" << left << "" << 0 << "ABCD";
        QTest::newRow("last chip right stays") << "D" << right << "" << 0 << "ABCD";
    }

    void keyboard_chip_moves()
    {
        QFETCH(QString, chip);
        QFETCH(QList<int>, keys);
        QFETCH(QString, drag_anchor);
        QFETCH(int, drag_offset);
        QFETCH(QString, expected);
        auto window = make_window({"A", "B", "C", "D"});
        for (DraggableModelChip *each : window->_model_boxes)
            each->setFixedWidth(90);
        window->show();
        // The window must be active, not just visible, for the check box to get the focus and the
        // keys.
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        window->models_layout->activate();
        // Expects the same result from both ways, so a change to one that forgets the other fails
        // here.
        if (!drag_anchor.isEmpty()) {
            // The drag first, on the same row, then back to the start.
            const int x = chip_named(*window, drag_anchor)->geometry().center().x() + drag_offset;
            window->_move_model_chip(chip_named(*window, chip), x);
            QCOMPARE(row_names(*window).join(QString()), expected);
            // Goes back to the start, so that the keys begin with the same row as the drag did.
            arrange_row(*window, {"A", "B", "C", "D"});
            window->models_layout->activate();
        }

        QCheckBox *box = chip_named(*window, chip)->checkbox;
        box->setFocus();
        for (int key : keys)
            QTest::keyClick(box, Qt::Key(key), Qt::AltModifier);
        QCOMPARE(row_names(*window).join(QString()), expected);
        QVERIFY(layout_matches_list(*window));
        // Moving a chip must not take the focus from it, or the next key would go elsewhere.
        QVERIFY(box->hasFocus());
        QCOMPARE(window->next_label->text(), QStringLiteral("Next: ") + expected.at(0));
        // Tab follows the new order.
        QWidget *next = window->topic_edit;
        for (QChar name : expected) {
            // The chain holds every widget, so those that Tab would pass over are skipped here
            // too.
            do
                next = next->nextInFocusChain();
            while (!(next->focusPolicy() & Qt::TabFocus));
            QCOMPARE(next, chip_named(*window, name)->checkbox);
        }
    }

    // Each key does what its button does, and the button's tool tip names the key.
    void shortcuts_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QKeySequence>("keys");
        // What to look for. Depending on the row this is a dialog's caption, a file ending, a
        // button's text, a status text, or the words "running" and "new", which stand for checks
        // of their own.
        QTest::addColumn<QString>("effect");
        QTest::newRow("Ctrl+Return starts")
            << "start_btn" << QKeySequence(Qt::CTRL | Qt::Key_Return) << "running";
        QTest::newRow("Ctrl+P pauses") << "pause_btn" << QKeySequence(Qt::CTRL | Qt::Key_P) << "Resume";
        // The status line shows this while the run is still winding up, which needs a reply in
        // progress.
        QTest::newRow("Escape stops") << "stop_btn" << QKeySequence(Qt::Key_Escape) << "Stopping…";
        QTest::newRow("Ctrl+N new session") << "new_btn" << QKeySequence(Qt::CTRL | Qt::Key_N) << "new";
        QTest::newRow("Ctrl+O opens")
            << "open_btn" << QKeySequence(Qt::CTRL | Qt::Key_O) << "Open Tavrin Session";
        QTest::newRow("Ctrl+S saves JSON")
            << "save_json_btn" << QKeySequence(Qt::CTRL | Qt::Key_S) << ".json";
        QTest::newRow("Ctrl+Shift+S saves HTML")
            << "save_html_btn" << QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S) << ".html";
        QTest::newRow("Ctrl+Shift+M saves Markdown")
            << "save_markdown_btn" << QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_M) << ".md";
        QTest::newRow("Ctrl+Shift+C copies")
            << "copy_btn" << QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C) << "Visible conversation copied";
        QTest::newRow("F5 refreshes the models")
            << "refresh_models_btn" << QKeySequence(Qt::Key_F5) << "Detected 3 Ollama model(s)";
        QTest::newRow("Delete in the sidebar asks")
            << "delete_btn" << QKeySequence(QKeySequence::Delete) << "Delete Session";
    }

    void shortcuts()
    {
        QFETCH(QString, button);
        QFETCH(QKeySequence, keys);
        QFETCH(QString, effect);
        Session stored;
        stored.title = QStringLiteral("Stored");
        store_session(*home, stored);
        auto window = make_window();
        // Slow replies keep the run going while the key is pressed and its effect is checked.
        server->set_default_chat_reply(
            FakeChatReply::stream({QStringLiteral("slow "), QStringLiteral("reply")}).with_delay(400));
        const QMap<QString, QPushButton *> buttons{
            {"start_btn", window->start_btn},         {"pause_btn", window->pause_btn},
            {"stop_btn", window->stop_btn},           {"new_btn", window->new_btn},
            {"open_btn", window->open_btn},           {"save_json_btn", window->save_json_btn},
            {"save_html_btn", window->save_html_btn}, {"save_markdown_btn", window->save_markdown_btn},
            {"copy_btn", window->copy_btn},           {"refresh_models_btn", window->refresh_models_btn},
            {"delete_btn", window->delete_btn}};
        QPushButton *target = buttons.value(button);
        QVERIFY(target);
        // Compared in the platform's own spelling of the keys, as the user reads it.
        QVERIFY2(target->toolTip().contains(keys.toString(QKeySequence::NativeText)),
                 qPrintable(target->toolTip()));

        QStringList asked;
        // Stands in for both file dialogs. It notes the caption and the proposed name, then
        // returns an empty path as a cancelled dialog does, so nothing is opened or saved.
        window->ask_open_path = window->ask_save_path = [&](QWidget *, const QString &caption,
                                                            const QString &name, const QString &) {
            asked << caption << name;
            return QString();
        };
        window->show();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        window->topic_edit->setPlainText(QStringLiteral("Shortcuts"));
        // Pausing and stopping need a run, and the save rows get a conversation to save. The start
        // is made by a direct call, so that the key under test is pressed only once.
        if (effect == QLatin1String("Resume") || effect.startsWith(QLatin1String("Stopping")) ||
            effect.startsWith(QLatin1String(".")))
            window->start_conversation();
        // Keys are pressed where a user types: in the topic box, or in the list for Delete.
        QWidget *focus = window->topic_edit;
        if (button == QLatin1String("delete_btn")) {
            focus = window->session_list;
            // The listing fills the sidebar on a thread of its own: select once it has.
            QVERIFY(sidebar_settled(*window));
            QCOMPARE(window->session_list->count(), 1);
            // Delete acts on the selected entry, so without a selection there would be nothing to
            // ask about.
            window->session_list->setCurrentRow(0);
        }
        focus->setFocus();
        // A third model after the window was built with two: the "3" in the status text can then
        // only come from the new refresh.
        server->set_models({"a", "b", "c"});

        // Answers No, so the question of the Delete row is recorded but the session is kept.
        BoxCloser boxes(QMessageBox::No);
        QTest::keySequence(focus, keys);
        if (effect == QLatin1String("running")) {
            QVERIFY(window->worker_running());
            QCOMPARE(window->status_label->text(), QStringLiteral("Running"));
        } else if (effect == QLatin1String("Resume")) {
            QCOMPARE(window->pause_btn->text(), effect);
        } else if (effect == QLatin1String("new")) {
            // A new session clears the topic typed above.
            QCOMPARE(window->topic_edit->toPlainText(), QString());
        } else if (effect.startsWith(QLatin1String(".")) || effect.startsWith(QLatin1String("Open"))) {
            // The ending is part of the proposed file name, and "Open Tavrin Session" is the
            // caption, so both lie in the same record.
            QVERIFY2(asked.join(QStringLiteral(" ")).contains(effect),
                     qPrintable(asked.join(QStringLiteral(" "))));
        } else if (effect == QLatin1String("Delete Session")) {
            // Awaited, because the box need not be open when the key press returns.
            QTRY_COMPARE(boxes.titles, QStringList{effect});
        } else {
            QCOMPARE(window->status_label->text(), effect);
        }
        // Ends the run that some rows started, so that no request goes on while the window is
        // destroyed.
        window->stop_conversation();
    }

    // Escape without a run changes nothing; a shortcut of a disabled button does nothing.
    void shortcuts_follow_the_buttons()
    {
        auto window = make_window();
        window->show();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        window->topic_edit->setFocus();
        QTest::keyClick(window->topic_edit, Qt::Key_Escape);
        // The status stays at its first text instead of changing to that of a stop.
        QCOMPARE(window->status_label->text(), QStringLiteral("Ready"));
        // Disabled by hand, as the topic entered below would otherwise allow a start.
        window->start_btn->setEnabled(false);
        window->topic_edit->setPlainText(QStringLiteral("Not now"));
        QTest::keyClick(window->topic_edit, Qt::Key_Return, Qt::ControlModifier);
        // No worker was created, so the key did not get past the disabled button.
        QVERIFY(!window->worker());
    }

    // What a screen reader says for every control, and Tab from top to bottom.
    void accessible_names_and_tab_order()
    {
        auto window = make_window({"alpha", "beta"});
        window->show();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        for (QWidget *widget : window->findChildren<QWidget *>()) {
            if (widget->focusPolicy() == Qt::NoFocus || !widget->isVisibleTo(window.get())) continue;
            // A spin box's or a combo box's inner parts are named by their box.
            if (qobject_cast<QAbstractSpinBox *>(widget->parentWidget())) continue;
            QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
            QVERIFY(face);
            // Prints the class of the widget on failure, the best hint when the name is what is
            // missing.
            QVERIFY2(!face->text(QAccessible::Name).trimmed().isEmpty(), widget->metaObject()->className());
        }
        for (DraggableModelChip *chip : window->_model_boxes) {
            // The check box reads as the model's name; the chip around it needs some name of its
            // own.
            QCOMPARE(QAccessible::queryAccessibleInterface(chip->checkbox)->text(QAccessible::Name),
                     chip->model_name());
            QVERIFY(!chip->accessibleName().isEmpty());
        }

        // The order of Tab from top to bottom. The Conclude button and the box for checking
        // verdicts are absent: both are disabled in a fresh session, and Tab passes over disabled
        // widgets.
        const QList<QWidget *> expected{window->theme_combo,
                                        window->topic_edit,
                                        window->_model_boxes.at(0)->checkbox,
                                        window->_model_boxes.at(1)->checkbox,
                                        window->refresh_models_btn,
                                        window->servers_btn,
                                        window->mode_combo,
                                        window->max_turns,
                                        window->unlimited_box,
                                        window->end_consensus_box,
                                        window->rounds_combo,
                                        window->judge_combo,
                                        window->start_btn,
                                        window->pause_btn,
                                        window->stop_btn,
                                        window->clear_btn,
                                        window->copy_btn,
                                        window->save_json_btn,
                                        window->save_html_btn,
                                        window->save_markdown_btn,
                                        window->copy_markdown_btn,
                                        window->session_search->field,
                                        window->session_list,
                                        window->new_btn,
                                        window->open_btn,
                                        window->delete_btn,
                                        window->rendered_box,
                                        window->chat};
        window->theme_combo->setFocus();
        // Starts with the widget that really has the focus, so a failed setFocus() shows as a
        // wrong first entry.
        QList<QWidget *> visited{QApplication::focusWidget()};
        for (qsizetype i = 1; i < expected.size(); ++i) {
            // Sent to whatever has the focus now, so one wrong step changes the rest of the list
            // as well.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget *focus = QApplication::focusWidget();
            // A spin box hands focus to its line edit.
            if (focus && qobject_cast<QAbstractSpinBox *>(focus->parentWidget()))
                focus = focus->parentWidget();
            visited << focus;
        }
        // Compares the whole walk at once, so missing and additional stops fail too.
        QCOMPARE(visited, expected);
    }

    // Every label is read as the text it shows, the status line's changing texts included; a
    // name for orientation goes in the description.
    void labels_read_as_their_text()
    {
        auto window = make_window({"alpha", "beta"});
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // Changed after construction: a name fixed at the start would go on being read in place of
        // the new text.
        window->status_label->setText(QStringLiteral("Maximum turns reached"));
        window->turn_label->setText(QStringLiteral("Turn 24"));
        int labels = 0;
        for (QLabel *label : window->findChildren<QLabel *>()) {
            if (label->text().isEmpty()) continue; // the logo
            // A chip's grip and its settings mark are glyphs, not texts: each is named for what it is.
            if (label->objectName() == QLatin1String("ModelDragHandle") ||
                label->objectName() == QLatin1String("ParticipantMark"))
                continue;
            ++labels;
            QAccessibleInterface *face = QAccessible::queryAccessibleInterface(label);
            QVERIFY(face);
            QCOMPARE(face->text(QAccessible::Name), label->text());
        }
        // Keeps the loop from passing without having checked much, should the labels no longer be
        // found.
        QVERIFY(labels >= 10);
        // The label's role is given here, as its name must stay the text it shows.
        QCOMPARE(QAccessible::queryAccessibleInterface(window->status_label)->text(QAccessible::Description),
                 QStringLiteral("Status"));
    }

    // The model row has a line of its own under the topic, as wide as the panel; the options
    // follow on the next line in their order.
    void model_row_has_its_own_line()
    {
        auto window = make_window({"alpha", "beta", "gamma"});
        window->resize(1400, 900);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // Brings widgets with different parents into the window's coordinates, so that they can be
        // compared.
        const auto rect_of = [&](QWidget *widget) {
            return QRect(widget->mapTo(window.get(), QPoint(0, 0)), widget->size());
        };
        const QRect row = rect_of(window->model_row);
        const QRect topic = rect_of(window->topic_edit);
        QVERIFY(row.top() >= topic.bottom());
        // Allows 100 pixels for what else may stand on the line; a row sharing its line with the
        // options would fall far short.
        QVERIFY2(row.width() >= topic.width() - 100,
                 qPrintable(QStringLiteral("%1 of %2").arg(row.width()).arg(topic.width())));
        // The options follow in reading order: along a line, or on a line below.
        QRect previous;
        for (QWidget *option :
             QList<QWidget *>{window->refresh_models_btn, window->mode_combo, window->max_turns,
                              window->unlimited_box, window->end_consensus_box, window->rounds_combo,
                              window->judge_combo, window->judge_check_box}) {
            const QRect r = rect_of(option);
            QVERIFY2(r.top() > row.bottom(), option->metaObject()->className());
            if (!previous.isNull())
                QVERIFY2(r.top() > previous.bottom() ||
                             (std::abs(r.center().y() - previous.center().y()) <= 3 &&
                              r.left() > previous.right()),
                         option->metaObject()->className());
            previous = r;
        }
        // The controls follow below the options and never share a line with the refresh button.
        QVERIFY(rect_of(window->start_btn).top() > rect_of(window->refresh_models_btn).bottom());
    }

    // The wheel scrolls a row that has a scroll bar sideways; a chip dragged near an edge
    // scrolls it too.
    void model_row_scrolls()
    {
        QStringList names;
        // Ten long names, so the row is sure to be wider than the smallest window.
        for (int i = 0; i < 10; ++i)
            names.append(QStringLiteral("a-rather-long-model-name-%1:latest").arg(i));
        auto window = make_window(names);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        window->resize(window->minimumSize());
        QScrollBar *bar = window->model_row->horizontalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0);
        // Starts at the left end, so that any move to the right shows as a value above 0.
        QCOMPARE(bar->value(), 0);

        const QPoint inside = window->model_row->viewport()->rect().center();
        // One notch of an ordinary wheel, turned down: the movement is vertical only, and the row
        // has to turn it into a horizontal one.
        QWheelEvent wheel(inside, window->model_row->viewport()->mapToGlobal(inside), QPoint(),
                          QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(window->model_row->viewport(), &wheel);
        QVERIFY(bar->value() > 0);
        // Back to the start, so that the scrolling below comes from the drag alone.
        bar->setValue(0);

        // Hold the first chip's grip and move to the right edge of the visible row.
        DraggableModelChip *chip = window->_model_boxes.first();
        // Taken before any scrolling, while the grip is still in view.
        const QPoint press = chip->grip->mapToGlobal(chip->grip->rect().center());
        send_mouse(chip->grip, QEvent::MouseButtonPress, press, Qt::LeftButton, Qt::LeftButton);
        const QWidget *view = window->model_row->viewport();
        // Four pixels inside the right edge: near enough to scroll, but still over the row.
        const QPoint edge = view->mapToGlobal(QPoint(view->width() - 4, view->height() / 2));
        // A single move. What follows has to go on by itself while the cursor rests at the edge.
        send_mouse(chip->grip, QEvent::MouseMove, edge, Qt::NoButton, Qt::LeftButton);
        QTRY_VERIFY(bar->value() > 0);
        // The chip travels with the scrolling row, past more than one neighbour, although no
        // further mouse event arrives.
        QTRY_VERIFY(window->_model_boxes.indexOf(chip) > 1);
        send_mouse(chip->grip, QEvent::MouseButtonRelease, edge, Qt::LeftButton, Qt::NoButton);
        const int stopped_at = bar->value();
        // Time in which scrolling that had not stopped with the release would show as a changed
        // value.
        QTest::qWait(100);
        QCOMPARE(bar->value(), stopped_at);
        // After many moves in a row the layout and the list must still agree.
        QVERIFY(layout_matches_list(*window));
    }
};

// The tests need a full QApplication because they show widgets; the moc output included below
// belongs to the class in this file.
QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
