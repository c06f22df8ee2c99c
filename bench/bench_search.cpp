#include "core/json.h"
#include "core/store/search_index.h"
#include "core/store/session_manager.h"
#include "gui/sessions/session_sidebar.h"
#include "support/big_session.h"
#include "support/gui_meter.h"
#include "support/temp_home.h"
#include "workers/search_worker.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <sqlite3.h>
#include <vector>

// Search across 10,000 sessions of about 70 KB: the first full build of the index (and the
// window's largest stall meanwhile), its size, the results for each keystroke, re-indexing after
// one turn, and a plain scan of the files for comparison. Plain timings printed beside their
// targets; the folder is a temporary one, removed at the end.

namespace {

constexpr int SESSIONS = 10000;

// The benchmark prose has two dozen words; real conversations have tens of thousands. Each
// session also gets words of a made-up lexicon of this size, rare ones far more often rare.
constexpr int LEXICON = 50000;
constexpr int LEXICON_WORDS_PER_SESSION = 300;

QString lexicon_word(int rank)
{
    static const char *const syllables[] = {"ka",  "lo",   "mi",  "ren", "tu",  "vas", "zor",
                                            "pel", "qui",  "dan", "sho", "ber", "gal", "nik",
                                            "ost", "ular", "fen", "wy",  "ix",  "ebb"};
    QString word;
    for (int n = rank + 20; n > 0; n /= 20)
        word += QLatin1String(syllables[n % 20]);
    return word;
}

Session search_session(int seed, std::mt19937 &random)
{
    Session session = big_session(seed);
    std::uniform_real_distribution<double> uniform(0, 1);
    for (int i = 0; i < LEXICON_WORDS_PER_SESSION; ++i) {
        // Log-uniform rank: a few words common, most rare.
        const int rank = int(std::pow(double(LEXICON), uniform(random))) - 1;
        Message &message = session.messages[i % session.messages.size()];
        message.content += QLatin1Char(' ') + lexicon_word(rank);
    }
    session.modified = QStringLiteral("2025-01-01T00:00:00.%1+00:00").arg(seed, 6, 10, QLatin1Char('0'));
    return session;
}

double percentile(std::vector<double> values, double share)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

double elapsed_ms(const QElapsedTimer &clock)
{
    return double(clock.nsecsElapsed()) / 1e6;
}

// Every prefix of each phrase, as a user types it.
QStringList keystrokes()
{
    const QStringList phrases = {
        QStringLiteral("consensus evidence"),
        QStringLiteral("Benchmark session 4242"),
        QStringLiteral("naïve approach"),
        QStringLiteral("café proof therefore"),
        lexicon_word(900),
        lexicon_word(30) + QLatin1Char(' ') + lexicon_word(20000),
        QStringLiteral("zebra crossing"),
    };
    QStringList typed;
    for (const QString &phrase : phrases)
        for (qsizetype n = 1; n <= phrase.size(); ++n)
            if (!phrase.at(n - 1).isSpace()) typed.append(phrase.left(n));
    return typed;
}

qint64 folder_bytes(const QString &folder)
{
    qint64 bytes = 0;
    for (QDirIterator it(folder, QDir::Files); it.hasNext();)
        bytes += QFileInfo(it.next()).size();
    return bytes;
}

// Quitting while another process holds the index's write lock: the window waits for the indexing
// thread, which must end its wait for the lock at once.
double quit_while_locked_ms(const QString &index_path, const QString &folder)
{
    {
        SearchIndex made(index_path, folder);
    }
    sqlite3 *other = nullptr;
    sqlite3_open(index_path.toUtf8().constData(), &other);
    sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    auto worker = std::make_unique<SearchWorker>(index_path, folder, SearchWorker::Events{});
    worker->update({});
    QThread::msleep(300); // the indexing thread now waits for the lock
    QElapsedTimer clock;
    clock.start();
    worker.reset();
    const double ms = elapsed_ms(clock);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    TempHome home; // autosave folder and cache folder inside a temporary home
    SessionManager store;
    const QString folder = store.directory();
    const QString index_path = home.cache_dir() + QStringLiteral("/search.sqlite");

    std::printf("search across sessions, %d sessions\n", SESSIONS);
    std::printf("  quit while another process writes:   %8.1f ms   target <= 100 ms\n",
                quit_while_locked_ms(home.cache_dir() + QStringLiteral("/locked.sqlite"), folder));
    QElapsedTimer clock;
    clock.start();
    std::mt19937 random(7);
    QStringList paths;
    for (int i = 0; i < SESSIONS; ++i) {
        const Session session = search_session(i, random);
        QFile file(store.autosave_path(session));
        if (!file.open(QIODevice::WriteOnly)) return 1;
        file.write(write_pretty(session.to_dict()));
        paths.append(file.fileName());
    }
    const qint64 bytes = folder_bytes(folder);
    std::printf("  generated %d session files, %.0f MB (%.1f KB each) in %.1f s\n", SESSIONS,
                double(bytes) / 1e6, double(bytes) / SESSIONS / 1e3, elapsed_ms(clock) / 1e3);

    // The first full build, as the window makes it: the sidebar lists the folder and hands the
    // listing to the index's thread, while the window's event loop goes on.
    double build_ms = 0;
    double stall_ms = 0;
    int progress_reports = 0;
    {
        SessionSidebar sidebar(folder, nullptr, index_path);
        bool indexed = false;
        QObject::connect(&sidebar, &SessionSidebar::indexed, [&] { indexed = true; });
        QObject::connect(&sidebar, &SessionSidebar::indexing, [&] { ++progress_reports; });
        StallMeter meter;
        clock.restart();
        sidebar.refresh(QString());
        while (!indexed && clock.elapsed() < 30 * 60 * 1000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        build_ms = elapsed_ms(clock);
        stall_ms = meter.largest_ms();

        // Keystrokes as the window shows them: from the text to the narrowed list.
        std::vector<double> shown;
        for (int pass = 0; pass < 2; ++pass) {
            for (const QString &typed : keystrokes()) {
                QElapsedTimer keystroke;
                keystroke.start();
                sidebar.search(typed);
                while (sidebar.searching())
                    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
                shown.push_back(elapsed_ms(keystroke));
            }
            sidebar.search(QString());
        }
        std::printf("  first full build (listing and index): %8.1f s   %d progress reports\n", build_ms / 1e3,
                    progress_reports);
        std::printf("  largest GUI stall during the build:   %8.1f ms   target <= 50 ms\n", stall_ms);
        std::printf("  keystroke to narrowed list, median:   %8.2f ms   target <= 30 ms\n",
                    percentile(shown, 0.5));
        std::printf("  keystroke to narrowed list, p99:      %8.2f ms   target <= 60 ms\n",
                    percentile(shown, 0.99));
    }

    const qint64 index_bytes =
        QFileInfo(index_path).size() + QFileInfo(index_path + QStringLiteral("-wal")).size();
    std::printf("  index size on disk:                   %8.1f MB   (%.1f%% of the session files)\n",
                double(index_bytes) / 1e6, 100.0 * double(index_bytes) / double(bytes));

    // The index's answer alone, as the search thread gets it.
    std::vector<double> answers;
    qsizetype broadest = 0;
    {
        SearchIndex reader(index_path, folder, SearchIndex::Mode::Read);
        const QStringList typed = keystrokes();
        for (int pass = 0; pass < 3; ++pass) {
            for (const QString &text : typed) {
                QElapsedTimer keystroke;
                keystroke.start();
                const QStringList found = reader.search(text);
                answers.push_back(elapsed_ms(keystroke));
                broadest = std::max(broadest, found.size());
            }
        }
        std::printf(
            "  results for a keystroke, median:      %8.2f ms   target <= 30 ms (%lld keystrokes, up to "
            "%lld matches)\n",
            percentile(answers, 0.5), static_cast<long long>(typed.size()), static_cast<long long>(broadest));
        std::printf("  results for a keystroke, p99:         %8.2f ms   target <= 60 ms\n",
                    percentile(answers, 0.99));
    }

    // Re-indexing after one turn: a reply appended and autosaved, the listing refreshed, then
    // the update that reads the one changed file.
    {
        SearchIndex index(index_path, folder);
        SessionIndex listing(folder);
        listing.refresh();
        index.update(listing.listed_files());
        std::vector<double> times;
        for (int round = 0; round < 21; ++round) {
            Session session = store.load_json(paths.at(round * 97));
            session.messages.append(Message(QStringLiteral("assistant"), prose(round, CHARACTERS_PER_MESSAGE),
                                            QStringLiteral("llama3:8b")));
            store.autosave(session);
            listing.refresh();
            const std::vector<ListedFile> files = listing.listed_files();
            clock.restart();
            const qsizetype read = index.update(files);
            times.push_back(elapsed_ms(clock));
            if (read != 1) std::printf("  (an update read %lld files)\n", static_cast<long long>(read));
        }
        std::printf("  re-indexing after one turn, median:   %8.2f ms   target <= 20 ms (max %.2f ms)\n",
                    percentile(times, 0.5), percentile(times, 1.0));
    }

    // A plain scan of the files for one word, in the same run.
    {
        clock.restart();
        QProcess grep;
        grep.start(QStringLiteral("grep"), {QStringLiteral("-l"), QStringLiteral("-r"), QStringLiteral("-F"),
                                            QStringLiteral("-i"), QStringLiteral("evidence"), folder});
        grep.waitForFinished(600000);
        const double grep_ms = elapsed_ms(clock);
        const qsizetype grep_found = grep.readAllStandardOutput().count('\n');

        clock.restart();
        qsizetype read_found = 0;
        for (const QString &path : std::as_const(paths)) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains("evidence")) ++read_found;
        }
        const double read_ms = elapsed_ms(clock);
        const double median = percentile(answers, 0.5);
        std::printf(
            "  grep -l -r -F -i over the folder:     %8.1f ms   %lld files; = %.0f x the keystroke median\n",
            grep_ms, static_cast<long long>(grep_found), grep_ms / median);
        std::printf(
            "  reading every file and searching it:  %8.1f ms   %lld files; = %.0f x the keystroke median\n",
            read_ms, static_cast<long long>(read_found), read_ms / median);
    }
    return 0;
}
