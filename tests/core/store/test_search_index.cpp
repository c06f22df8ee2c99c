/*
 * Tests the full-text index over saved sessions, from cutting text into words to sharing one
 * SQLite file between several programs. The word and query tests call the free functions directly;
 * the others build a temporary home with a Folder, write session files into it, pass its listing
 * to SearchIndex::update, and compare what search returns. The listing must be taken anew after
 * files change, because update works from the list it is handed. Several tests open the index file
 * through SQLite directly, to spoil it or to hold its write lock. Results are compared in order,
 * so the tests check ranking as well as matching.
 */
#include "core/errors.h"
#include "core/json.h"
#include "core/store/atomic_file.h"
#include "core/store/search_index.h"
#include "core/store/session_manager.h"
#include "support/file_size_limit.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QtTest>
#include <csignal>
#include <sqlite3.h>
#include <sys/resource.h>

namespace {

void write_file(const QString &path, const QByteArray &bytes)
{
    write_file_atomically(path, bytes);
}

// A home with an autosave folder, sessions written with the times they are given, and the
// listing that the sidebar keeps.
struct Folder
{
    // Members are initialised in the order they are declared, and this order matters: the home
    // must exist before the store is made, the listing takes its directory from the store, and the
    // index path comes from the home.
    TempHome home;
    SessionManager store;
    SessionIndex listing{store.directory()};
    QString index_path = home.cache_dir() + QStringLiteral("/search.sqlite");

    // Writes a session of assistant messages and returns its path. The second stands in for the
    // session's age: a higher number means newer, which is what the expected search orders rest
    // on. It must lie in 0 to 59 to give a valid time.
    QString add(const QString &title, const QString &topic, const QStringList &texts, int second)
    {
        Session session;
        session.title = title;
        session.topic = topic;
        for (const QString &text : texts)
            session.messages.append(Message(QStringLiteral("assistant"), text, QStringLiteral("m")));
        // Padded to two digits, so 7 gives 00:00:07 and the times also sort correctly as text.
        session.modified =
            QStringLiteral("2025-01-01T00:00:%1.000000+00:00").arg(second, 2, 10, QLatin1Char('0'));
        return put(session);
    }

    // Also used to save a loaded session again. The tests count on it landing on the same path
    // even after its title or messages change, so that the file is replaced and not joined by a
    // second one.
    QString put(const Session &session)
    {
        const QString path = store.autosave_path(session);
        write_file(path, write_pretty(session.to_dict()));
        return path;
    }

    // Refreshes first, so the result shows the files as they are at this call. A test that wants
    // an outdated list keeps an earlier result.
    std::vector<ListedFile> listed()
    {
        listing.refresh();
        return listing.listed_files();
    }
};

// Loads each path from disk to get its title, so the files must still exist when this is called.
// The order is kept, which lets callers check ranking; an empty list gives an empty list.
QStringList titles_of(const QStringList &paths)
{
    QStringList titles;
    for (const QString &path : paths)
        titles.append(SessionManager().load_json(path).title);
    return titles;
}

// Overwrites everything after the first keep bytes and leaves those bytes alone, since ReadWrite
// does not truncate. At least 8192 bytes are written: with keep at 4096, a file of 5000 bytes
// grows to 12288, while one of 20480 keeps its size.
void damage(const QString &path, qint64 keep)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    const qint64 size = qMax<qint64>(file.size(), keep + 8192);
    file.seek(keep);
    file.write(QByteArray(size - keep, '\x5a'));
}

// Runs SQL on the index file over a connection of its own, behind the back of SearchIndex. A
// failed QCOMPARE here marks the test as failed but returns from this helper alone, so the caller
// runs on.
void set_meta(const QString &path, const char *sql)
{
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    QCOMPARE(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

} // namespace

// Qt Test runs the private slots as tests, and a slot whose name ends in _data supplies the rows
// for the slot it is named after. Tests that need files make their own Folder, so they share no
// state and may run singly.
class TestSearchIndex : public QObject
{
    Q_OBJECT

private slots:
    void words_data();
    void words();
    void query_data();
    void query();
    void search_data();
    void search();
    void update_follows_the_folder();
    void kept_between_runs();
    void unusable_index_is_made_anew_data();
    void unusable_index_is_made_anew();
    void progress_and_stop();
    void reader_follows_the_writer();
    void failed_batch_is_undone();
    void two_writers_share_one_index();
    void wait_for_another_writer_can_end();
    void opening_can_end_a_wait_for_another_writer();
};

void TestSearchIndex::words_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("punctuation cuts")
        << "Hello, World! e-mail snake_case" << QStringList{"hello", "world", "e", "mail", "snake", "case"};
    // Letters and digits stay together in one word, but the hyphen and the point cut: 3.14 becomes
    // 3 and 14.
    QTest::newRow("digits are letters") << "GPT-4o 3.14" << QStringList{"gpt", "4o", "3", "14"};
    // Both the small and the capital sharp s become two letters, so the folded word can be longer
    // than the typed one.
    QTest::newRow("sharp s folds to ss")
        << "STRASSE Straße STRAẞE" << QStringList{"strasse", "strasse", "strasse"};
    // Plain lowercasing may turn a capital sigma at the end of a word into the final form. The
    // expected words hold the medial form throughout, so a word matches wherever its sigma stands.
    QTest::newRow("every sigma folds alike") << "ΣΑΣ ΟΔΟΣ." << QStringList{"σασ", "οδοσ"};
    // The result is an i followed by a combining dot, so it stays different from the plain word
    // without the dot.
    QTest::newRow("dotted capital I keeps its dot") << "İNCORRECT" << QStringList{"i\u0307ncorrect"};
    QTest::newRow("decomposed accent composes") << "nai\u0308ve cafe\u0301" << QStringList{"naïve", "café"};
    QTest::newRow("capital before a combining mark")
        << "CAFE\u0301 A\u030AB Ǆ" << QStringList{"café", "åb", "dž"};
    // Width is levelled before words are cut: full-width letters become ASCII, the full-width
    // hyphen cuts like the ASCII one, and half-width katakana become normal kana, one word per
    // character.
    QTest::newRow("full-width letters")
        << "ＧＰＴ－４ ｶﾀｶﾅ" << QStringList{"gpt", "4", "カ", "タ", "カ", "ナ"};
    QTest::newRow("ligature and superscript") << "ﬁne x²" << QStringList{"fine", "x2"};
    QTest::newRow("apostrophe and decimal point cut")
        << "can't 3.14 café's" << QStringList{"can", "t", "3", "14", "café", "s"};
    // Thai is written without spaces between words, so cutting at spaces and punctuation would
    // leave the whole sentence as one word that no search for a part within it could find.
    QTest::newRow("Thai words by dictionary") << "ฉันชอบกินข้าว" << QStringList{"ฉัน", "ชอบ", "กิน", "ข้าว"};
    QTest::newRow("Khmer words by dictionary") << "ខ្ញុំស្រលាញ់អ្នក" << QStringList{"ខ្ញុំ", "ស្រលាញ់", "អ្នក"};
    QTest::newRow("ideographs and kana alone") << "中文かな" << QStringList{"中", "文", "か", "な"};
    // The emoji takes two UTF-16 units in a QString. It has to come out whole, as a word of its
    // own, and also part the letters on either side.
    QTest::newRow("emoji alone") << "ok🙂fine" << QStringList{"ok", "🙂", "fine"};
    QTest::newRow("nothing to search") << " \t!?…" << QStringList{};
}

void TestSearchIndex::words()
{
    QFETCH(QString, text);
    QFETCH(QStringList, expected);
    QCOMPARE(search_words(text), expected);
}

// A query has two forms. The loose one has accents removed and is there whenever a word was typed;
// the exact one keeps the accents and stays empty when none were typed. Words are put in double
// quotes, which makes them literal in SQLite's full-text syntax, and a star after the last makes
// it a prefix.
void TestSearchIndex::query_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("exact"); // set when a word typed has accents
    QTest::newRow("words required, last a prefix") << "Consensus EVID"
                                                   << R"("consensus" "evid"*)"
                                                   << "";
    // Quoted and in lower case, AND, OR and NOT lose their meaning as operators and are searched
    // for like other words.
    QTest::newRow("operators are words") << "a AND b OR NOT c"
                                         << R"("a" "and" "b" "or" "not" "c"*)"
                                         << "";
    // The quote inside te"xt cuts the word in two, so no typed quote gets into the query, where it
    // would end a quoted word early.
    QTest::newRow("quotes and stars") << R"("quoted* te"xt)"
                                      << R"("quoted" "te" "xt"*)"
                                      << "";
    QTest::newRow("column filter and groups") << "words:(x) ^y NEAR(a b, 2) -z +w"
                                              << R"("words" "x" "y" "near" "a" "b" "2" "z" "w"*)"
                                              << "";
    QTest::newRow("final sigma folds to medial") << "ΟΔΟΣ"
                                                 << R"("οδοσ"*)"
                                                 << "";
    // With no words left, both forms are empty; search answers such input with no results, as the
    // row for "?!" in search_data expects.
    QTest::newRow("only punctuation") << R"(*"()-:^)"
                                      << ""
                                      << "";
    QTest::newRow("accents typed") << "Café NAÏVE"
                                   << R"("cafe" "naive"*)"
                                   << R"("café" "naïve"*)";
    QTest::newRow("decomposed accent typed") << "cafe\u0301"
                                             << R"("cafe"*)"
                                             << R"("café"*)";
    // The typed text is cut by dictionary just as stored text is, so the prefix star goes on the
    // second word and the first must match whole.
    QTest::newRow("Thai typed without spaces") << "ชอบกิน"
                                               << R"("ชอบ" "กิน"*)"
                                               << "";
    QTest::newRow("empty") << ""
                           << ""
                           << "";
}

void TestSearchIndex::query()
{
    QFETCH(QString, typed);
    QFETCH(QString, expected);
    QFETCH(QString, exact);
    const SearchQuery query = search_query(typed);
    QCOMPARE(query.loose, expected);
    QCOMPARE(query.exact, exact);
}

// The rows refer to the nine sessions written in search(). Where several match, the one with the
// higher second comes first, unless an exact accent match puts another ahead.
void TestSearchIndex::search_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("expected"); // titles, newest first
    QTest::newRow("title") << "apple" << QStringList{"Apple pie"};
    QTest::newRow("topic") << "orchards" << QStringList{"Apple pie"};
    // Greek was given second 5 and Consensus second 2, so Greek comes first although the word is
    // also in the other's title.
    QTest::newRow("message, any case") << "CONSENSUS" << QStringList{"Greek", "Consensus"};
    QTest::newRow("every word required") << "consensus evidence" << QStringList{"Consensus"};
    QTest::newRow("last word a prefix") << "consensus evid" << QStringList{"Consensus"};
    // Here "cons" is not the last word, so it must match a whole word and finds nothing, although
    // "consensus" begins with it.
    QTest::newRow("only the last word a prefix") << "cons evidence" << QStringList{};
    QTest::newRow("word order free") << "evidence CONSENSUS" << QStringList{"Consensus"};
    QTest::newRow("sharp s finds ss") << "STRAẞE" << QStringList{"Streets ss", "Streets"};
    QTest::newRow("ss finds sharp s") << "strasse" << QStringList{"Streets ss", "Streets"};
    QTest::newRow("final sigma typed in capitals") << "ΟΔΟΣ" << QStringList{"Greek"};
    QTest::newRow("final sigma typed small") << "οδος" << QStringList{"Greek"};
    // The typed text is a prefix of ΟΔΟΣΗΜΑΝΣΗ. Its sigma has moved from the end of the word to
    // the middle, which is why both forms must be stored alike for results to hold while typing
    // goes on.
    QTest::newRow("word typed on past a final sigma") << "ΟΔΟΣΗΜ" << QStringList{"Greek"};
    // By time alone "Cafe plain" (second 7) would come before "Café decomposed" (second 6). The
    // exact form of the query matches the accented one and lifts it to the top.
    QTest::newRow("composed accent finds decomposed, exact first")
        << "café" << QStringList{"Café decomposed", "Cafe plain"};
    QTest::newRow("decomposed accent finds composed, exact first")
        << "CAFE\u0301S" << QStringList{"Café decomposed", "Cafe plain"};
    // Without accents typed there is no exact form to rank by, so the order falls back to time:
    // second 7 before second 6.
    QTest::newRow("no accents finds both, newest first")
        << "cafe" << QStringList{"Cafe plain", "Café decomposed"};
    QTest::newRow("prefix without accents") << "naiv" << QStringList{"Café decomposed"};
    QTest::newRow("accent on a word stored without")
        << "cafés" << QStringList{"Café decomposed", "Cafe plain"};
    QTest::newRow("full-width typed") << "ＧＰＴ" << QStringList{"Japanese"};
    QTest::newRow("kanji within a sentence") << "東京" << QStringList{"Japanese"};
    // In half-width text the voicing mark is a character of its own, so it has to be joined to its
    // kana before the word can match モデル.
    QTest::newRow("katakana half-width typed") << "ﾓﾃﾞﾙ" << QStringList{"Japanese"};
    QTest::newRow("Thai word within a sentence") << "กิน" << QStringList{"Thai"};
    QTest::newRow("Thai words typed without spaces") << "ชอบกิน" << QStringList{"Thai"};
    QTest::newRow("sigma within a word") << "σας" << QStringList{"Greek"};
    QTest::newRow("quote typed") << "\"consensus" << QStringList{"Greek", "Consensus"};
    // This becomes "consensus" and a prefix "and", both required. Apple pie has "and" but not
    // "consensus", and the two sessions with "consensus" have no word starting with "and".
    QTest::newRow("star and operators typed") << "consensus* AND" << QStringList{};
    QTest::newRow("NEAR typed") << "NEAR(consensus" << QStringList{};
    // If the colon acted as a column filter, this would find Apple pie. As plain words it also
    // requires "words", which no session contains.
    QTest::newRow("column filter typed") << "words:apple" << QStringList{};
    // The minus is cut away as punctuation and does not exclude the word.
    QTest::newRow("minus typed") << "-apple" << QStringList{"Apple pie"};
    QTest::newRow("unbalanced bracket typed") << "(apple" << QStringList{"Apple pie"};
    QTest::newRow("nothing searchable") << "?!" << QStringList{};
    QTest::newRow("not there") << "zebra" << QStringList{};
}

// Builds the same nine sessions for each row. The last argument of add sets the age, so adding a
// session or changing a second can alter the expected order of rows in search_data.
void TestSearchIndex::search()
{
    QFETCH(QString, typed);
    QFETCH(QStringList, expected);
    Folder folder;
    folder.add(QStringLiteral("Apple pie"), QStringLiteral("Orchards and ovens"),
               {QStringLiteral("Bake it.")}, 1);
    folder.add(QStringLiteral("Consensus"), QString(),
               {QStringLiteral("We reached consensus."), QStringLiteral("The EVIDENCE is clear.")}, 2);
    folder.add(QStringLiteral("Streets"), QString(), {QStringLiteral("Die Straße ist lang.")}, 3);
    folder.add(QStringLiteral("Streets ss"), QString(), {QStringLiteral("Die Strasse ist lang.")}, 4);
    folder.add(QStringLiteral("Greek"), QString(),
               {QStringLiteral("ΟΔΟΣ ΣΑΣ ΟΔΟΣΗΜΑΝΣΗ"), QStringLiteral("consensus")}, 5);
    folder.add(QStringLiteral("Café decomposed"), QString(),
               {QStringLiteral("Le cafe\u0301 est nai\u0308f, une ide\u0301e nai\u0308ve. CAFE\u0301S")}, 6);
    folder.add(QStringLiteral("Cafe plain"), QString(), {QStringLiteral("cafe and more cafes")}, 7);
    folder.add(QStringLiteral("Japanese"), QString(), {QStringLiteral("東京でGPTのモデルを試した。")}, 8);
    folder.add(QStringLiteral("Thai"), QString(), {QStringLiteral("ฉันชอบกินข้าว")}, 9);
    SearchIndex index(folder.index_path, folder.store.directory());
    QCOMPARE(index.update(folder.listed()), 9);
    QCOMPARE(titles_of(index.search(typed)), expected);
}

void TestSearchIndex::update_follows_the_folder()
{
    Folder folder;
    const QString kept = folder.add(QStringLiteral("Kept"), QString(), {QStringLiteral("alpha shared")}, 1);
    const QString changed =
        folder.add(QStringLiteral("Changed"), QString(), {QStringLiteral("beta shared")}, 2);
    const QString removed =
        folder.add(QStringLiteral("Removed"), QString(), {QStringLiteral("gamma alpha")}, 3);
    SearchIndex index(folder.index_path, folder.store.directory());
    QVERIFY(index.made_new());
    QCOMPARE(index.update(folder.listed()), 3);
    QCOMPARE(index.size(), 3);
    QCOMPARE(titles_of(index.search(QStringLiteral("alpha"))), (QStringList{"Removed", "Kept"}));

    // Nothing changed: nothing read.
    QCOMPARE(index.update(folder.listed()), 0);

    // A turn added to one session, another removed.
    Session session = folder.store.load_json(changed);
    session.messages.append(
        Message(QStringLiteral("assistant"), QStringLiteral("delta"), QStringLiteral("m")));
    session.modified = QStringLiteral("2025-01-01T00:00:09.000000+00:00");
    folder.put(session);
    QVERIFY(QFile::remove(removed));
    // The return value counts the session that was changed; the removed one is dropped from the
    // index without being counted.
    QCOMPARE(index.update(folder.listed()), 1);
    QCOMPARE(index.size(), 2);
    QCOMPARE(titles_of(index.search(QStringLiteral("delta"))), QStringList{"Changed"});
    QCOMPARE(titles_of(index.search(QStringLiteral("beta"))), QStringList{"Changed"});
    QCOMPARE(index.search(QStringLiteral("gamma")), QStringList{});
    QCOMPARE(titles_of(index.search(QStringLiteral("alpha"))), QStringList{"Kept"});
    // Newest first: the changed session's time moved it up.
    QCOMPARE(titles_of(index.search(QStringLiteral("shared"))), (QStringList{"Changed", "Kept"}));

    // A word replaced leaves no trace of the old one.
    session.messages.clear();
    // The modified time stays at second 9 here and just the messages differ, yet the next update
    // must still read the file: the time inside the session is not enough to tell whether it
    // changed.
    session.messages.append(
        Message(QStringLiteral("assistant"), QStringLiteral("epsilon"), QStringLiteral("m")));
    folder.put(session);
    QCOMPARE(index.update(folder.listed()), 1);
    QCOMPARE(index.search(QStringLiteral("delta")), QStringList{});
    QCOMPARE(index.search(QStringLiteral("beta")), QStringList{});
    QCOMPARE(index.search(QStringLiteral("epsilon")), QStringList{changed});

    // A file that breaks between the listing and the reading is dropped.
    Session changed_again = folder.store.load_json(kept);
    changed_again.title = QStringLiteral("Kept and changed");
    folder.put(changed_again);
    const std::vector<ListedFile> listed = folder.listed();
    // The listing above was taken while the file was still good, so update takes it for a changed
    // session and meets the broken content when it reads it.
    write_file(kept, QByteArray("not json"));
    index.update(listed);
    QCOMPARE(index.search(QStringLiteral("alpha")), QStringList{});
    // Of the three sessions, one was removed and one no longer loads, which leaves "Changed".
    QCOMPARE(index.size(), 1);
}

void TestSearchIndex::kept_between_runs()
{
    Folder folder;
    folder.add(QStringLiteral("One"), QString(), {QStringLiteral("alpha")}, 1);
    folder.add(QStringLiteral("Two"), QString(), {QStringLiteral("beta")}, 2);
    {
        // The inner block closes this index before the next one opens, so what the second one
        // knows must come from the file.
        SearchIndex index(folder.index_path, folder.store.directory());
        QCOMPARE(index.update(folder.listed()), 2);
    }
    QVERIFY(QFileInfo(folder.home.cache_dir() + QStringLiteral("/search.sqlite")).isFile());
    folder.add(QStringLiteral("Three"), QString(), {QStringLiteral("alpha")}, 3);
    SearchIndex again(folder.index_path, folder.store.directory());
    QVERIFY(!again.made_new());
    // Checked before any update, so the two sessions were kept on disk; the update that follows
    // reads the third alone.
    QCOMPARE(again.size(), 2);
    QCOMPARE(again.update(folder.listed()), 1);
    QCOMPARE(titles_of(again.search(QStringLiteral("alpha"))), (QStringList{"Three", "One"}));
}

// These strings pick the branch in the test by comparison. A row whose text matches no branch
// would leave the index intact and fail at made_new.
void TestSearchIndex::unusable_index_is_made_anew_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("not a database") << "not a database";
    QTest::newRow("damaged pages") << "damaged pages";
    QTest::newRow("empty file") << "empty file";
    QTest::newRow("other version") << "other version";
    QTest::newRow("other folder") << "other folder";
    QTest::newRow("index contents damaged") << "index contents damaged";
}

void TestSearchIndex::unusable_index_is_made_anew()
{
    QFETCH(QString, fault);
    Folder folder;
    for (int i = 0; i < 40; ++i)
        folder.add(QStringLiteral("Session %1").arg(i), QString(),
                   {QStringLiteral("common word%1 ").arg(i).repeated(50)}, i);
    {
        // Closed at the end of the block, so the file is not in use when it is spoiled below.
        SearchIndex index(folder.index_path, folder.store.directory());
        QCOMPARE(index.update(folder.listed()), 40);
    }
    if (fault == QLatin1String("not a database")) write_file(folder.index_path, QByteArray(5000, 'x'));
    // The first 4096 bytes stay, and with them the SQLite header, so the file still looks like a
    // database at its start and the damage lies further in.
    if (fault == QLatin1String("damaged pages")) damage(folder.index_path, 4096);
    // SQLite opens a file of zero length as a new, empty database without an error, so this case
    // has to be noticed by what the file lacks.
    if (fault == QLatin1String("empty file")) write_file(folder.index_path, QByteArray());
    if (fault == QLatin1String("other version"))
        set_meta(folder.index_path, "UPDATE meta SET value = '0' WHERE key = 'version'");
    if (fault == QLatin1String("other folder"))
        set_meta(folder.index_path, "UPDATE meta SET value = '/elsewhere' WHERE key = 'folder'");
    // The meta table is left as it was, so opening finds nothing wrong and the fault shows up when
    // a search reads the word index.
    if (fault == QLatin1String("index contents damaged"))
        set_meta(folder.index_path, "DELETE FROM word_index_data WHERE id > 10");

    SearchIndex index(folder.index_path, folder.store.directory());
    if (fault == QLatin1String("index contents damaged")) {
        // Found when a search reads it: the writer makes the index anew, and a reader says so.
        SearchIndex reader(folder.index_path, folder.store.directory(), SearchIndex::Mode::Read);
        // The reader must search before the writer does, since the writer's search replaces the
        // damaged index.
        QCOMPARE(reader.search(QStringLiteral("common")), QStringList{});
        QVERIFY(reader.found_damage());
        // Asking clears the answer: the first call reports the damage and the second is already
        // false.
        QVERIFY(!reader.found_damage());
        QVERIFY(!index.made_new());
        // The search that meets the damage returns nothing and leaves an empty index behind; an
        // update has to fill it again.
        QCOMPARE(index.search(QStringLiteral("common")), QStringList{});
        QVERIFY(index.made_new());
        QCOMPARE(index.size(), 0);
        QCOMPARE(index.update(folder.listed()), 40);
    } else {
        QVERIFY(index.made_new());
        QCOMPARE(index.size(), 0);
        QCOMPARE(index.update(folder.listed()), 40);
    }
    QVERIFY(index.made_new());
    QCOMPARE(index.size(), 40);
    // The first word must match whole, so word3 does not bring in word30 to word39; "comm" is last
    // and matches "common" as a prefix.
    QCOMPARE(titles_of(index.search(QStringLiteral("WORD3 comm"))), QStringList{"Session 3"});
    QCOMPARE(index.search(QStringLiteral("common")).size(), 40);
}

void TestSearchIndex::progress_and_stop()
{
    Folder folder;
    for (int i = 0; i < 300; ++i)
        folder.add(QStringLiteral("S%1").arg(i), QString(), {QStringLiteral("text")}, i % 60);
    SearchIndex index(folder.index_path, folder.store.directory());
    QList<QPair<qsizetype, qsizetype>> seen;
    // Stop after the first batch: the rest waits for the next update.
    const qsizetype first = index.update(folder.listed(), [&](qsizetype done, qsizetype total) {
        seen.append({done, total});
        // The callback is asked with 0 before any work and again after the first batch. It agrees
        // to the first and refuses the second, which gives exactly two calls.
        return done == 0;
    });
    QCOMPARE(seen.first(), (QPair<qsizetype, qsizetype>(0, 300)));
    QCOMPARE(seen.size(), 2);
    // A stopped update keeps the batch it finished. The size of a batch is left open here; the
    // test needs just that it is smaller than 300.
    QVERIFY(first > 0 && first < 300);
    QCOMPARE(seen.last().first, first);
    QCOMPARE(index.size(), first);

    seen.clear();
    QCOMPARE(index.update(folder.listed(),
                          [&](qsizetype done, qsizetype total) {
                              seen.append({done, total});
                              return true;
                          }),
             300 - first);
    // The total counts the files still to be read, not the whole folder: had the first batch taken
    // 100, this run would start at 0 of 200.
    QCOMPARE(seen.first(), (QPair<qsizetype, qsizetype>(0, 300 - first)));
    QCOMPARE(seen.last(), (QPair<qsizetype, qsizetype>(300 - first, 300 - first)));
    QCOMPARE(index.search(QStringLiteral("text")).size(), 300);
}

void TestSearchIndex::reader_follows_the_writer()
{
    Folder folder;
    folder.add(QStringLiteral("One"), QString(), {QStringLiteral("alpha")}, 1);
    // The reader is opened before any index file exists. Its searches must then give nothing
    // without an error, and start to work once a writer has made the file.
    SearchIndex reader(folder.index_path, folder.store.directory(), SearchIndex::Mode::Read);
    QCOMPARE(reader.search(QStringLiteral("alpha")), QStringList{});
    {
        // The reader stays open throughout, so the results below show that it sees later updates
        // without being opened again.
        SearchIndex writer(folder.index_path, folder.store.directory());
        QCOMPARE(reader.search(QStringLiteral("alpha")), QStringList{});
        writer.update(folder.listed());
        QCOMPARE(titles_of(reader.search(QStringLiteral("alpha"))), QStringList{"One"});
        folder.add(QStringLiteral("Two"), QString(), {QStringLiteral("alpha")}, 2);
        writer.update(folder.listed());
        QCOMPARE(titles_of(reader.search(QStringLiteral("alpha"))), (QStringList{"Two", "One"}));
    }
    // The writer of the next run replaces an outdated file; the reader goes over to the new one.
    set_meta(folder.index_path, "UPDATE meta SET value = '0' WHERE key = 'version'");
    // The first writer was closed with its block before the version was altered, so this one meets
    // the outdated file on opening and starts an empty index, which needs a full update.
    SearchIndex writer(folder.index_path, folder.store.directory());
    QVERIFY(writer.made_new());
    writer.update(folder.listed());
    QCOMPARE(titles_of(reader.search(QStringLiteral("alpha"))), (QStringList{"Two", "One"}));
}

// A batch that fails (here on a full disk) is undone: the next update reads its files again and
// runs, rather than finding a transaction still open or taking the files as indexed.
void TestSearchIndex::failed_batch_is_undone()
{
    Folder folder;
    for (int i = 0; i < 60; ++i)
        folder.add(QStringLiteral("S%1").arg(i), QString(),
                   {QStringLiteral("shared word%1 ").arg(i).repeated(200)}, i % 60);
    // The sessions, the listing and the index are made before the limit is set, so that it is the
    // update that runs into it. The texts come to 166,000 characters against a limit of 65,536
    // bytes.
    const std::vector<ListedFile> listed = folder.listed();
    SearchIndex index(folder.index_path, folder.store.directory());
    {
        const FileSizeLimit limit(64 * 1024);
        QVERIFY_THROWS_EXCEPTION(StoreError, index.update(listed));
    }
    // The same listing is used again and must count 60: had the failed run left some files marked
    // as indexed, the number would be lower.
    QCOMPARE(index.update(listed), 60);
    QCOMPARE(index.size(), 60);
    QCOMPARE(index.search(QStringLiteral("shared")).size(), 60);
    QCOMPARE(titles_of(index.search(QStringLiteral("word42"))), QStringList{"S42"});
}

// Two programs sharing one cache folder index the same files into one file: each takes over
// what the other indexed, and both keep searching.
void TestSearchIndex::two_writers_share_one_index()
{
    Folder folder;
    const QString one = folder.add(QStringLiteral("One"), QString(), {QStringLiteral("alpha")}, 1);
    folder.add(QStringLiteral("Two"), QString(), {QStringLiteral("alpha beta")}, 2);
    SearchIndex first(folder.index_path, folder.store.directory());
    SearchIndex second(folder.index_path, folder.store.directory());
    QCOMPARE(first.update(folder.listed()), 2);
    // The first writer has already indexed both files, but they are new to this object, so they
    // count in its result too.
    QCOMPARE(second.update(folder.listed()), 2);
    QCOMPARE(titles_of(second.search(QStringLiteral("alpha"))), (QStringList{"Two", "One"}));
    QCOMPARE(titles_of(first.search(QStringLiteral("alpha"))), (QStringList{"Two", "One"}));

    // One session removed and one added, seen by the second one first.
    const QString three = folder.add(QStringLiteral("Three"), QString(), {QStringLiteral("gamma")}, 3);
    QVERIFY(QFile::remove(one));
    QCOMPARE(second.update(folder.listed()), 1);
    QCOMPARE(first.update(folder.listed()), 1);
    // The second writer had already taken in this change, and the first writer's update in between
    // gives it nothing more to do.
    QCOMPARE(second.update(folder.listed()), 0);
    for (SearchIndex *index : {&first, &second}) {
        QCOMPARE(index->search(QStringLiteral("gamma")), QStringList{three});
        QCOMPARE(index->search(QStringLiteral("alpha")).size(), 1);
        QCOMPARE(index->size(), 2);
    }
    SearchIndex reader(folder.index_path, folder.store.directory(), SearchIndex::Mode::Read);
    QCOMPARE(reader.search(QStringLiteral("gamma")), QStringList{three});
}

// While another program writes, an update waits, asking its progress whether to go on; told
// to stop, it ends at once (a quit never waits out the lock) and leaves the files for later.
void TestSearchIndex::wait_for_another_writer_can_end()
{
    Folder folder;
    folder.add(QStringLiteral("One"), QString(), {QStringLiteral("alpha")}, 1);
    SearchIndex index(folder.index_path, folder.store.directory());
    sqlite3 *other = nullptr;
    QCOMPARE(sqlite3_open(folder.index_path.toUtf8().constData(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without changing anything, and holds it
    // until the COMMIT below.
    QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    int asked = 0;
    // Starts at -1, so the 0 checked below must have come from update.
    qsizetype done = -1;
    try {
        // Answers yes to the first two calls and no to the third, so asked ends at 3. Being told
        // to stop is a normal return of 0 here, not an exception.
        done = index.update(folder.listed(), [&](qsizetype, qsizetype) { return ++asked < 3; });
    } catch (const StoreError &e) {
        QFAIL(qPrintable(e.message()));
    }
    QCOMPARE(done, 0);
    QCOMPARE(asked, 3);
    QCOMPARE(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // The file still counts as unread, which shows that the stopped update did not record it.
    QCOMPARE(index.update(folder.listed()), 1);
    QCOMPARE(titles_of(index.search(QStringLiteral("alpha"))), QStringList{"One"});
}

// Opening waits for another writer the same way: told to stop, it throws at once, and a later
// opening, once the lock is gone, finds the index as it was.
void TestSearchIndex::opening_can_end_a_wait_for_another_writer()
{
    Folder folder;
    folder.add(QStringLiteral("One"), QString(), {QStringLiteral("alpha")}, 1);
    {
        SearchIndex index(folder.index_path, folder.store.directory());
        QCOMPARE(index.update(folder.listed()), 1);
    }
    sqlite3 *other = nullptr;
    QCOMPARE(sqlite3_open(folder.index_path.toUtf8().constData(), &other), SQLITE_OK);
    QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    int asked = 0;
    bool gave_up = false;
    try {
        // The fourth argument is asked during construction, since opening for writing can already
        // have to wait for the lock. With no object to return, giving up is reported by an
        // exception, unlike in update.
        SearchIndex index(folder.index_path, folder.store.directory(), SearchIndex::Mode::Write,
                          [&asked] { return ++asked < 3; });
    } catch (const StoreError &) {
        gave_up = true;
    }
    QVERIFY(gave_up);
    QCOMPARE(asked, 3);
    QCOMPARE(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    SearchIndex index(folder.index_path, folder.store.directory());
    // Giving up must not be taken for a broken index: the file is neither made anew nor emptied,
    // so the update after it finds nothing to read.
    QVERIFY(!index.made_new());
    QCOMPARE(index.update(folder.listed()), 0);
    QCOMPARE(titles_of(index.search(QStringLiteral("alpha"))), QStringList{"One"});
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file has to be included
// below because a class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSearchIndex)
#include "test_search_index.moc"
