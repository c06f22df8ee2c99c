#include <QtTest>

// Placeholder until this area's tests land.
class TestHtmlTranscript : public QObject
{
    Q_OBJECT
};

QTEST_GUILESS_MAIN(TestHtmlTranscript)
#include "test_html_transcript.moc"
