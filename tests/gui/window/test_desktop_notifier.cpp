/*
 * Runs a private D-Bus daemon, puts a fake notification service on it and checks what a
 * DesktopNotifier sends there and which clicks it reports back. The test's two named connections,
 * "service" and "client", meet only through that daemon, so calls and signals arrive
 * asynchronously and the tests wait for them in the event loop. The daemon lasts for the whole
 * run, while the fake service is rebuilt around each test, so recorded calls and ids start afresh.
 * Two table-driven tests need no bus traffic: they check the notice's wording and the rule for
 * when one is wanted.
 */
#include "gui/window/desktop_notifier.h"
#include "gui/window/main_window.h"
#include "gui/window/run_end_notice.h"
#include "support/box_closer.h"
#include "support/fake_ollama.h"
#include "support/temp_home.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

// The desktop's notification service, as much of it as the program uses: Notify is recorded and
// answered with an id of its own.
class FakeNotifications : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Call
    {
        QString app;
        uint replaces = 0;
        QString summary;
        QString body;
        QStringList actions;
    };
    QList<Call> calls;

public slots:
    // D-Bus matches calls by argument types, so the unnamed parameters (icon, hints, timeout) must
    // stay although their values are ignored.
    uint Notify(const QString &app, uint replaces, const QString &, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &, int)
    {
        calls.append({app, replaces, summary, body, actions});
        // The size is read after the append, so the first call is answered with 41 and the second
        // with 42. The tests below rely on these numbers.
        return uint(40 + calls.size());
    }
};

class TestDesktopNotifier : public QObject
{
    Q_OBJECT

    // A session bus of the test's own, so the desktop's (if any) never sees these notifications.
    QProcess _daemon;
    // Read from the daemon's output in initTestCase(); _connect() is of no use before that.
    QString _address;
    std::unique_ptr<FakeNotifications> _service;

    // Qt keeps connections by name: the first call with a name opens it, later calls return the
    // same one until disconnectFromBus().
    QDBusConnection _connect(const QString &name) { return QDBusConnection::connectToBus(_address, name); }

    // Emits the signal over the connection that owns the service name, so it reaches the client as
    // coming from the service. The id must remain a uint, since the signal's D-Bus signature is
    // made from the argument types.
    void _signal_click(uint id, const QString &action)
    {
        QDBusMessage click = QDBusMessage::createSignal(QString::fromLatin1(DesktopNotifier::PATH),
                                                        QStringLiteral("org.freedesktop.Notifications"),
                                                        QStringLiteral("ActionInvoked"));
        click << id << action;
        QVERIFY(_connect(QStringLiteral("service")).send(click));
    }

private slots:
    void initTestCase()
    {
        // With --nofork the daemon stays this QProcess's own child, so cleanupTestCase() can end
        // it; --print-address=1 writes the address to standard output, where readLine() finds it.
        _daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                      QStringLiteral("--print-address=1")});
        QVERIFY2(_daemon.waitForStarted(5000), "dbus-daemon (Debian package dbus-daemon) is needed");
        QTRY_VERIFY_WITH_TIMEOUT(_daemon.canReadLine(), 5000);
        // The line ends in a newline, which would otherwise become part of the address.
        _address = QString::fromUtf8(_daemon.readLine()).trimmed();
        QVERIFY(!_address.isEmpty());
    }

    void cleanupTestCase()
    {
        // The names must be the ones given to _connect(); both connections are closed before their
        // daemon goes away.
        QDBusConnection::disconnectFromBus(QStringLiteral("service"));
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
        _daemon.terminate();
        _daemon.waitForFinished(5000);
    }

    void init()
    {
        _service = std::make_unique<FakeNotifications>();
        QDBusConnection bus = _connect(QStringLiteral("service"));
        QVERIFY(bus.isConnected());
        // The object is registered before the name is claimed, so whoever finds the service on the
        // bus also finds Notify there.
        QVERIFY(bus.registerObject(QString::fromLatin1(DesktopNotifier::PATH), _service.get(),
                                   QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService(QString::fromLatin1(DesktopNotifier::SERVICE)));
    }

    void cleanup()
    {
        QDBusConnection bus = _connect(QStringLiteral("service"));
        // Takes down in reverse order of init(): the name first, then the object, and only then
        // the instance behind it.
        bus.unregisterService(QString::fromLatin1(DesktopNotifier::SERVICE));
        bus.unregisterObject(QString::fromLatin1(DesktopNotifier::PATH));
        _service.reset();
    }

    void notice_texts_data()
    {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("rounds");
        QTest::addColumn<bool>("limit");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("judge");
        QTest::addColumn<QString>("expected");
        QTest::newRow("consensus") << "consensus" << 4 << false << ""
                                   << ""
                                   << "Debate concluded: consensus after 4 rounds";
        QTest::newRow("one round") << "stalled" << 1 << false << ""
                                   << ""
                                   << "Debate concluded: stalled after 1 round";
        QTest::newRow("turn limit") << "" << 3 << true << ""
                                    << ""
                                    << "Debate ended: turn limit reached";
        // The error text brings its own full stop; the notice adds none.
        QTest::newRow("error wins") << "" << 2 << false << "Model not found."
                                    << ""
                                    << "Debate stopped by an error: Model not found.";
        QTest::newRow("with a conclusion") << "consensus" << 2 << false << ""
                                           << "qwen2.5:7b"
                                           << "Debate concluded: consensus after 2 rounds; conclusion "
                                              "written by qwen2.5:7b";
        QTest::newRow("a conclusion alone") << "" << 0 << false << ""
                                            << "qwen2.5:7b"
                                            << "Debate: conclusion written by qwen2.5:7b";
        // Five rounds alone give no notice: without a reason, limit, error or judge the text is
        // empty.
        QTest::newRow("stopped by the user: nothing") << "" << 5 << false << ""
                                                      << ""
                                                      << "";
    }

    void notice_texts()
    {
        QFETCH(QString, reason);
        QFETCH(int, rounds);
        QFETCH(bool, limit);
        QFETCH(QString, error);
        QFETCH(QString, judge);
        QFETCH(QString, expected);
        QCOMPARE(run_end_notice({QStringLiteral("Debate"), reason, rounds, limit, error, judge}), expected);
    }

    void only_out_of_sight_data()
    {
        QTest::addColumn<bool>("visible");
        QTest::addColumn<bool>("minimized");
        QTest::addColumn<bool>("active");
        QTest::addColumn<bool>("notice");
        QTest::newRow("looked at") << true << false << true << false;
        QTest::newRow("hidden in the tray") << false << false << false << true;
        // Qt counts a minimized window as visible, so visibility alone would not tell this row
        // from a window in view.
        QTest::newRow("minimized") << true << true << false << true;
        QTest::newRow("behind another window") << true << false << false << true;
    }

    void only_out_of_sight()
    {
        QFETCH(bool, visible);
        QFETCH(bool, minimized);
        QFETCH(bool, active);
        QFETCH(bool, notice);
        QCOMPARE(run_end_wants_notice(visible, minimized, active), notice);
    }

    // Without a tray the notification goes to the service; a click on it (and only on it) is told.
    void through_the_service()
    {
        DesktopNotifier notifier(nullptr, _connect(QStringLiteral("client")));
        QSignalSpy clicked(&notifier, &DesktopNotifier::clicked);
        notifier.notify(QStringLiteral("Debate concluded: consensus after 4 rounds"));
        QTRY_COMPARE(_service->calls.size(), 1);
        const FakeNotifications::Call first = _service->calls.at(0);
        QCOMPARE(first.summary, QStringLiteral("Tavrin"));
        QCOMPARE(first.body, QStringLiteral("Debate concluded: consensus after 4 rounds"));
        QCOMPARE(first.replaces, 0u);
        QVERIFY(first.actions.contains(QStringLiteral("default")));

        // The next replaces it, once its id is known.
        QTest::qWait(50);
        // The wait above lets the reply with id 41 reach the client; without it this call could go
        // out before there is an id to replace.
        notifier.notify(QStringLiteral("Debate ended: turn limit reached"));
        QTRY_COMPARE(_service->calls.size(), 2);
        QCOMPARE(_service->calls.at(1).replaces, 41u);

        _signal_click(99, QStringLiteral("default")); // another program's
        // The right id, 42 from the second call, but not the "default" action, so this must not
        // count as a click either.
        _signal_click(42, QStringLiteral("other"));
        QTest::qWait(200);
        QCOMPARE(clicked.size(), 0);
        _signal_click(42, QStringLiteral("default"));
        QTRY_COMPARE(clicked.size(), 1);
    }

    // A desktop without the service: the notification is dropped, nothing waits or fails.
    void no_service()
    {
        // Removes the service that init() has just set up for this test.
        cleanup();
        DesktopNotifier notifier(nullptr, _connect(QStringLiteral("client")));
        notifier.notify(QStringLiteral("Debate concluded"));
        QTest::qWait(200);
        // Puts the service back, so the cleanup() that Qt Test runs afterwards has something to
        // take down. The new instance has an empty list, so the check below also shows that no
        // notification was held back and delivered late.
        init();
        QCOMPARE(_service->calls.size(), 0);
    }

    // The window tells of a run's end while it is hidden, and not while the user looks at it; a
    // click brings it back.
    void window_tells_when_hidden()
    {
        // Declared before the window, the home, server and box closer are destroyed after it.
        TempHome home;
        FakeOllama server;
        server.set_models({QStringLiteral("a"), QStringLiteral("b")});
        BoxCloser boxes;
        MainWindow window(std::make_shared<OllamaClient>(server.base_url()));
        window.tray_available = [] { return false; };
        // Deleting the notifier also drops its signal connections, so the replacement on the
        // test's bus has to be connected to restore_window() again. The window becomes its parent
        // and owns it.
        delete window.notifier;
        window.notifier = new DesktopNotifier(nullptr, _connect(QStringLiteral("client")), &window);
        connect(window.notifier, &DesktopNotifier::clicked, &window, &MainWindow::restore_window);
        window.mode_combo->setCurrentText(QStringLiteral("Debate"));

        // The window has not been shown yet, so it counts as hidden. No rounds are set here, and
        // the expected body accordingly lacks the "after 4 rounds" part.
        window.current_session->lock()->completion_reason = QStringLiteral("consensus");
        window.on_worker_completed();
        QTRY_COMPARE(_service->calls.size(), 1);
        QCOMPARE(_service->calls.at(0).body, QStringLiteral("Debate concluded: consensus"));

        _signal_click(41, QStringLiteral("default"));
        QTRY_VERIFY(window.isVisible());
        // Being visible is not enough: a window that is not active still wants a notice, so the
        // second run end must wait for activation.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        window.on_worker_completed();
        QTest::qWait(200);
        // Still the one call from before; the wait above gives an unwanted second one time to
        // arrive.
        QCOMPARE(_service->calls.size(), 1);
    }
};

// Supplies main() with the application object and event loop that the waits need. The .moc include
// below is required because the Q_OBJECT classes are defined in this .cpp.
QTEST_MAIN(TestDesktopNotifier)
#include "test_desktop_notifier.moc"
