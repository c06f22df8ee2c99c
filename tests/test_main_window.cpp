#include <QtTest>

// Placeholder until this area's tests land.
class TestMainWindow : public QObject
{
    Q_OBJECT
};

QTEST_GUILESS_MAIN(TestMainWindow)
#include "test_main_window.moc"
