/*
 * Checks the folder, settings and resource path functions against real directories on disk. Tests
 * that depend on the home create a TempHome first, call the function, then compare the returned
 * path and look at what was created. The table-driven tests take their rows from the slot of the
 * same name ending in _data, which Qt Test runs beforehand. Failures to create a folder are
 * expected to arrive as StoreError.
 */
#include "core/errors.h"
#include "support/temp_home.h"
#include "utils/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>

namespace {

// Creates the missing parents first, so the path can be at any depth: for .local/share/Tavrin the
// first two become folders and only Tavrin is a file.
void make_file(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("not a folder");
}

// Turns a row's text into the function to call, since the table stores names. Any name not matched
// above the last line yields settings_path, so a new function needs its own branch here.
std::function<QString()> folder_function(const QString &name)
{
    if (name == QLatin1String("app_data_dir")) return app_data_dir;
    if (name == QLatin1String("session_dir")) return session_dir;
    if (name == QLatin1String("cache_dir")) return ::cache_dir;
    return settings_path;
}

} // namespace

// Two slots, cache_dir and resource_base, share their names with the functions under test and hide
// them inside the class, so those calls need the leading "::".
class TestPaths : public QObject
{
    Q_OBJECT

private slots:
    void session_dir_creates_both_folders();
    void repeated_calls_change_nothing();
    void settings_path_does_not_create_the_file();
    void file_in_the_way_data();
    void file_in_the_way();
    void resource_path_joins_the_source_root();
    void resource_base_data();
    void resource_base();
    void cache_dir_data();
    void cache_dir();
};

void TestPaths::session_dir_creates_both_folders()
{
    TempHome home;
    // Without this check, a folder that already existed would let the later ones pass.
    QVERIFY(!QFileInfo::exists(home.data_dir()));
    QCOMPARE(session_dir(), home.data_dir() + QStringLiteral("/sessions"));
    QVERIFY(QFileInfo(home.data_dir()).isDir());
    QVERIFY(QFileInfo(home.data_dir() + QStringLiteral("/sessions")).isDir());
}

void TestPaths::repeated_calls_change_nothing()
{
    TempHome home;
    const QString data = app_data_dir();
    const QString sessions = session_dir();
    // A file inside the folder shows that the second round of calls keeps existing content, not
    // just the same path.
    make_file(sessions + QStringLiteral("/kept.json"));
    QCOMPARE(app_data_dir(), data);
    QCOMPARE(session_dir(), sessions);
    QCOMPARE(data, home.data_dir());
    QVERIFY(QFileInfo::exists(sessions + QStringLiteral("/kept.json")));
}

void TestPaths::settings_path_does_not_create_the_file()
{
    TempHome home;
    QCOMPARE(settings_path(), home.data_dir() + QStringLiteral("/settings.json"));
    QVERIFY(QFileInfo(home.data_dir()).isDir());
    // Calls settings_path a second time, so neither call may leave a file behind.
    QVERIFY(!QFileInfo::exists(settings_path()));
}

void TestPaths::file_in_the_way_data()
{
    QTest::addColumn<QString>("function");
    QTest::addColumn<QString>("file");
    QTest::newRow("app_data_dir, file at the data folder") << "app_data_dir"
                                                           << ".local/share/Tavrin";
    QTest::newRow("session_dir, file at the data folder") << "session_dir"
                                                          << ".local/share/Tavrin";
    QTest::newRow("settings_path, file at the data folder") << "settings_path"
                                                            << ".local/share/Tavrin";
    QTest::newRow("session_dir, file at the autosave folder") << "session_dir"
                                                              << ".local/share/Tavrin/sessions";
    // Here the obstacle is higher up: .local is a file, so nothing below it can be created.
    QTest::newRow("app_data_dir, file at a parent") << "app_data_dir"
                                                    << ".local";
    QTest::newRow("cache_dir, file at the cache folder") << "cache_dir"
                                                         << ".cache/Tavrin";
}

void TestPaths::file_in_the_way()
{
    QFETCH(QString, function);
    QFETCH(QString, file);
    TempHome home;
    // Must come after TempHome and before the call, so that the obstacle lies in the temporary
    // home and is met on the first attempt.
    make_file(home.path() + QLatin1Char('/') + file);
    try {
        folder_function(function)();
        QFAIL("no error");
    } catch (const StoreError &e) {
        QVERIFY2(e.message().startsWith(QStringLiteral("Could not create the folder ")),
                 qPrintable(e.message()));
        // The system's reason depends on where the file is: a file used as a parent gives "Not a
        // directory", one at the very place of the new folder "File exists".
        QVERIFY2(e.message().contains(QStringLiteral("Not a directory")) ||
                     e.message().contains(QStringLiteral("File exists")),
                 qPrintable(e.message()));
    }
}

void TestPaths::resource_path_joins_the_source_root()
{
    const QString path = resource_path(QStringLiteral("assets/qss/light.qss"));
    // Also guards the next step: chopped needs a string at least as long as the suffix it removes.
    QVERIFY2(path.endsWith(QStringLiteral("/assets/qss/light.qss")), qPrintable(path));
    // Run from the build tree, the base is the source root: the folder of the entry source file.
    const QString base = path.chopped(QStringLiteral("/assets/qss/light.qss").size());
    QVERIFY2(QFileInfo(base + QStringLiteral("/main.cpp")).isFile(), qPrintable(base));
    QVERIFY(QFileInfo(base + QStringLiteral("/core")).isDir());
}

void TestPaths::resource_base_data()
{
    QTest::addColumn<QString>("binary_folder");
    QTest::addColumn<bool>("share_folder");
    QTest::addColumn<bool>("installed");
    // A package unpacked anywhere finds its files as an installed one does in /usr.
    QTest::newRow("installed or unpacked: usr/bin beside usr/share/tavrin") << "usr/bin" << true << true;
    // build/share/tavrin is missing; the share/tavrin two levels up is not the binary's.
    QTest::newRow("build tree: no share folder beside it") << "build/release" << false << false;
}

void TestPaths::resource_base()
{
    QFETCH(QString, binary_folder);
    QFETCH(bool, share_folder);
    QFETCH(bool, installed);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString binaries = root.path() + QLatin1Char('/') + binary_folder;
    QVERIFY(QDir().mkpath(binaries));
    // For usr/bin the folder becomes usr/share/tavrin, next to bin. In the other case it is
    // share/tavrin directly under the root, a decoy that build/release must not pick up.
    QVERIFY(QDir().mkpath(share_folder ? binaries + QStringLiteral("/../share/tavrin")
                                       : root.path() + QStringLiteral("/share/tavrin")));

    const QString base = ::resource_base(binaries);
    if (installed) {
        // The expected path is cleaned, so the result must not contain "..":
        // root/usr/bin/../share/tavrin is compared as root/usr/share/tavrin.
        QCOMPARE(base, QDir::cleanPath(binaries + QStringLiteral("/../share/tavrin")));
    } else {
        // This build keeps its source tree: the root that holds the entry source file.
        QVERIFY2(QFileInfo(base + QStringLiteral("/main.cpp")).isFile(), qPrintable(base));
    }
}

void TestPaths::cache_dir_data()
{
    QTest::addColumn<QString>("xdg_cache_home"); // "{home}" stands for the temporary home
    QTest::addColumn<QString>("expected");
    // A null string means the variable stays unset, unlike the "" row below, which sets it to an
    // empty value.
    QTest::newRow("unset") << QString() << "{home}/.cache/Tavrin";
    // The trailing slash must not show up doubled in the result.
    QTest::newRow("absolute") << "{home}/elsewhere/cache/"
                              << "{home}/elsewhere/cache/Tavrin";
    QTest::newRow("relative is ignored") << "relative/cache"
                                         << "{home}/.cache/Tavrin";
    QTest::newRow("empty is ignored") << ""
                                      << "{home}/.cache/Tavrin";
}

void TestPaths::cache_dir()
{
    QFETCH(QString, xdg_cache_home);
    QFETCH(QString, expected);
    TempHome home;
    // TempHome has already unset the variable, so a null row needs nothing here. Whatever is set
    // is undone by its destructor.
    if (!xdg_cache_home.isNull())
        qputenv("XDG_CACHE_HOME",
                QString(xdg_cache_home).replace(QStringLiteral("{home}"), home.path()).toUtf8());
    expected.replace(QStringLiteral("{home}"), home.path());
    QCOMPARE(::cache_dir(), expected);
    QVERIFY(QFileInfo(expected).isDir());
    // Repeats the call now that the folder exists, which must give the same path and no error.
    QCOMPARE(::cache_dir(), expected);
}

QTEST_GUILESS_MAIN(TestPaths)
#include "test_paths.moc"
