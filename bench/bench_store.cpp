#include "core/json.h"
#include "core/store/session_index.h"
#include "core/store/session_manager.h"
#include "support/big_session.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sys/resource.h>
#include <vector>

namespace {

constexpr int SESSION_FILES = 1000;

// A temporary home whose autosave folder holds SESSION_FILES large sessions, made once.
struct Folder
{
    TempHome home;
    SessionManager store;
    qint64 bytes = 0;

    Folder()
    {
        for (int i = 0; i < SESSION_FILES; ++i) {
            Session session = big_session(i);
            bytes += QFile(store.autosave(session)).size();
        }
    }
};

Folder &folder()
{
    static Folder instance;
    return instance;
}

long minor_page_faults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Includes freeing the listing, as the window does after each refresh. Page faults are shown
// because they cost several microseconds each on a virtual machine. Time is wall-clock time;
// the CPU column adds up both threads.
void BM_list_autosaves(benchmark::State &state)
{
    Folder &f = folder();
    qsizetype listed = 0;
    const long faults_before = minor_page_faults();
    for (auto _ : state) {
        auto sessions = f.store.list_autosaves();
        listed = sessions.size();
        benchmark::DoNotOptimize(sessions);
    }
    state.counters["faults"] = double(minor_page_faults() - faults_before) / double(state.iterations());
    state.counters["files"] = double(listed);
    state.counters["MB"] = double(f.bytes) / 1e6;
    state.SetBytesProcessed(state.iterations() * f.bytes);
}
BENCHMARK(BM_list_autosaves)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Repetitions(9)
    ->MinTime(1.0);

void BM_load_json_one_file(benchmark::State &state)
{
    Folder &f = folder();
    const QString path = f.store.list_autosaves().front().first;
    for (auto _ : state)
        benchmark::DoNotOptimize(f.store.load_json(path));
    state.counters["bytes"] = double(QFile(path).size());
}
BENCHMARK(BM_load_json_one_file)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);

// simdjson's part of a load: parsing one file's bytes, without converting to a Session.
void BM_parse_one_file(benchmark::State &state)
{
    Folder &f = folder();
    QFile file(f.store.list_autosaves().front().first);
    file.open(QIODevice::ReadOnly);
    const QByteArray bytes = file.readAll();
    simdjson::dom::parser parser;
    for (auto _ : state)
        benchmark::DoNotOptimize(parse_json(parser, bytes));
}
BENCHMARK(BM_parse_one_file)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// One autosave as the window makes it after each turn, on its own thread: the text form, the
// write, and the flushes of file and folder to the disk. Target: under 20 ms per save.
void BM_autosave(benchmark::State &state)
{
    Folder &f = folder();
    Session session = big_session(SESSION_FILES + 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(f.store.autosave(session));
    state.counters["bytes"] = double(QFile(f.store.autosave_path(session)).size());
    state.counters["target_ms"] = 20;
}
BENCHMARK(BM_autosave)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9);

// The conversion and text form alone, without the file system.
void BM_session_to_text(benchmark::State &state)
{
    const Session session = big_session(SESSION_FILES + 2);
    for (auto _ : state)
        benchmark::DoNotOptimize(write_pretty(session.to_dict()));
}
BENCHMARK(BM_session_to_text)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// The sidebar's listing, kept up to date between refreshes: plain timings printed beside their
// targets (median of several runs, wall-clock time).

double median_ms(int runs, const std::function<void()> &before, const std::function<void()> &timed)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        before();
        QElapsedTimer clock;
        clock.start();
        timed();
        times.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Rewrites one session file with a new modified time, as an autosave after a turn does.
void change_one_file(const QString &path, int round)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return;
    QByteArray bytes = file.readAll();
    file.close();
    const qsizetype at = bytes.indexOf("\"modified\": \"");
    if (at < 0) return;
    const QByteArray stamp =
        QStringLiteral("2099-01-01T00:00:%1").arg(round % 60, 2, 10, QLatin1Char('0')).toUtf8();
    bytes.replace(at + 13, stamp.size(), stamp);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(bytes);
}

// A folder of count session files: copies of the benchmark folder's files under new names.
void fill_folder(const QString &target, int count)
{
    const QString source = folder().store.directory();
    const QStringList names = QDir(source).entryList({QStringLiteral("*.json")}, QDir::Files);
    for (int i = 0; i < count; ++i)
        QFile::copy(source + QLatin1Char('/') + names.at(i % names.size()),
                    target + QStringLiteral("/copy-%1.json").arg(i));
}

struct ListingFigures
{
    double first_ms = 0;
    double refresh_ms = 0;
    qsizetype files = 0;
};

ListingFigures time_listing(const QString &directory, int first_runs, int refresh_runs)
{
    ListingFigures figures;
    figures.first_ms = median_ms(
        first_runs, [] {}, [&] { figures.files = SessionIndex(directory).refresh().size(); });
    SessionIndex index(directory);
    index.refresh();
    const QString changed =
        directory + QLatin1Char('/') + QDir(directory).entryList({QStringLiteral("*.json")}).first();
    int round = 0;
    figures.refresh_ms = median_ms(
        refresh_runs, [&] { change_one_file(changed, ++round); },
        [&] { benchmark::DoNotOptimize(index.refresh()); });
    return figures;
}

// The same listing in Python (json.load of each file, then the sort), timed inside Python so the
// interpreter's start is not counted; the median of five runs in ms, or -1 without python3.
double python_listing_ms(const QString &directory)
{
    static const char *const script = R"(
import json, os, sys, time
folder = sys.argv[1]
times = []
for _ in range(5):
    start = time.perf_counter()
    found = []
    for name in os.listdir(folder):
        if not name.endswith('.json'):
            continue
        path = os.path.join(folder, name)
        try:
            with open(path, encoding='utf-8') as f:
                data = json.load(f)
        except Exception:
            continue
        found.append((path, data))
    found.sort(key=lambda pair: pair[1].get('session', pair[1]).get('modified', ''), reverse=True)
    times.append(time.perf_counter() - start)
times.sort()
print(times[len(times) // 2] * 1000)
)";
    QProcess python;
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromUtf8(script), directory});
    if (!python.waitForFinished(600000) || python.exitCode() != 0) return -1;
    return python.readAllStandardOutput().trimmed().toDouble();
}

// Resident memory in MB of a fresh process of this program that has listed the folder.
double resident_mb_after_listing(const QString &directory)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--resident-after-listing"), directory});
    if (!child.waitForFinished(600000)) return -1;
    return child.readAllStandardOutput().trimmed().toDouble();
}

int print_resident_after_listing(const QString &directory)
{
    keep_freed_heap_for_listings();
    SessionIndex index(directory);
    const QList<SessionSummary> listed = index.refresh();
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            std::printf("%.1f\n", line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0);
    return listed.isEmpty() ? 1 : 0;
}

void report_incremental_listing()
{
    const ListingFigures small = time_listing(folder().store.directory(), 9, 21);
    const double python = python_listing_ms(folder().store.directory());

    QTemporaryDir large_folder;
    fill_folder(large_folder.path(), 10 * SESSION_FILES);
    const ListingFigures large = time_listing(large_folder.path(), 5, 21);
    const double resident = resident_mb_after_listing(large_folder.path());

    std::printf("\nsession listing kept up to date (median, %lld and %lld files of about %.0f KB):\n",
                static_cast<long long>(small.files), static_cast<long long>(large.files),
                double(folder().bytes) / SESSION_FILES / 1e3);
    std::printf("  1,000 files, first listing:             %8.2f ms   target <= 60 ms\n", small.first_ms);
    std::printf("  1,000 files, refresh after one changed: %8.3f ms   target <= 3 ms\n", small.refresh_ms);
    std::printf("  10,000 files, first listing:            %8.2f ms   = %.2f x the 1,000-file figure, target "
                "<= 11 x\n",
                large.first_ms, large.first_ms / small.first_ms);
    std::printf("  10,000 files, refresh after one changed:%8.3f ms   target <= 30 ms\n", large.refresh_ms);
    std::printf("  resident memory, 10,000 sessions listed:%8.1f MB   target <= 100 MB\n", resident);
    if (python < 0) {
        std::printf("  Python listing of the 1,000 files: python3 not available\n");
    } else {
        std::printf(
            "  Python listing of the 1,000 files:      %8.2f ms   (json.load of each, then the sort)\n",
            python);
        std::printf("  Python / first listing = %.1f x; Python / refresh after one changed = %.0f x\n",
                    python / small.first_ms, python / small.refresh_ms);
    }
}

} // namespace

// The program keeps freed heap for its listings (main); measure the store the same way.
int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--resident-after-listing") == 0)
        return print_resident_after_listing(QString::fromLocal8Bit(argv[2]));
    QCoreApplication app(argc, argv);
    keep_freed_heap_for_listings();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    report_incremental_listing();
    return 0;
}
