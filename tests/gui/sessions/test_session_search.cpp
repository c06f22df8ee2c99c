/*
 * Checks the search over saved sessions: which entries it leaves in the list, what its labels say
 * and what becomes of the selection. The Sidebar fixture writes numbered sessions as files into a
 * temporary home and joins a SessionSidebar to a SessionSearch without a main window. A case
 * changes files first, then calls settle() so that listing, index and search catch up, and only
 * then compares titles. The last case tries the keys on the same two widgets inside a MainWindow.
 */
#include "core/json.h"
#include "core/store/atomic_file.h"
#include "core/store/session_manager.h"
#include "gui/sessions/session_search.h"
#include "gui/window/main_window.h"
#include "support/fake_ollama.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Session n: "Session n", newer as n grows; "even" in the even ones, "third" in every third.
Session numbered(int n)
{
    Session session;
    session.title = QStringLiteral("Session %1").arg(n);
    QString text = QStringLiteral("number%1").arg(n);
    // Zero is divisible by both, so session 0 carries both words, as 6 does; the expected lists
    // below count on it.
    if (n % 2 == 0) text += QStringLiteral(" even");
    if (n % 3 == 0) text += QStringLiteral(" third");
    session.messages.append(Message(QStringLiteral("assistant"), text, QStringLiteral("m")));
    // The time is n seconds past midnight: 75 gives 00:01:15. QTime wraps after a day, so the
    // order by age holds for n below 86400.
    session.modified = QStringLiteral("2025-01-01T%1.000000+00:00")
                           .arg(QTime(0, 0).addSecs(n).toString(QStringLiteral("HH:mm:ss")));
    return session;
}

// The order of the members matters: the home comes before the store that works in it, the list
// takes its folder from the store, and the search and the spy need the list. They are destroyed in
// reverse.
struct Sidebar
{
    TempHome home;
    SessionManager store;
    SessionSidebar list{store.directory()};
    SessionSearch search{&list};
    QSignalSpy indexed{&list, &SessionSidebar::indexed};
    QList<Session> sessions;

    explicit Sidebar(int count)
    {
        for (int n = 0; n < count; ++n) {
            sessions.append(numbered(n));
            put(sessions.last());
        }
        search.resize(300, 40);
        // Far too low for 300 rows, which gives the check that an entry is in view its meaning.
        list.resize(300, 400);
        list.show();
    }

    // The path does not depend on the message text, so putting a session with changed words
    // overwrites its file instead of adding a second one.
    QString put(const Session &session)
    {
        const QString path = store.autosave_path(session);
        write_file_atomically(path, write_pretty(session.to_dict()));
        return path;
    }

    // A listing, and the index and the search brought in line with it.
    bool settle()
    {
        indexed.clear();
        list.refresh(QString());
        // The steps end in this order: the listing, the index, then the search run again on the
        // new index. indexed.wait() takes only a signal sent after it starts, so it must follow
        // directly on the end of the listing.
        return QTest::qWaitFor([&] { return !list.refreshing(); }, 10000) && indexed.wait(10000) &&
               QTest::qWaitFor([&] { return !list.searching(); }, 10000);
    }

    // Adds to what the field already holds, so successive calls build up one query. A failed
    // QVERIFY here records the failure but returns from this helper only, not from the calling
    // case.
    void type(const QString &text)
    {
        search.field->setFocus();
        QTest::keyClicks(search.field, text);
        QVERIFY(QTest::qWaitFor([&] { return !list.searching(); }, 10000));
    }

    QStringList entries() const
    {
        QStringList titles;
        for (int row = 0; row < list.count(); ++row)
            titles.append(list.item(row)->text());
        return titles;
    }

    // Null when the title is not in the list at the moment, for instance because the search has
    // left it out.
    QListWidgetItem *entry(const QString &title) const
    {
        const auto found = list.findItems(title, Qt::MatchExactly);
        return found.isEmpty() ? nullptr : found.first();
    }
};

// Keeps the order given, so callers write the numbers as the list shows them, newest first.
QStringList titles(std::initializer_list<int> numbers)
{
    QStringList result;
    for (int n : numbers)
        result.append(QStringLiteral("Session %1").arg(n));
    return result;
}

} // namespace

class TestSessionSearch : public QObject
{
    Q_OBJECT

private slots:
    void texts_data();
    void texts();
    void narrows_as_you_type();
    void clearing_keeps_the_selection_data();
    void clearing_keeps_the_selection();
    void follows_the_folder();
    void progress_while_indexing();
    void keys_in_the_window();
};

void TestSessionSearch::texts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    // The texts are made while the table is built, so texts() has two plain strings to compare.
    // 999 and 3400 lie on either side of the first thousands separator.
    QTest::newRow("no matches") << SessionSearch::matches_text(0) << "No matches";
    QTest::newRow("one match") << SessionSearch::matches_text(1) << "1 match";
    QTest::newRow("matches") << SessionSearch::matches_text(999) << "999 matches";
    QTest::newRow("thousands") << SessionSearch::matches_text(3400) << "3,400 matches";
    QTest::newRow("indexing") << SessionSearch::indexing_text(3400, 10000)
                              << "Indexing 3,400 of 10,000 sessions…";
    QTest::newRow("indexing millions")
        << SessionSearch::indexing_text(0, 1234567) << "Indexing 0 of 1,234,567 sessions…";
}

void TestSessionSearch::texts()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(text, expected);
}

void TestSessionSearch::narrows_as_you_type()
{
    Sidebar sidebar(12);
    QVERIFY(sidebar.settle());
    QCOMPARE(sidebar.list.count(), 12);
    QVERIFY(sidebar.search.matches_label->isHidden());

    // Upper case and unfinished, yet it finds "even": case is ignored and a prefix is enough.
    sidebar.type(QStringLiteral("EV"));
    QCOMPARE(sidebar.entries(), titles({10, 8, 6, 4, 2, 0}));
    QCOMPARE(sidebar.search.matches_label->text(), QStringLiteral("6 matches"));
    QVERIFY(!sidebar.search.matches_label->isHidden());
    // Every word required, the last one as a prefix.
    sidebar.type(QStringLiteral("en th"));
    QCOMPARE(sidebar.entries(), titles({6, 0}));
    QCOMPARE(sidebar.search.matches_label->text(), QStringLiteral("2 matches"));
    sidebar.type(QStringLiteral("ird number6"));
    QCOMPARE(sidebar.entries(), titles({6}));
    QCOMPARE(sidebar.search.matches_label->text(), QStringLiteral("1 match"));
    // Quote, OR and star must not widen the search: session 6, the one match so far, has no word
    // beginning with "or", so nothing is left.
    sidebar.type(QStringLiteral("\" OR *"));
    QCOMPARE(sidebar.entries(), QStringList());
    QCOMPARE(sidebar.search.matches_label->text(), QStringLiteral("No matches"));

    // No wait follows: clearing the field brings the whole list back before the call returns.
    sidebar.search.field->clear();
    QCOMPARE(sidebar.list.count(), 12);
    QVERIFY(sidebar.search.matches_label->isHidden());
}

void TestSessionSearch::clearing_keeps_the_selection_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("matches");
    QTest::addColumn<bool>("pick_a_match");
    // Most entries taken out at once make the list anew; a few are taken out one by one.
    QTest::newRow("most out, selection left out") << "third" << 100 << false;
    QTest::newRow("most out, match selected") << "third" << 100 << true;
    // As a prefix, number1 matches 1, 10 to 19 and 100 to 199: 1 + 10 + 100 = 111. Again 150 is in
    // and 202 is out.
    QTest::newRow("few out, selection left out") << "number1" << 111 << false;
    QTest::newRow("few out, match selected") << "number1" << 111 << true;
}

void TestSessionSearch::clearing_keeps_the_selection()
{
    QFETCH(QString, typed);
    QFETCH(int, matches);
    QFETCH(bool, pick_a_match);
    Sidebar sidebar(300);
    QVERIFY(sidebar.settle());
    QCOMPARE(sidebar.list.count(), 300);
    sidebar.list.setCurrentItem(sidebar.entry(QStringLiteral("Session 202")));

    sidebar.type(typed);
    QCOMPARE(sidebar.list.count(), matches);
    // The selected session is left out: nothing is selected, so Delete has no hidden target.
    QVERIFY(!sidebar.list.currentItem());
    QVERIFY(sidebar.list.selectedItems().isEmpty());
    // Without a new pick, the session selected before the search is expected back, so the choice
    // has to be remembered while its entry is gone.
    QString kept = QStringLiteral("Session 202");
    if (pick_a_match) {
        kept = QStringLiteral("Session 150");
        sidebar.list.setCurrentItem(sidebar.entry(kept));
        // Back to the top, so that the check at the end does not pass merely because the selection
        // had already scrolled the list.
        sidebar.list.scrollToTop();
    }

    QTest::keyClick(sidebar.search.field, Qt::Key_Escape);
    QCOMPARE(sidebar.search.field->text(), QString());
    QCOMPARE(sidebar.list.count(), 300);
    QVERIFY(sidebar.list.currentItem());
    QCOMPARE(sidebar.list.currentItem()->text(), kept);
    QVERIFY(sidebar.list.currentItem()->isSelected());
    // In view.
    QVERIFY(
        sidebar.list.viewport()->rect().contains(sidebar.list.visualItemRect(sidebar.list.currentItem())));
    QCOMPARE(sidebar.entries().first(), QStringLiteral("Session 299"));
}

void TestSessionSearch::follows_the_folder()
{
    Sidebar sidebar(6);
    QVERIFY(sidebar.settle());
    sidebar.type(QStringLiteral("even"));
    QCOMPARE(sidebar.entries(), titles({4, 2, 0}));

    // A new session that matches comes in at the top; a removed one goes; a changed one follows
    // its new words.
    sidebar.put(numbered(20));
    // Sessions are appended from 0 up, so the index is also the number in the title.
    QVERIFY(QFile::remove(sidebar.store.autosave_path(sidebar.sessions.at(2))));
    Session changed = sidebar.sessions.at(4);
    changed.messages.first().content = QStringLiteral("odd now");
    sidebar.put(changed);
    QVERIFY(sidebar.settle());
    // Before, 4, 2 and 0 matched. Session 2 is deleted, 4 has lost the word and 20 has it, which
    // leaves 20 and 0, though nobody typed again.
    QCOMPARE(sidebar.entries(), titles({20, 0}));
    QCOMPARE(sidebar.search.matches_label->text(), QStringLiteral("2 matches"));
}

void TestSessionSearch::progress_while_indexing()
{
    Sidebar sidebar(60);
    QStringList shown;
    // Qt calls slots in the order they were connected, so this one runs after those the search
    // connected when it was made. An empty string stands for a hidden label.
    connect(&sidebar.list, &SessionSidebar::indexing, &sidebar.search, [&] {
        shown.append(sidebar.search.progress_label->isVisible() ? sidebar.search.progress_label->text()
                                                                : QString());
    });
    // isVisible() is false for a child of a widget that is not shown, so without this every entry
    // recorded would be empty.
    sidebar.search.show();
    QVERIFY(sidebar.settle());
    QCOMPARE(shown.first(), QStringLiteral("Indexing 0 of 60 sessions…"));
    QVERIFY(sidebar.search.progress_label->isHidden());

    // One changed session, as after a turn, shows no progress.
    shown.clear();
    Session changed = sidebar.sessions.at(3);
    changed.messages.first().content += QStringLiteral(" more");
    sidebar.put(changed);
    QVERIFY(sidebar.settle());
    // The one session still gives two indexing signals, and the label is hidden at both.
    QCOMPARE(shown, (QStringList{QString(), QString()}));
}

void TestSessionSearch::keys_in_the_window()
{
    TempHome home;
    FakeOllama server;
    MainWindow window(std::make_shared<OllamaClient>(server.base_url()));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.session_search->field->accessibleName(), QStringLiteral("Search sessions"));
    QVERIFY(window.session_search->field->toolTip().contains(QStringLiteral("Ctrl+F")));
    // Above the list.
    QVERIFY(window.session_search->mapTo(&window, QPoint(0, 0)).y() <
            window.session_list->mapTo(&window, QPoint(0, 0)).y());

    // Puts the focus elsewhere first, so that only Ctrl+F can have brought it to the search field.
    window.topic_edit->setFocus();
    QTest::keyClick(&window, Qt::Key_F, Qt::ControlModifier);
    QVERIFY(window.session_search->field->hasFocus());
    QTest::keyClicks(window.session_search->field, QStringLiteral("abc"));
    // The list has the text as soon as the keys are handled, so no wait is needed here, nor after
    // Escape empties both.
    QCOMPARE(window.session_list->search_text(), QStringLiteral("abc"));
    QTest::keyClick(window.session_search->field, Qt::Key_Escape);
    QCOMPARE(window.session_search->field->text(), QString());
    QCOMPARE(window.session_list->search_text(), QString());
}

QTEST_MAIN(TestSessionSearch)
#include "test_session_search.moc"
