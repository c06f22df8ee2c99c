/*
 * Checks how sessions are written to disk, read back, listed and deleted, mostly through
 * SessionManager. A TempHome comes first in each test that touches the disk, because the manager's
 * folder lies inside it. Saving stamps the session's modified time, so expected texts are built
 * from the session after the save. CappedWrites and WatchedSyncs take the place of the write and
 * fsync calls while they are in scope, which lets tests force short writes and failed flushes and
 * look at the folder in the middle of a save. Failure tests check both the error and that the
 * earlier files survive.
 */
#include "core/errors.h"
#include "core/json.h"
#include "core/store/atomic_file.h"
#include "core/store/session_manager.h"
#include "core/text.h"
#include "support/file_size_limit.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// Lets a Session be a column of the table for file_text_is_exact.
Q_DECLARE_METATYPE(Session)

namespace {

QByteArray read_bytes(const QString &path)
{
    QFile file(path);
    // The marker keeps a missing file apart from an empty one, so a comparison with empty bytes
    // cannot pass by accident.
    if (!file.open(QIODevice::ReadOnly)) return QByteArray("<unreadable>");
    return file.readAll();
}

// Makes missing parent folders first. Tests use this to create a folder where the store expects a
// file, by writing something inside it.
void write_bytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The bytes may still sit in QFile's buffer here; they reach the file when the object goes out
    // of scope and closes it.
    QCOMPARE(file.write(bytes), bytes.size());
}

// Inserts both texts without JSON escaping, so they must hold no quotes or backslashes.
QByteArray session_file(const QString &id, const QString &modified)
{
    return QStringLiteral(R"({"session":{"id":"%1","title":"T","modified":"%2"}})")
        .arg(id, modified)
        .toUtf8();
}

// Keeps the order of the listing, which the order tests depend on.
QStringList listed_names(const SessionManager &store)
{
    QStringList names;
    for (const auto &[path, session] : store.list_autosaves())
        names << QFileInfo(path).fileName();
    return names;
}

// The file names in the order in which the folder listing yields them.
QStringList folder_order(const QString &folder, const QStringList &names)
{
    QStringList ordered;
    // Unsorted leaves the order as the file system gives it. Hidden names are left out by this
    // filter.
    for (const QString &name : QDir(folder).entryList(QDir::Files, QDir::Unsorted))
        if (names.contains(name)) ordered << name;
    return ordered;
}

// Fills the {modified} place of a stored sample with the time that the save put into the session.
// Call it after the save; before it, the session still has its old time.
QByteArray expected_text(const QString &file, const Session &saved)
{
    QByteArray text = read_bytes(QStringLiteral(TAVRIN_TEST_DATA "/") + file);
    return text.replace("{modified}", saved.modified.toUtf8());
}

// A session whose texts need care when written as JSON: quotes, backslashes, the control
// characters from U+0000 to U+001F, and characters beyond U+FFFF. Its id and created time are
// fixed, so the file can be compared byte by byte.
Session full_session()
{
    return Session{
        .title = QStringLiteral("He said \"hi\" and C:\\temp\\ stays"),
        .topic =
            QString(QChar(0)) +
            QStringLiteral("\x01\x02\x03\x04\x05\x06\x07\b\t\n\x0b\f\r\x0e\x0f\x10\x11\x12\x13\x14\x15\x16"
                           "\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f DEL:\x7f café 日本 😀 /"),
        .selected_models = {QStringLiteral("llama3:8b"), QStringLiteral("mistral")},
        .participants = {}, // without settings the file keeps its form
        .conversation_mode = QStringLiteral("Debate"),
        .max_turns = 7,
        .unlimited = true,
        .end_on_consensus = false,
        .completion_reason = QStringLiteral("consensus"),
        .id = QStringLiteral("7d3c6a52-1f4e-4b8a-9c2d-5e6f7a8b9c0d"),
        .created = QStringLiteral("2024-05-01T10:00:00.123456+00:00"),
        .modified = QString(),
        .messages = {Message(QStringLiteral("user"), QStringLiteral("Is \"x\" \\ y?"), std::nullopt,
                             QStringLiteral("2024-05-01T10:00:01+00:00")),
                     Message(QStringLiteral("assistant"),
                             QStringLiteral("line one\nline two\ttabbed — 🙂"),
                             QStringLiteral("llama3:8b"), QStringLiteral("2024-05-01T10:00:02.000001+00:00")),
                     Message(QStringLiteral("report"), QString(), QStringLiteral(""),
                             QStringLiteral("2024-05-01T10:00:03.500000+00:00"))},
        .next_model_index = 1,
    };
}

// Fixes the id and the created time, so that the stored sample can match, and leaves the other
// fields at their defaults.
Session fresh_session()
{
    Session session;
    session.id = QStringLiteral("0b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e");
    session.created = QStringLiteral("2024-05-01T10:00:00+00:00");
    return session;
}

// A write(2) that takes at most `cap` bytes per call; a cap of 0 takes nothing. It also notes
// what the target's folder holds while the bytes are being written.
struct CappedWrites
{
    // The state is static because the hook is a plain function without an object. It also outlives
    // the guard, so a test can read calls and seen after the guard is gone.
    static inline size_t cap = 0;
    static inline int calls = 0;
    static inline QString folder;
    static inline QStringList seen;

    static ssize_t write(int fd, const void *data, size_t size)
    {
        // Counted before the checks below, so calls includes the current one.
        ++calls;
        if (!folder.isEmpty())
            for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden))
                if (!seen.contains(name)) seen << name;
        // Never loop forever on a faulty caller: after many fruitless calls, fail.
        if (cap == 0) {
            // Calls 1 to 100 return 0 with errno already set; from call 101 on the result is -1,
            // which a caller that ignores 0 would take as a failure.
            errno = EIO;
            return calls > 100 ? -1 : 0;
        }
        // With a cap of 7, a request for 20 bytes is met in three calls of 7, 7 and 6 bytes,
        // provided the caller asks again for the rest.
        return ::write(fd, data, std::min(size, cap));
    }

    // Resets the counters that an earlier test row left behind before the hook is put in place.
    explicit CappedWrites(size_t bytes, const QString &watched = QString())
    {
        cap = bytes;
        calls = 0;
        folder = watched;
        seen.clear();
        set_write_call(&CappedWrites::write);
    }
    // Runs also when the save throws, so the hook does not leak into the next row.
    ~CappedWrites() { set_write_call(nullptr); }
};

// An fsync(2) that notes, for each call, whether it flushes a folder and what the target holds
// at that moment; it fails the calls of one kind when asked to.
struct WatchedSyncs
{
    // The path is opened anew at each flush, so what is read shows which file holds the name at
    // that moment.
    static inline QString target;
    static inline QStringList calls;
    static inline QString failing; // "file", "folder" or empty

    static int sync(int fd)
    {
        struct stat status;
        // The mode is looked at just when fstat succeeded; otherwise status holds nothing usable
        // and the call counts as one for a file.
        const bool folder = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
        QFile file(target);
        // "(none)" stands for a target that cannot be opened, to tell it from an empty one.
        const QByteArray held = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
        calls << QStringLiteral("%1 while the target holds %2")
                     .arg(folder ? QStringLiteral("folder") : QStringLiteral("file"),
                          QString::fromUtf8(held));
        // An empty value matches neither kind, so every call then goes on to the real fsync.
        if (failing == (folder ? QLatin1String("folder") : QLatin1String("file"))) {
            errno = EIO;
            return -1;
        }
        return ::fsync(fd);
    }

    // Clears the notes of the row before, then installs the hook, so the first recorded call
    // belongs to this guard.
    WatchedSyncs(const QString &path, const QString &fail)
    {
        target = path;
        calls.clear();
        failing = fail;
        set_sync_call(&WatchedSyncs::sync);
    }
    ~WatchedSyncs() { set_sync_call(nullptr); }
};

} // namespace

// Each slot builds its own TempHome where it needs one, so no files pass from one test or row to
// another.
class TestSessionStore : public QObject
{
    Q_OBJECT

private slots:
    void safe_name_data();
    void safe_name();
    void constructor_creates_the_folders();
    void file_text_is_exact_data();
    void file_text_is_exact();
    void saves_differ_only_in_modified();
    void save_elsewhere_leaves_the_autosave();
    void replaced_file_keeps_its_mode_data();
    void replaced_file_keeps_its_mode();
    void save_through_a_link();
    void failed_write_keeps_the_old_file_data();
    void failed_write_keeps_the_old_file();
    void short_writes_data();
    void short_writes();
    void flushed_before_it_takes_the_name_data();
    void flushed_before_it_takes_the_name();
    void no_temporary_name_while_writing_data();
    void no_temporary_name_while_writing();
    void stale_temporaries_removed_at_start();
    void byte_order_mark_round_trip_data();
    void byte_order_mark_round_trip();
    void load_failures_data();
    void load_failures();
    void listing_order();
    void listing_many_files_keeps_the_order();
    void listing_skips_data();
    void listing_skips();
    void foreign_file_name();
    void file_without_id_gets_a_fresh_id_each_time();
    void missing_folder_lists_nothing();
    void delete_autosave();
    void delete_autosave_failure();
};

void TestSessionStore::safe_name_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty") << ""
                           << "Tavrin_Session";
    // Trimming leaves nothing here, so the same fallback name is used as for an empty title.
    QTest::newRow("only spaces") << "   "
                                 << "Tavrin_Session";
    // Three replaced characters in a row give a single underscore, and that is enough of a name to
    // avoid the fallback.
    QTest::newRow("only other characters") << "/?*"
                                           << "_";
    // Two slashes become one underscore, while the two spaces both stay: the collapsing applies to
    // replaced characters, not to allowed ones.
    QTest::newRow("runs collapse") << "a//b  c"
                                   << "a_b  c";
    QTest::newRow("allowed characters kept") << "Az09._ -"
                                             << "Az09._ -";
    // Letters outside ASCII are replaced one by one when allowed characters part them: é, Ü and ï
    // give three underscores.
    QTest::newRow("non-ASCII letters replaced") << "Café Ünïcode"
                                                << "Caf_ _n_code";
    QTest::newRow("beyond U+FFFF is one character") << "a🙂b"
                                                    << "a_b";
    QTest::newRow("outer spaces removed, inner kept") << "  a  b  "
                                                      << "a  b";
    // The space is no part of the replaced run: it is trimmed as an outer space, and the question
    // mark alone gives the underscore.
    QTest::newRow("space next to a replaced run stays") << " ?a"
                                                        << "_a";
    QTest::newRow("ellipsis at end") << "Why…"
                                     << "Why_";
    // Trimming takes spaces alone. A tab counts as a character to replace, so both ends turn into
    // underscores.
    QTest::newRow("tab is not a space") << "\ta\t"
                                        << "_a_";
}

void TestSessionStore::safe_name()
{
    QFETCH(QString, title);
    QFETCH(QString, expected);
    QCOMPARE(SessionManager::safe_name(title), expected);
}

// Building the manager is enough to create the sessions folder; no save is needed first.
void TestSessionStore::constructor_creates_the_folders()
{
    TempHome home;
    const SessionManager store;
    QCOMPARE(store.directory(), home.data_dir() + QStringLiteral("/sessions"));
    QVERIFY(QFileInfo(store.directory()).isDir());
    Session session;
    // The file name is the session's id, which is why a changed id leads to another file.
    QCOMPARE(store.autosave_path(session), store.directory() + QLatin1Char('/') + session.id + ".json");
}

void TestSessionStore::file_text_is_exact_data()
{
    QTest::addColumn<Session>("session");
    QTest::addColumn<QString>("expected");
    QTest::newRow("quotes, backslashes, control characters, non-ASCII")
        << full_session() << QStringLiteral("session_full.json");
    QTest::newRow("fresh session with empty lists")
        << fresh_session() << QStringLiteral("session_fresh.json");
}

void TestSessionStore::file_text_is_exact()
{
    QFETCH(Session, session);
    QFETCH(QString, expected);
    TempHome home;
    const SessionManager store;
    // Folders that do not exist yet are made.
    const QString path = home.path() + QStringLiteral("/chosen/deeper/file.json");
    // The save returns the path it was given and stamps session.modified, which expected_text
    // needs two lines below.
    QCOMPARE(store.save_json(session, path), path);
    const QByteArray written = read_bytes(path);
    QCOMPARE(written, expected_text(expected, session));

    // The text parses back to exactly the object that was converted, and reads back unchanged.
    simdjson::dom::parser parser;
    // The parsed elements belong to the parser, so it must stay alive until from_element has made
    // its own value.
    QVERIFY(Json::from_element(parse_json(parser, written)) == session.to_dict());
    Session loaded = store.load_json(path);
    QCOMPARE(write_pretty(loaded.to_dict()), written);
}

// Saves one session twice and compares the files with their times masked, so that any other
// difference shows.
void TestSessionStore::saves_differ_only_in_modified()
{
    TempHome home;
    const SessionManager store;
    Session session = full_session();
    const QString path = store.autosave(session);
    // Both texts are masked with the time of their own save, before the next save overwrites it in
    // the session.
    const QByteArray first = read_bytes(path).replace(session.modified.toUtf8(), "{modified}");
    const QString first_modified = session.modified;
    // Two milliseconds let the clock advance, so the second stamp is later than the first.
    QTest::qSleep(2);
    store.autosave(session);
    QVERIFY(compare_code_points(session.modified, first_modified) > 0);
    QCOMPARE(read_bytes(path).replace(session.modified.toUtf8(), "{modified}"), first);
}

// Saving to a chosen path stamps the session in memory, but the autosave on disk keeps its old
// bytes and thus its older time.
void TestSessionStore::save_elsewhere_leaves_the_autosave()
{
    TempHome home;
    const SessionManager store;
    Session session = fresh_session();
    const QString autosave = store.autosave(session);
    const QByteArray before = read_bytes(autosave);
    const QString old_modified = session.modified;
    QTest::qSleep(2);
    store.save_json(session, home.path() + QStringLiteral("/elsewhere.json"));
    QVERIFY(compare_code_points(session.modified, old_modified) > 0);
    QCOMPARE(read_bytes(autosave), before);
    QCOMPARE(store.load_json(home.path() + QStringLiteral("/elsewhere.json")).modified, session.modified);
}

void TestSessionStore::replaced_file_keeps_its_mode_data()
{
    QTest::addColumn<int>("old_mode");
    QTest::addColumn<int>("expected");
    // -1 means that no file is there beforehand. The mask of 027 then turns 0666 into 0640.
    QTest::newRow("new file follows the umask") << -1 << 0640;
    QTest::newRow("replaced private file stays private") << 0600 << 0600;
    // The mask would cut 0664 down to 0640, so this row shows that the old mode is kept regardless
    // of the umask.
    QTest::newRow("replaced shared file stays shared") << 0664 << 0664;
}

void TestSessionStore::replaced_file_keeps_its_mode()
{
    QFETCH(int, old_mode);
    QFETCH(int, expected);
    TempHome home;
    const SessionManager store;
    const QString path = home.path() + QStringLiteral("/mode.json");
    if (old_mode >= 0) {
        write_bytes(path, "old");
        QCOMPARE(chmod(QFile::encodeName(path).constData(), mode_t(old_mode)), 0);
    }
    // The umask belongs to the whole process, so the old one is put back after the save.
    const mode_t old_umask = umask(027);
    Session session;
    store.save_json(session, path);
    umask(old_umask);
    struct stat status;
    QCOMPARE(stat(QFile::encodeName(path).constData(), &status), 0);
    // Drops the bits for the file type and keeps the permission bits along with set-user-ID,
    // set-group-ID and sticky.
    QCOMPARE(int(status.st_mode & 07777), expected);
}

// A save through a symbolic link must replace the file that the link leads to. Putting the new
// file at the link's own name would turn the link into a regular file and leave the old text in
// place.
void TestSessionStore::save_through_a_link()
{
    TempHome home;
    const SessionManager store;
    const QString real = home.path() + QStringLiteral("/real/session.json");
    const QString link = home.path() + QStringLiteral("/link.json");
    write_bytes(real, "old");
    QVERIFY(QFile::link(real, link));
    Session session = fresh_session();
    store.save_json(session, link);
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(read_bytes(real), expected_text(QStringLiteral("session_fresh.json"), session));
}

void TestSessionStore::failed_write_keeps_the_old_file_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("limited");
    // Whether the session already has its new modified time when the save fails. With a file in
    // place of the parent folder it fails before the stamp; in the other two rows it fails after
    // it.
    QTest::addColumn<bool>("touched");
    QTest::newRow("parent is a regular file") << "blocker/file.json"
                                              << "Not a directory" << false << false;
    QTest::newRow("target is an existing folder") << "folder.json"
                                                  << "directory" << false << true;
    QTest::newRow("file size limit reached midway") << "old.json"
                                                    << "too large" << true << true;
}

// The failures are real for root too: a file in the way, a folder at the target, a size limit.
void TestSessionStore::failed_write_keeps_the_old_file()
{
    QFETCH(QString, target);
    QFETCH(QString, reason);
    QFETCH(bool, limited);
    QFETCH(bool, touched);
    TempHome home;
    const SessionManager store;
    const QString dir = home.path() + QStringLiteral("/out");
    write_bytes(dir + QStringLiteral("/blocker"), "old blocker");
    write_bytes(dir + QStringLiteral("/folder.json/inside"), "old inside");
    write_bytes(dir + QStringLiteral("/old.json"), "old file");
    // Taken before the save and compared at the end, hidden names included, to show that nothing
    // was added or removed.
    const QStringList before = QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);

    Session session = full_session();
    // The 5000 characters push the text past the limit of 4096 bytes, so the write fails after a
    // part has been taken.
    session.messages.append(Message(QStringLiteral("assistant"), QString(5000, QLatin1Char('x'))));
    // A known old time, so that any stamp made by the failed save can be told by comparison.
    session.modified = QStringLiteral("2000-01-01T00:00:00+00:00");
    const QString path = dir + QLatin1Char('/') + target;
    try {
        // Lives inside the try block, so the limit is lifted before the checks that follow.
        // RLIM_INFINITY stands for no limit in the other rows.
        const FileSizeLimit limit(limited ? 4096 : RLIM_INFINITY);
        store.save_json(session, path);
        QFAIL("the save did not fail");
    } catch (const StoreError &e) {
        QVERIFY2(e.message().startsWith(QStringLiteral("Could not ")), qPrintable(e.message()));
        QVERIFY2(e.message().contains(reason, Qt::CaseInsensitive), qPrintable(e.message()));
    }
    // Compares "was stamped" with the expectation: true in the rows that get as far as producing
    // the text.
    QCOMPARE(session.modified != QStringLiteral("2000-01-01T00:00:00+00:00"), touched);
    QCOMPARE(read_bytes(dir + QStringLiteral("/blocker")), QByteArray("old blocker"));
    QCOMPARE(read_bytes(dir + QStringLiteral("/folder.json/inside")), QByteArray("old inside"));
    QCOMPARE(read_bytes(dir + QStringLiteral("/old.json")), QByteArray("old file"));
    // No temporary file is left behind.
    QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before);
}

void TestSessionStore::flushed_before_it_takes_the_name_data()
{
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QByteArray>("after");
    // The order is what counts: the target still holds "old" when the bytes are flushed and "new"
    // when the folder is, so the file takes its name in between.
    QTest::newRow("the bytes, then the folder")
        << "" << QStringList{"file while the target holds old", "folder while the target holds new"}
        << QByteArray("new");
    // The folder is not flushed at all here, since the save stops before the new file gets its
    // name.
    QTest::newRow("a failing flush of the bytes keeps the old file")
        << "file" << QStringList{"file while the target holds old"} << QByteArray("old");
    // The new file already has its name by then, so the save reports an error although the target
    // holds the new text.
    QTest::newRow("a failing flush of the folder is reported")
        << "folder" << QStringList{"file while the target holds old", "folder while the target holds new"}
        << QByteArray("new");
}

// The bytes reach the disk before the file takes the target's name, so a power cut never
// leaves a named file whose bytes were lost; a flush that fails fails the save.
void TestSessionStore::flushed_before_it_takes_the_name()
{
    QFETCH(QString, failing);
    QFETCH(QStringList, calls);
    QFETCH(QByteArray, after);
    TempHome home;
    const QString path = home.path() + QStringLiteral("/out/target.json");
    write_bytes(path, "old");
    // Installed after the old file was written, so that the notes hold just the flushes of the
    // save under test.
    const WatchedSyncs syncs(path, failing);
    try {
        write_file_atomically(path, "new");
        // Getting here means that no error was thrown, which is right just for the row without a
        // failing flush.
        QVERIFY(failing.isEmpty());
    } catch (const StoreError &e) {
        QVERIFY(!failing.isEmpty());
        QCOMPARE(
            e.message(),
            QStringLiteral("Could not write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(EIO))));
    }
    // The notes are static, so they hold the calls of this row until another guard clears them.
    QCOMPARE(WatchedSyncs::calls, calls);
    QCOMPARE(read_bytes(path), after);
    QCOMPARE(QDir(home.path() + QStringLiteral("/out")).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("target.json")});
}

void TestSessionStore::short_writes_data()
{
    QTest::addColumn<int>("cap");
    QTest::addColumn<bool>("fails");
    QTest::newRow("one byte per call") << 1 << false;
    QTest::newRow("seven bytes per call") << 7 << false;
    QTest::newRow("a page per call") << 4096 << false;
    QTest::newRow("a call that takes nothing fails the save") << 0 << true;
}

// write(2) may take fewer bytes than asked: the rest is written by the next call, and a call
// that takes nothing ends the save with an error instead of a loop.
void TestSessionStore::short_writes()
{
    QFETCH(int, cap);
    QFETCH(bool, fails);
    TempHome home;
    const SessionManager store;
    const QString path = home.path() + QStringLiteral("/short.json");
    write_bytes(path, "old file");
    Session session = full_session();
    try {
        // The cast avoids a narrowing conversion inside the braces. The guard ends with the try
        // block, before the file is read back.
        const CappedWrites capped{size_t(cap)};
        store.save_json(session, path);
        QVERIFY2(!fails, "the save did not fail");
    } catch (const StoreError &e) {
        QVERIFY2(fails, qPrintable(e.message()));
        QVERIFY2(e.message().startsWith(QStringLiteral("Could not write ") + path), qPrintable(e.message()));
        // A single call shows that the save gave up at the first 0. The hook itself would have
        // allowed a hundred of them.
        QCOMPARE(CappedWrites::calls, 1);
    }
    // After a failure the old text must be whole; after success the pieces must join up to the
    // full sample.
    QCOMPARE(read_bytes(path), fails ? QByteArray("old file") : expected_text("session_full.json", session));
    QCOMPARE(QDir(home.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"short.json"});
}

void TestSessionStore::no_temporary_name_while_writing_data()
{
    QTest::addColumn<bool>("existing");
    QTest::newRow("new file") << false;
    QTest::newRow("replaced file") << true;
}

// A crash while the bytes are written leaves nothing under a name in the folder.
void TestSessionStore::no_temporary_name_while_writing()
{
    QFETCH(bool, existing);
    TempHome home;
    const SessionManager store;
    Session session = fresh_session();
    const QString path = store.autosave_path(session);
    if (existing) write_bytes(path, "old file");
    {
        // 64 bytes per call makes a longer text take several calls, so the folder is looked at
        // repeatedly during the write.
        const CappedWrites capped(64, store.directory());
        store.autosave(session);
    }
    const QString name = QFileInfo(path).fileName();
    // For a new file no name at all may show up during the write. For a replaced one, the old
    // file's name is the one name that may.
    QCOMPARE(CappedWrites::seen, existing ? QStringList{name} : QStringList{});
    QCOMPARE(QDir(store.directory()).entryList(QDir::Files | QDir::Hidden), QStringList{name});
}

// Temporaries of the store's own naming that a crash left are removed when the store starts;
// every other entry stays.
void TestSessionStore::stale_temporaries_removed_at_start()
{
    TempHome home;
    // This first manager just creates the folder, so that the files can be planted before the
    // second one starts.
    const QString dir = SessionManager().directory();
    // The names that count as stale end in .json, a dot, a run of lowercase letters or digits, and
    // .tmp.
    const QStringList stale = {"a.json.k3x9.tmp", "0b1e2c3d-4f5a.json.1.tmp", "\u00e9.json.zz.tmp"};
    // Near misses that must stay: no middle part or an empty one, a capital letter, a hyphen,
    // another ending before it, or characters after .tmp.
    const QStringList kept = {"a.json",        "a.json.tmp",       "a.json..tmp",
                              "a.json.K3.tmp", "a.json.k-3.tmp",   "a.html.k3x9.tmp",
                              "notes.tmp",     "a.json.k3x9.tmp~", "b.json.k3x9.tmpx"};
    for (const QString &name : stale + kept)
        write_bytes(dir + QLatin1Char('/') + name, "x");
    // A folder and a link with matching names stay as well: the name alone is not enough for
    // removal.
    QVERIFY(QDir(dir).mkdir(QStringLiteral("folder.json.ab.tmp")));
    QVERIFY(QFile::link(dir + QStringLiteral("/a.json"), dir + QStringLiteral("/link.json.ab.tmp")));

    // The cleanup under test runs in this constructor.
    const SessionManager store;
    QStringList expected = kept + QStringList{"folder.json.ab.tmp", "link.json.ab.tmp"};
    // Both lists are sorted by the same rule, since entryList may order names differently from
    // QStringList::sort.
    expected.sort();
    QStringList left =
        QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    left.sort();
    QCOMPARE(left, expected);
}

void TestSessionStore::byte_order_mark_round_trip_data()
{
    QTest::addColumn<QString>("member");
    QTest::newRow("id") << "id";
    QTest::newRow("title") << "title";
    QTest::newRow("modified") << "modified";
    QTest::newRow("topic") << "topic";
    QTest::newRow("model name") << "model";
    QTest::newRow("message content") << "content";
}

// A text that begins with U+FEFF reads back unchanged; an id that does is saved to the same
// file again, not to a second one.
void TestSessionStore::byte_order_mark_round_trip()
{
    QFETCH(QString, member);
    TempHome home;
    const SessionManager store;
    // Many readers drop U+FEFF at the start of a text as a byte order mark. Here it is part of the
    // data, and losing it would change the value.
    const QString mark = QStringLiteral("\uFEFF");
    Session session = full_session();
    if (member == QLatin1String("id")) session.id = mark + session.id;
    if (member == QLatin1String("title")) session.title = mark;
    if (member == QLatin1String("topic")) session.topic = mark + "t";
    if (member == QLatin1String("model")) session.selected_models = {mark, mark + "m"};
    if (member == QLatin1String("content")) session.messages[0].content = mark;
    const QString path = store.autosave(session);
    // A save would overwrite the modified time with the current one, so this text is written to
    // the file directly.
    if (member == QLatin1String("modified")) {
        session.modified = mark;
        write_file_atomically(path, write_pretty(session.to_dict()));
    }
    const QByteArray written = read_bytes(path);

    Session loaded = store.load_json(path);
    QCOMPARE(write_pretty(loaded.to_dict()), written);
    // If the mark were lost from the id on loading, this path would differ, and the autosave below
    // would create a second file.
    QCOMPARE(store.autosave_path(loaded), path);
    store.autosave(loaded);
    QCOMPARE(QDir(store.directory()).entryList(QDir::Files), QStringList{QFileInfo(path).fileName()});
}

void TestSessionStore::load_failures_data()
{
    QTest::addColumn<QString>("name");
    // A null array means that no file is written, and an empty but not null one makes an empty
    // file. QByteArray() and QByteArray("") differ in just this.
    QTest::addColumn<QByteArray>("content");
    // True when the file could be read but its content is at fault, which is reported as a
    // FormatError. False for trouble with the file itself.
    QTest::addColumn<bool>("format_fault");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing file") << "missing.json" << QByteArray() << false << "No such file";
    QTest::newRow("a folder") << "folder.json" << QByteArray() << false << "directory";
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
    // open would hang the test.
    QTest::newRow("a FIFO does not block") << "pipe.json" << QByteArray() << false << "not a regular file";
    QTest::newRow("empty file") << "empty.json" << QByteArray("") << true << "not valid JSON";
    QTest::newRow("not JSON") << "text.json" << QByteArray("hello") << true << "not valid JSON";
    // Each value is valid by itself; the second one after the end of the first makes the file
    // invalid.
    QTest::newRow("two values") << "two.json" << QByteArray("{} {}") << true << "not valid JSON";
    // 0xe9 is é in Latin-1, but in UTF-8 it starts a sequence of three bytes, and the quote after
    // it breaks that.
    QTest::newRow("not UTF-8") << "latin1.json" << QByteArray("{\"title\":\"caf\xe9\"}") << true
                               << "not valid UTF-8";
    QTest::newRow("JSON array") << "array.json" << QByteArray("[]") << true << "does not hold a JSON object";
    QTest::newRow("member of the wrong type")
        << "typed.json" << QByteArray(R"({"session":{"max_turns":"5"}})") << true
        << "session member \"max_turns\" is not an integer";
}

void TestSessionStore::load_failures()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(bool, format_fault);
    QFETCH(QString, reason);
    TempHome home;
    const SessionManager store;
    const QString path = home.path() + QLatin1Char('/') + name;
    if (name == QLatin1String("folder.json"))
        QVERIFY(QDir().mkpath(path));
    else if (name == QLatin1String("pipe.json"))
        QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (!content.isNull())
        write_bytes(path, content);
    // The catch takes the base class Error, so that one block can tell both kinds of failure
    // apart.
    try {
        store.load_json(path);
        QFAIL("the load did not fail");
    } catch (const Error &e) {
        QCOMPARE(dynamic_cast<const FormatError *>(&e) != nullptr, format_fault);
        QVERIFY2(e.message().contains(path), qPrintable(e.message()));
        QVERIFY2(e.message().contains(reason, Qt::CaseInsensitive), qPrintable(e.message()));
    }
    // A failed load must leave the file as it was, so that the user's data is still there.
    if (!content.isNull()) QCOMPARE(read_bytes(path), content);
}

// The listing goes from newest to oldest by comparing the time texts, and files with equal times
// keep the order in which the folder yields them.
void TestSessionStore::listing_order()
{
    TempHome home;
    const SessionManager store;
    const QString dir = store.directory();
    const QString tie = QStringLiteral("2024-01-01T00:00:00+00:00");
    const QStringList tied = {"t1.json", "t2.json", "t3.json", "t4.json", "t5.json"};
    for (const QString &name : tied)
        write_bytes(dir + QLatin1Char('/') + name, session_file(name, tie));
    // The texts first differ after the seconds, where "." (0x2E) stands against "+" (0x2B), so the
    // time with the fraction sorts as later.
    write_bytes(dir + QStringLiteral("/later.json"), session_file("l", "2024-01-01T00:00:00.000001+00:00"));
    // By UTF-16 unit U+FF01 would come after the surrogate pair of U+1F600; by code point before.
    write_bytes(dir + QStringLiteral("/bmp.json"), session_file("b", "2024-\uFF01"));
    // U+1F600 is stored as a surrogate pair starting with 0xD83D, which is less than 0xFF01 as a
    // unit, though the character is the greater one. It must come first in the listing.
    write_bytes(dir + QStringLiteral("/astral.json"), session_file("a", "2024-\U0001F600"));
    write_bytes(dir + QStringLiteral("/older.json"), session_file("o", "2023-12-31T23:59:59.999999+00:00"));

    // The tied files cannot be given a fixed order here, as it depends on the file system, so
    // their order is read from the folder.
    const QStringList expected = QStringList{"astral.json", "bmp.json", "later.json"} +
                                 folder_order(dir, tied) + QStringList{"older.json"};
    QCOMPARE(listed_names(store), expected);
}

// Enough files that the listing reads them on several threads; ties and bad files included.
void TestSessionStore::listing_many_files_keeps_the_order()
{
    TempHome home;
    const SessionManager store;
    const QString dir = store.directory();
    QHash<QString, int> rank;
    for (int i = 0; i < 150; ++i) {
        const QString name = QStringLiteral("s%1.json").arg(i);
        // Hits 0, 11, 22 and so on up to 143: 14 files that are not JSON, which leaves 136 to be
        // listed.
        if (i % 11 == 0) {
            write_bytes(dir + QLatin1Char('/') + name, "not json");
            continue;
        }
        // Ranks run from 0 to 4, so many files share a time. For example, i = 3 gives 21 % 5 = 1
        // and the time "2024-01".
        rank[name] = (i * 7) % 5;
        write_bytes(dir + QLatin1Char('/') + name,
                    session_file(name, QStringLiteral("2024-0%1").arg(rank[name])));
    }
    QStringList expected = folder_order(dir, rank.keys());
    // The sort has to be stable: files of equal rank must stay in folder order, as the listing
    // promises.
    std::stable_sort(expected.begin(), expected.end(),
                     [&](const QString &a, const QString &b) { return rank[a] > rank[b]; });
    QCOMPARE(listed_names(store), expected);
}

void TestSessionStore::listing_skips_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("listed");
    // Valid content in the rows with a wrong name or kind shows that the name or kind alone keeps
    // the file out.
    const QByteArray valid = session_file("x", "2024");
    QTest::newRow("empty file") << "empty.json"
                                << "file" << QByteArray("") << false;
    QTest::newRow("not JSON") << "text.json"
                              << "file" << QByteArray("{oops") << false;
    QTest::newRow("JSON array") << "array.json"
                                << "file" << QByteArray("[1]") << false;
    QTest::newRow("not UTF-8") << "latin1.json"
                               << "file" << QByteArray("{\"title\":\"\xff\"}") << false;
    QTest::newRow("member of the wrong type") << "typed.json"
                                              << "file" << QByteArray(R"({"max_turns":[1]})") << false;
    QTest::newRow("folder named .json") << "folder.json"
                                        << "folder" << valid << false;
    QTest::newRow("FIFO named .json does not block") << "pipe.json"
                                                     << "fifo" << QByteArray() << false;
    // A link whose target does not exist: the name appears in the folder, but there is nothing to
    // read.
    QTest::newRow("dangling link") << "gone.json"
                                   << "link" << QByteArray() << false;
    QTest::newRow("other ending") << "valid.txt"
                                  << "file" << valid << false;
    QTest::newRow("ending in another case") << "valid.JSON"
                                            << "file" << valid << false;
    QTest::newRow("ending after .json") << "valid.json.bak"
                                        << "file" << valid << false;
    // A leading dot does not matter, and with ".json" below nothing at all needs to stand before
    // the ending.
    QTest::newRow("hidden file") << ".hidden.json"
                                 << "file" << valid << true;
    QTest::newRow("name only .json") << ".json"
                                     << "file" << valid << true;
}

void TestSessionStore::listing_skips()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    QFETCH(bool, listed);
    TempHome home;
    const SessionManager store;
    const QString dir = store.directory();
    // A sound file beside the odd one shows that a bad entry is skipped without ending the
    // listing.
    write_bytes(dir + QStringLiteral("/good.json"), session_file("g", "2000"));
    const QString path = dir + QLatin1Char('/') + name;
    if (kind == QLatin1String("file")) {
        write_bytes(path, content);
    } else if (kind == QLatin1String("folder")) {
        // Creates the folder at the tested path; the file inside must not be listed either.
        write_bytes(path + QStringLiteral("/inner.json"), content);
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else {
        QVERIFY(QFile::link(dir + QStringLiteral("/nothing-here.json"), path));
    }
    // The tested file has the time "2024" and good.json has "2000", so it comes first when it is
    // listed.
    const QStringList expected = listed ? QStringList{name, "good.json"} : QStringList{"good.json"};
    QCOMPARE(listed_names(store), expected);
}

// A file whose name does not match its id is listed under its real path. Autosaving that session
// writes to the name made from the id and leaves the first file alone, so two files then hold it.
void TestSessionStore::foreign_file_name()
{
    TempHome home;
    const SessionManager store;
    const QString foreign = store.directory() + QStringLiteral("/My backup.json");
    write_bytes(foreign, session_file("abc", "2024"));
    const auto listed = store.list_autosaves();
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed[0].first, foreign);
    Session session = listed[0].second;
    QCOMPARE(store.autosave(session), store.directory() + QStringLiteral("/abc.json"));
    QVERIFY(QFileInfo::exists(foreign));
    // The new file was stamped at the save and so sorts before the one with "2024".
    QCOMPARE(listed_names(store), (QStringList{"abc.json", "My backup.json"}));
}

// The made-up id is not written back to the file, so two listings give two different ids.
void TestSessionStore::file_without_id_gets_a_fresh_id_each_time()
{
    TempHome home;
    const SessionManager store;
    write_bytes(store.directory() + QStringLiteral("/no-id.json"), R"({"title":"no id"})");
    const QString first = store.list_autosaves().value(0).second.id;
    const QString second = store.list_autosaves().value(0).second.id;
    // A UUID in text form has 32 hexadecimal digits and 4 hyphens.
    QCOMPARE(first.size(), 36);
    QCOMPARE(second.size(), 36);
    QVERIFY(first != second);
}

void TestSessionStore::missing_folder_lists_nothing()
{
    TempHome home;
    const SessionManager store;
    write_bytes(store.directory() + QStringLiteral("/a.json"), session_file("a", "1"));
    // Removed after the manager was built, since its constructor would create the folder again.
    QVERIFY(QDir(store.directory()).removeRecursively());
    QVERIFY(store.list_autosaves().isEmpty());
}

void TestSessionStore::delete_autosave()
{
    TempHome home;
    const SessionManager store;
    Session kept = fresh_session();
    // A default session gets an id of its own, so the two autosaves go to different files.
    Session removed;
    store.autosave(kept);
    const QString path = store.autosave(removed);
    store.delete_autosave(removed);
    QVERIFY(!QFileInfo::exists(path));
    // Nothing to remove is no error.
    store.delete_autosave(removed);
    QCOMPARE(listed_names(store), QStringList{kept.id + ".json"});
}

void TestSessionStore::delete_autosave_failure()
{
    TempHome home;
    const SessionManager store;
    Session session;
    // Puts a folder that is not empty where the autosave file would be. Removing it fails for root
    // too, so the test does not depend on permissions.
    write_bytes(store.autosave_path(session) + QStringLiteral("/inside"), "x");
    try {
        store.delete_autosave(session);
        QFAIL("no error");
    } catch (const StoreError &e) {
        QVERIFY2(e.message().startsWith(QStringLiteral("Could not remove ")), qPrintable(e.message()));
    }
}

// Runs the tests without a GUI application. The .moc file has to be included because the class
// with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSessionStore)
#include "test_session_store.moc"
