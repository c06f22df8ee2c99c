#pragma once

#include "support/fake_ollama.h"

#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

// A conversation whose every turn is known in advance, so the session file it leaves is the same
// on every run, whoever drives it: a Run, or the window through its controls. Its file, with the
// members that differ by nature blanked, is tests/data/run_session.json.

// Typed with white space around it, which must not reach the file.
inline const QString FIXED_RUN_TOPIC = QStringLiteral("  Should a city close its old town to cars?\n");
inline const QStringList FIXED_RUN_MODELS = {QStringLiteral("alpha"), QStringLiteral("beta")};
inline const QString FIXED_RUN_MODE = QStringLiteral("Debate");
inline constexpr int FIXED_RUN_MAX_TURNS = 4;

// The replies in turn order. They share no number and never agree, so the heuristic lets the run
// go to its turn limit; quotes, a dash and line feeds exercise the file's escaping.
inline FakeChatReply fixed_run_reply(const FakeChatRequest &request)
{
    switch (request.sequence) {
    case 0:
        return FakeChatReply::stream({QStringLiteral("Yes. Closing it to cars "),
                                      QStringLiteral("makes its streets safer and quieter.")});
    case 1:
        return FakeChatReply::stream({QStringLiteral("No — its shops depend on visitors who drive.\n\n"),
                                      QStringLiteral("Deliveries need a way in too.")});
    case 2:
        return FakeChatReply::stream({QStringLiteral("Deliveries can come early in the morning; "),
                                      QStringLiteral("visitors can park at the edge.")});
    case 3:
        return FakeChatReply::stream({QStringLiteral("Parking at the edge suits the young, "),
                                      QStringLiteral("but \"a way in\" should mean one for everyone.")});
    default:
        return FakeChatReply::stream({QStringLiteral("An extra turn nobody asked for.")});
    }
}

// Two models, each reply in small pieces: round one hedges, round two agrees on a number, so the
// heuristic ends the run on consensus after four turns.
inline FakeChatReply agreeing_reply(const FakeChatRequest &request)
{
    if (request.sequence < 2)
        return FakeChatReply::stream(
            {QStringLiteral("Maybe "), QStringLiteral("41 "), QStringLiteral("or so.")});
    return FakeChatReply::stream(
        {QStringLiteral("I agree, "), QStringLiteral("the answer "), QStringLiteral("is 42.")});
}

// The lines of a session file with the session's id, its times and the messages' times blanked:
// they are new on every run. Lines, so that a comparison names the first one that differs.
inline QStringList normalised_session_lines(const QByteArray &file_text)
{
    // The file has one member per line; a line feed inside a string is escaped, so no string's
    // content can begin a line.
    static const QRegularExpression varying(
        QStringLiteral(R"re(^(\s*"(id|created|modified|timestamp)": )"[^"]*")re"),
        QRegularExpression::MultilineOption);
    QString text = QString::fromUtf8(file_text);
    text.replace(varying, QStringLiteral(R"re(\1"{\2}")re"));
    return text.split(QLatin1Char('\n'));
}

inline QStringList normalised_session_file(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? normalised_session_lines(file.readAll()) : QStringList();
}

// The committed file; the test's target defines TAVRIN_TEST_DATA.
inline QStringList fixed_run_fixture()
{
    QFile file(QStringLiteral(TAVRIN_TEST_DATA "/run_session.json"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))
                                          : QStringList();
}
