/*
 * Checks that only one program instance holds a local socket: a later start either hands its
 * request to the listening one or takes the name over. Tests play several starts inside one
 * process by creating several SingleInstance objects on the same socket path. Each later start
 * first calls ask_running_instance(), and where that returns false it calls listen(). The last
 * test joins the request signal to a real MainWindow backed by a fake server.
 */
#include "gui/window/main_window.h"
#include "gui/window/single_instance.h"
#include "support/fake_ollama.h"
#include "support/temp_home.h"

#include <QLocalServer>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// What a crashed program leaves behind: a socket file that nobody listens on.
bool leave_stale_socket(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    // The path must be shorter than sun_path, so that the zeroed address keeps a terminating null
    // byte after the copy.
    if (size_t(bytes.size()) >= sizeof(address.sun_path)) return false;
    memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
    // Binding creates the socket file, and closing the descriptor does not remove it. Without a
    // listen() call, a later connect finds the file but is refused, as after a crash.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound && QFile::exists(path);
}

} // namespace

class TestSingleInstance : public QObject
{
    Q_OBJECT

    QTemporaryDir folder;
    // The folder lives as long as the test object, so all rows and tests share this one path and
    // each starts with whatever the previous one left there.
    QString name() const { return folder.filePath(QStringLiteral("tavrin.socket")); }

private slots:
    void first_and_second_start_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<bool>("second_ends");
        QTest::newRow("nothing runs: this start becomes the instance") << "nothing" << false;
        QTest::newRow("an instance runs: a second start asks it and ends") << "running" << true;
        QTest::newRow("a crash left its socket: this start takes over") << "stale" << false;
        QTest::newRow("the instance has ended: the next start takes over") << "ended" << false;
    }

    void first_and_second_start()
    {
        QFETCH(QString, before);
        QFETCH(bool, second_ends);
        auto first = std::make_unique<SingleInstance>(name());
        QSignalSpy asked(first.get(), &SingleInstance::activation_requested);
        if (before == QLatin1String("running") || before == QLatin1String("ended")) QVERIFY(first->listen());
        // Destroying the object stands for a normal exit. The spy on it is read only in the
        // "running" row, where the object still lives.
        if (before == QLatin1String("ended")) first.reset();
        if (before == QLatin1String("stale")) QVERIFY(leave_stale_socket(name()));

        SingleInstance second(name());
        QCOMPARE(second.ask_running_instance(1000), second_ends);
        if (second_ends) {
            // The signal may arrive only once the event loop runs, so the check retries instead of
            // comparing at once.
            QTRY_COMPARE(asked.count(), 1);
            return;
        }
        QVERIFY(second.listen());
        // Now this one answers the next start.
        SingleInstance third(name());
        QSignalSpy third_asked(&second, &SingleInstance::activation_requested);
        QVERIFY(third.ask_running_instance(1000));
        QTRY_COMPARE(third_asked.count(), 1);
    }

    // Two starts at once: the one that finds the other already listening does not take over.
    void listening_instance_is_not_replaced()
    {
        SingleInstance first(name());
        QVERIFY(first.listen());
        SingleInstance second(name());
        // Unlike the "stale" row, where listen() must succeed over a dead socket file, a live
        // listener must make it fail. The third start then proves that the first still receives
        // requests.
        QVERIFY(!second.listen());
        SingleInstance third(name());
        QSignalSpy asked(&first, &SingleInstance::activation_requested);
        QVERIFY(third.ask_running_instance(1000));
        QTRY_COMPARE(asked.count(), 1);
    }

    void per_user_name()
    {
        const QString path = SingleInstance::default_name();
        QVERIFY(QDir::isAbsolutePath(path));
        QVERIFY(path.contains(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation)) ||
                path.startsWith(QDir::tempPath()));
    }

    // The request brings a window hidden in the tray back.
    void request_shows_the_window()
    {
        TempHome home;
        FakeOllama server;
        server.set_models({QStringLiteral("a")});
        MainWindow window(std::make_shared<OllamaClient>(server.base_url()));
        SingleInstance running(name());
        QVERIFY(running.listen());
        connect(&running, &SingleInstance::activation_requested, &window, &MainWindow::restore_window);
        window.show();
        // Waiting until the window is really on screen makes the hide() below a true change from
        // shown to hidden.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.hide();

        SingleInstance later(name());
        QVERIFY(later.ask_running_instance(1000));
        QTRY_VERIFY(window.isVisible());
    }
};

QTEST_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
