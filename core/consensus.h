#pragma once

#include "core/models.h"
#include "core/ollama_client.h"

#include <QSet>
#include <QString>

inline const QSet<QString> VALID_STATUSES = {QStringLiteral("continue"), QStringLiteral("consensus"),
                                             QStringLiteral("stalled")};

struct ConsensusEvaluation
{
    QString status = QStringLiteral("continue");
    double confidence = 0.0;
    QString summary;
    QString disagreement;

    bool is_terminal() const
    {
        return status == QLatin1String("stalled") || status == QLatin1String("consensus");
    }
    bool operator==(const ConsensusEvaluation &) const = default;
};

// White space collapsed, cut to at most limit code points (with "…" when cut).
QString _compact(const QString &text, qsizetype limit = 900);

// The hidden moderator's request: ("system", instructions), ("user", topic and transcript).
ChatMessages build_consensus_messages(const Session &session);

// Reads the moderator's answer; never fails (defaults for whatever is unusable).
ConsensusEvaluation parse_consensus_evaluation(const QString &text);
