/*
 * Checks that a remembered listing of saved sessions stays equal to one read anew from disk, while
 * unchanged files are not read a second time. A test plants session files in a temporary home,
 * calls refresh on a SessionIndex, alters the folder and calls refresh again. The result is
 * compared with fresh_listing, and the index's counters tell how many files were read and
 * remembered. The helpers use POSIX calls directly because the cases depend on inode, size and
 * time stamps. Further tests cover odd file names, an oversized file and a missing folder.
 */
#include "core/errors.h"
#include "core/store/file_names.h"
#include "core/store/session_index.h"
#include "core/store/session_manager.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QtTest>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Change = std::function<void(const QString &folder)>;

// Goes through text_to_file_name so that a name that is not UTF-8 reaches the same file. The
// result is a temporary at the call sites, so its constData() holds just for that one expression.
QByteArray native(const QString &path)
{
    return text_to_file_name(path);
}

// A session file whose size depends only on the lengths of its texts.
QByteArray session_file(const QString &id, const QString &title, const QString &modified)
{
    // The texts go in without JSON escaping, so callers must pass none with quotes or backslashes.
    return QStringLiteral(R"({"session":{"id":"%1","title":"%2","modified":"%3","messages":[]}})")
        .arg(id, title, modified)
        .toUtf8();
}

// Writes into the existing file (same inode) or creates it.
void write_in_place(const QString &path, const QByteArray &bytes)
{
    // O_TRUNC empties an existing file but keeps its inode, so the inode cannot give the change
    // away. The mode 0644 matters just when the file is created.
    const int fd = ::open(native(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed check returns from this helper alone; the test is marked as failed, but the caller
    // goes on.
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
    ::close(fd);
}

struct stat status_of(const QString &path)
{
    // Zeroed first, so that a failing stat yields zeros rather than stray memory.
    struct stat status = {};
    ::stat(native(path).constData(), &status);
    return status;
}

// Sets access and modification time alike. The kernel moves the change time to now as it does so,
// which is what rewrite_keeping_time relies on.
void set_modification_time(const QString &path, timespec time)
{
    const timespec times[2] = {time, time};
    QCOMPARE(::utimensat(AT_FDCWD, native(path).constData(), times, 0), 0);
}

// Rewrites the file in place with a new title of the same length and gives it back the
// modification time it had: only the change time tells.
void rewrite_keeping_time(const QString &path, const QString &id, const QString &title,
                          const QString &modified)
{
    // Must be taken before the write, which moves the modification time.
    const timespec before = status_of(path).st_mtim;
    write_in_place(path, session_file(id, title, modified));
    set_modification_time(path, before);
}

// The reference for the index: it takes the order of read_session_folder and keeps the four fields
// that a summary has.
QList<SessionSummary> fresh_listing(const QString &folder)
{
    QList<SessionSummary> summaries;
    for (const auto &[path, session] : read_session_folder(folder))
        summaries.append({path, session.id, session.title, session.modified});
    return summaries;
}

QStringList titles(const QList<SessionSummary> &summaries)
{
    QStringList result;
    for (const SessionSummary &summary : summaries)
        result << summary.title;
    return result;
}

} // namespace

// Lets a Change be a column of the test table, which addColumn and QFETCH need.
Q_DECLARE_METATYPE(Change)

class TestSessionIndex : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs a slot ending in _data first and then the slot of the same name once per row.
    void change_between_listings_data();
    void change_between_listings();
    void made_up_fields_are_fresh_each_listing();
    void name_that_is_not_utf8();
    void every_stray_byte_round_trips();
    void too_large_file();
    void folder_that_cannot_be_listed();
};

void TestSessionIndex::change_between_listings_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<QStringList>("expected");
    // Files read by the second refresh alone; the four reads of the first are not included.
    QTest::addColumn<int>("reads");
    QTest::addColumn<int>("remembered"); // entries the index keeps: the session files now there

    const auto at = [](const QString &folder, const char *name) { return folder + QLatin1Char('/') + name; };
    const QStringList all = {"D", "C", "B", "A"};

    QTest::newRow("nothing changed") << Change([](const QString &) {}) << all << 0 << 4;
    QTest::newRow("rewritten, same size, new time") << Change([at](const QString &folder) {
        const QString path = at(folder, "a.json");
        const timespec before = status_of(path).st_mtim;
        write_in_place(path, session_file("a", "X", "2024-01-01"));
        set_modification_time(path, {before.tv_sec + 5, before.tv_nsec});
    }) << QStringList{"D", "C", "B", "X"} << 1 << 4;
    // The new file has another inode, while its size and modification time match those of the old
    // one.
    QTest::newRow("replaced by rename, same size and time") << Change([at](const QString &folder) {
        const QString path = at(folder, "b.json");
        const QString other = at(folder, "b.tmp");
        write_in_place(other, session_file("b", "Y", "2024-01-02"));
        set_modification_time(other, status_of(path).st_mtim);
        QCOMPARE(::rename(native(other).constData(), native(path).constData()), 0);
    }) << QStringList{"D", "C", "Y", "A"} << 1 << 4;
    QTest::newRow("deleted") << Change([at](const QString &folder) {
        QVERIFY(QFile::remove(at(folder, "c.json")));
    }) << QStringList{"D", "B", "A"}
                             << 0 << 3;
    QTest::newRow("added") << Change([at](const QString &folder) {
        write_in_place(at(folder, "e.json"), session_file("e", "E", "2024-01-05"));
    }) << QStringList{"E", "D", "C", "B", "A"}
                           << 1 << 5;
    // Root reads a file whatever its mode, so the expected titles depend on the user. Changing the
    // mode moves the change time, hence one read; the file stays remembered even when it cannot be
    // listed.
    QTest::newRow("turned unreadable") << Change([at](const QString &folder) {
        QCOMPARE(::chmod(native(at(folder, "a.json")).constData(), 0), 0);
    }) << (::geteuid() == 0 ? all : QStringList{"D", "C", "B"})
                                       << 1 << 4;
    // A file that does not parse is remembered too: it leaves the listing, but the count stays at
    // 4.
    QTest::newRow("turned into garbage of the same size") << Change([at](const QString &folder) {
        write_in_place(at(folder, "a.json"), QByteArray(session_file("a", "A", "2024-01-01").size(), '{'));
    }) << QStringList{"D", "C", "B"} << 1 << 4;
    // A folder is neither read nor remembered, whatever its name, so three entries remain.
    QTest::newRow("turned into a folder") << Change([at](const QString &folder) {
        QVERIFY(QFile::remove(at(folder, "d.json")));
        QVERIFY(QDir().mkdir(at(folder, "d.json")));
    }) << QStringList{"C", "B", "A"} << 0 << 3;
    QTest::newRow("a FIFO appearing") << Change([at](const QString &folder) {
        QCOMPARE(::mkfifo(native(at(folder, "fifo.json")).constData(), 0644), 0);
    }) << all << 0 << 4;
    QTest::newRow("clock going backwards") << Change([at](const QString &folder) {
        rewrite_keeping_time(at(folder, "c.json"), "c", "Z", "2024-01-03");
    }) << QStringList{"D", "Z", "B", "A"} << 1
                                           << 4;
    // Both new dates have the old length, so size and modification time stay equal. The order must
    // follow the new contents: A with 01-09 moves to the front and D with 01-00 to the end.
    QTest::newRow("two files swap their modified order") << Change([at](const QString &folder) {
        rewrite_keeping_time(at(folder, "a.json"), "a", "A", "2024-01-09");
        rewrite_keeping_time(at(folder, "d.json"), "d", "D", "2024-01-00");
    }) << QStringList{"A", "C", "B", "D"} << 2 << 4;
}

// Each change between two listings: the second listing equals a fresh full listing of the
// folder, and only the changed files were read again.
void TestSessionIndex::change_between_listings()
{
    QFETCH(Change, change);
    QFETCH(QStringList, expected);
    QFETCH(int, reads);
    QFETCH(int, remembered);
    TempHome home;
    const QString folder = SessionManager().directory();
    const QStringList ids = {"a", "b", "c", "d"};
    for (int i = 0; i < ids.size(); ++i)
        write_in_place(folder + QLatin1Char('/') + ids[i] + QStringLiteral(".json"),
                       session_file(ids[i], ids[i].toUpper(), QStringLiteral("2024-01-0%1").arg(i + 1)));
    QFile::remove(folder + QStringLiteral("/b.tmp"));

    SessionIndex index(folder);
    QCOMPARE(titles(index.refresh()), (QStringList{"D", "C", "B", "A"}));
    QCOMPARE(index.files_read(), 4);

    change(folder);
    // The checks inside the change return from the lambda alone, so a failed one has to be caught
    // here.
    if (QTest::currentTestFailed()) return;
    const QList<SessionSummary> listed = index.refresh();
    QCOMPARE(listed, fresh_listing(folder));
    QCOMPARE(titles(listed), expected);
    QCOMPARE(index.files_read(), reads);
    QCOMPARE(index.entry_count(), remembered);
}

// The reader makes up an id and a modified time for a file that has none; a fresh listing
// makes them up anew each time, and so does the index.
void TestSessionIndex::made_up_fields_are_fresh_each_listing()
{
    TempHome home;
    const QString folder = SessionManager().directory();
    write_in_place(folder + QStringLiteral("/no-id.json"), R"({"title":"no id","modified":"2024"})");
    write_in_place(folder + QStringLiteral("/no-time.json"), R"({"id":"t","title":"no time"})");
    SessionIndex index(folder);
    const QList<SessionSummary> first = index.refresh();
    // Lets the clock move on, so that two made-up times can differ.
    QTest::qWait(2);
    const QList<SessionSummary> second = index.refresh();
    // Nothing was read again, so the new id and time below do not come from reading the files.
    QCOMPARE(index.files_read(), 0);
    // The made-up time sorts as newer than "2024", so the file without a time is at 0 and the one
    // without an id at 1.
    QCOMPARE(titles(second), (QStringList{"no time", "no id"}));
    QVERIFY(first[1].id != second[1].id);
    QCOMPARE(second[1].id.size(), 36);
    QVERIFY(first[0].modified != second[0].modified);
    QCOMPARE(second[0].id, QStringLiteral("t"));
}

// A name is bytes: one that is not UTF-8 is listed, and its path loads and removes that file.
void TestSessionIndex::name_that_is_not_utf8()
{
    TempHome home;
    const SessionManager store;
    // 0xff occurs nowhere in UTF-8, and 0xc3 would need a continuation byte where "(" stands, so
    // both bytes are stray.
    const QString path = file_name_to_text(text_to_file_name(store.directory()) + "/\xff\xc3(.json");
    write_in_place(path, session_file("odd", "Odd", "2024"));
    write_in_place(store.directory() + QStringLiteral("/\u00e9.json"), session_file("e", "Plain", "2023"));

    SessionIndex index(store.directory());
    const QList<SessionSummary> listed = index.refresh();
    QCOMPARE(titles(listed), (QStringList{"Odd", "Plain"}));
    QCOMPARE(listed, fresh_listing(store.directory()));
    QCOMPARE(listed[0].path, path);
    QCOMPARE(listed[1].path, store.directory() + QStringLiteral("/\u00e9.json"));
    QCOMPARE(store.load_json(listed[0].path).title, QStringLiteral("Odd"));
    // The listed text must lead back to the exact bytes, or this would miss the file and "Odd"
    // would stay listed.
    remove_file(listed[0].path);
    QCOMPARE(titles(index.refresh()), QStringList{"Plain"});
}

// A sparse file far above any session is left out of the listing, and opening it says why.
// Each byte that cannot stand alone in UTF-8, the range's ends included, is carried as its own
// lone surrogate and leads back to itself.
void TestSessionIndex::every_stray_byte_round_trips()
{
    // An int, since the loop has to step past 0xff to end.
    for (int byte = 0x80; byte <= 0xff; ++byte) {
        const QByteArray name = QByteArray("a") + char(byte) + "z.json";
        const QString text = file_name_to_text(name);
        // For example, 0x80 becomes U+DC80 and 0xff becomes U+DCFF. The "z" behind the byte is no
        // continuation byte, so a lead byte such as 0xc3 stays incomplete.
        QCOMPARE(text, QStringLiteral("a") + QChar(char16_t(0xdc00 + byte)) + QStringLiteral("z.json"));
        QCOMPARE(text_to_file_name(text), name);
    }
}

void TestSessionIndex::too_large_file()
{
    TempHome home;
    const SessionManager store;
    const QString path = store.directory() + QStringLiteral("/huge.json");
    write_in_place(path, session_file("huge", "Huge", "2024"));
    // Extends the file to 268435457 bytes, one more than 256 MiB, as a hole that takes hardly any
    // disk space.
    QCOMPARE(::truncate(native(path).constData(), (qint64(256) << 20) + 1), 0);
    write_in_place(store.directory() + QStringLiteral("/small.json"), session_file("s", "Small", "2023"));

    SessionIndex index(store.directory());
    QCOMPARE(titles(index.refresh()), QStringList{"Small"});
    // The oversized file is passed over without counting as read.
    QCOMPARE(index.files_read(), 1);
    QCOMPARE(store.list_autosaves().size(), 1);
    try {
        store.load_json(path);
        QFAIL("no error");
    } catch (const StoreError &e) {
        QVERIFY2(e.message().contains(QStringLiteral("too large")), qPrintable(e.message()));
    }
}

// A folder that does not exist gives an empty listing, not an exception.
void TestSessionIndex::folder_that_cannot_be_listed()
{
    TempHome home;
    SessionIndex index(home.path() + QStringLiteral("/missing"));
    QVERIFY(index.refresh().isEmpty());
}

QTEST_GUILESS_MAIN(TestSessionIndex)
#include "test_session_index.moc"
