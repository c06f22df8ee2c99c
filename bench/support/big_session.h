#pragma once

#include "core/session/models.h"

#include <QString>
#include <QStringList>
#include <optional>

// The sessions the store and search benchmarks write: about 70 KB each in the session file.
constexpr int MESSAGES_PER_SESSION = 40;
constexpr int CHARACTERS_PER_MESSAGE = 1500;

// Prose of about the given length in code points, mostly ASCII with some accented letters,
// CJK, quotation marks, line feeds and a character beyond U+FFFF, varied by seed.
inline QString prose(int seed, int length)
{
    // About one word in eight is non-ASCII.
    static const QStringList words = {
        QStringLiteral("consensus"), QStringLiteral("the"),       QStringLiteral("model"),
        QStringLiteral("argues"),    QStringLiteral("that"),      QStringLiteral("café"),
        QStringLiteral("evidence"),  QStringLiteral("quoted"),    QStringLiteral("data,"),
        QStringLiteral("and"),       QStringLiteral("therefore"), QStringLiteral("—"),
        QStringLiteral("proof.\n"),  QStringLiteral("42%"),       QStringLiteral("however"),
        QStringLiteral("we"),        QStringLiteral("should"),    QStringLiteral("consider"),
        QStringLiteral("a"),         QStringLiteral("different"), QStringLiteral("approach"),
        QStringLiteral("naïve"),     QStringLiteral("because"),   QStringLiteral("🙂"),
    };
    QString text;
    text.reserve(length + 16);
    quint32 state = quint32(seed) * 2654435761u + 1;
    while (text.size() < length) {
        state = state * 1664525u + 1013904223u;
        text += words.at(int((state >> 16) % quint32(words.size())));
        text += QLatin1Char(' ');
    }
    return text;
}

inline Session big_session(int seed)
{
    Session session;
    session.title = QStringLiteral("Benchmark session %1").arg(seed);
    session.topic = prose(seed, 200);
    session.selected_models = {QStringLiteral("llama3:8b"), QStringLiteral("mistral:7b"),
                               QStringLiteral("qwen2:7b")};
    for (int i = 0; i < MESSAGES_PER_SESSION; ++i)
        session.messages.append(
            Message(i == 0 ? QStringLiteral("user") : QStringLiteral("assistant"),
                    prose(seed * 100 + i, CHARACTERS_PER_MESSAGE),
                    i == 0 ? std::nullopt : std::optional(session.selected_models.at(i % 3))));
    return session;
}
