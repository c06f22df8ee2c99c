/*
 * Hides who said what from the model that judges a discussion, and puts the names back into its
 * answer. judge_order shuffles the models, and a model's place in that list is its label.
 * build_judge_messages turns the session and the list into a system message with the rules and a
 * user message with the discussion, passing the texts through hide_names. with_names and
 * labels_note later map labels back to models. They must get the same list as the request did,
 * since a label is nothing but a position in it.
 */
#include "core/session/judge_brief.h"

#include "core/session/consensus.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QtEndian>
#include <algorithm>
#include <random>

namespace {

const QString JUDGE_INSTRUCTIONS = QStringLiteral(
    "You are an impartial judge of a discussion. The participants' names are hidden: each is called "
    "Participant A, Participant B, and so on. Do not take part in the discussion and do not continue it. "
    "Judge whether the participants have finished answering the user's topic: evaluate agreement on "
    "substance, not identical wording, and do not let the order of the answers sway you. For a simple "
    "factual question, agreement on the same material answer is consensus even when the participants add "
    "different supporting details. Use stalled only when meaningful disagreement remains but the "
    "discussion repeats itself without progress. Otherwise use continue. In the summary and the "
    "disagreement, name participants by their labels.");

const QString VERDICT_FORM = QStringLiteral(
    "Answer with exactly one JSON object and no other text. \"status\" is one of \"continue\", "
    "\"consensus\" or \"stalled\"; \"confidence\" a number from 0 to 1; \"summary\" a brief conclusion; "
    "\"disagreement\" the brief unresolved disagreement, or an empty string:");

// The seed of a round's shuffle: the first bytes of a hash of the session and the round.
quint64 order_seed(const QString &session_id, int round)
{
    // The slash keeps the two parts apart: session "a1" in round 2 and session "a" in round 12
    // would otherwise both hash "a12".
    const QByteArray digest = QCryptographicHash::hash(
        (session_id + QLatin1Char('/') + QString::number(round)).toUtf8(), QCryptographicHash::Sha256);
    // A fixed byte order gives the same seed on little-endian and big-endian machines.
    return qFromLittleEndian<quint64>(digest.constData());
}

// Each model's name in the texts gives way to its label; the longest names go first, so
// "llama3.2:latest" is not half replaced as "llama3.2".
QString hide_names(QString text, const QStringList &order)
{
    // Positions are sorted instead of the names, because the label depends on where a name stands
    // in the order, not on its length.
    QList<qsizetype> positions;
    for (qsizetype i = 0; i < order.size(); ++i)
        positions.append(i);
    std::stable_sort(positions.begin(), positions.end(),
                     [&](qsizetype a, qsizetype b) { return order.at(a).size() > order.at(b).size(); });
    for (const qsizetype i : positions) {
        // An empty name would make a pattern that matches between any two non-word characters and
        // scatter labels through the text. In the pattern below a dot may follow a name but not
        // precede it, so a name that ends a sentence is still replaced.
        if (order.at(i).isEmpty()) continue;
        // Only the name as a word of its own: "a" names no one in "a cat".
        const QRegularExpression name(
            QStringLiteral("(?<![\\w.:-])%1(?![\\w:-])").arg(QRegularExpression::escape(order.at(i))),
            QRegularExpression::UseUnicodePropertiesOption);
        text.replace(name, participant_label(i));
    }
    return text;
}

QString speaker(const Session &session, const QStringList &order, const QString &model)
{
    // A model that spoke earlier but is not in the order has no position, so its replies go under
    // one neutral heading that gives no name away.
    const qsizetype position = order.indexOf(model);
    if (position < 0) return QStringLiteral("A former participant");
    QString label = participant_label(position);
    const ParticipantSettings settings = session.participants.value(model);
    if (settings.has_role()) label += QStringLiteral(", role: ") + collapse_white_space(settings.role);
    return label;
}

} // namespace

QStringList judge_order(const QString &session_id, int round, const QStringList &models)
{
    // The result depends on the incoming order as well as on the seed, so a replay must pass the
    // models in the same sequence.
    QStringList order = models;
    std::mt19937_64 random(order_seed(session_id, round));
    // Fisher–Yates with the generator's own numbers, so every platform shuffles alike.
    for (qsizetype i = order.size() - 1; i > 0; --i)
        order.swapItemsAt(i, qsizetype(random() % quint64(i + 1)));
    return order;
}

QString participant_label(qsizetype position)
{
    // Positions 0 to 25 give A to Z; position 26 gives "Participant 27", counted from one.
    // with_names reverses exactly this rule, so the two must change together.
    if (position < 26) return QStringLiteral("Participant ") + QChar(char16_t(u'A' + position));
    return QStringLiteral("Participant %1").arg(position + 1);
}

ChatMessages build_judge_messages(const Session &session, const QStringList &order)
{
    // The last complete round: each participant's latest reply. Everything before it is compacted.
    QHash<QString, qsizetype> latest;
    // Later replies overwrite earlier ones, so each model ends up with the index of its newest
    // message. With replies a, b, a, b at indexes 1 to 4, a maps to 3 and b to 4; messages 1 and 2
    // then count as earlier.
    for (qsizetype i = 0; i < session.messages.size(); ++i) {
        const Message &message = session.messages.at(i);
        if (message.role == QLatin1String("assistant") && message.model) latest.insert(*message.model, i);
    }
    QStringList remarks;
    QStringList earlier;
    bool topic_seen = false;
    for (qsizetype i = 0; i < session.messages.size(); ++i) {
        const Message &message = session.messages.at(i);
        if (message.role == QLatin1String("user")) {
            // The first user message is the topic itself.
            if (topic_seen)
                remarks.append(QStringLiteral("- ") + hide_names(_compact(message.content), order));
            topic_seen = true;
            continue;
        }
        // Messages of other roles, and replies that name no model, are left out of the brief.
        if (message.role != QLatin1String("assistant") || !message.model) continue;
        // This reply appears in full below, so it is not shortened here as well. The newest reply
        // of a model outside the order is kept here, because the loop over the order never reaches
        // it.
        if (order.contains(*message.model) && latest.value(*message.model) == i) continue;
        earlier.append(QLatin1Char('[') + speaker(session, order, *message.model) + QLatin1String("]\n") +
                       hide_names(_compact(message.content), order));
    }
    QStringList last;
    // Walking the order instead of the messages puts the final replies in the shuffled sequence,
    // whereas the earlier ones keep the sequence they were spoken in. A model that has not replied
    // yet is skipped.
    for (const QString &model : order) {
        if (!latest.contains(model)) continue;
        last.append(QLatin1Char('[') + speaker(session, order, model) + QLatin1String("]\n") +
                    hide_names(session.messages.at(latest.value(model)).content.trimmed(), order));
    }

    // The parts are joined with line breaks at the end, so each empty string becomes a blank line
    // between sections.
    QStringList brief{QStringLiteral("Topic:"), hide_names(session.topic, order)};
    if (!remarks.isEmpty()) brief << QString() << QStringLiteral("The user's remarks:") << remarks;
    if (!earlier.isEmpty())
        brief << QString() << QStringLiteral("Earlier rounds, shortened:")
              << earlier.join(QLatin1String("\n\n"));
    brief << QString() << QStringLiteral("The last round, in full:") << last.join(QLatin1String("\n\n"));

    const QString system = QStringList{JUDGE_INSTRUCTIONS, QString(), VERDICT_FORM,
                                       QString::fromUtf8(write_compact_ascii(verdict_format()))}
                               .join(QLatin1Char('\n'));
    return {ChatMessage{QStringLiteral("system"), system},
            ChatMessage{QStringLiteral("user"), brief.join(QLatin1Char('\n'))}};
}

QString with_names(const QString &text, const QStringList &order)
{
    // The closing word boundary keeps "Participant AB" from being read as Participant A.
    static const QRegularExpression label(QStringLiteral("\\bParticipant ([A-Z]|[0-9]+)\\b"));
    QString result;
    qsizetype from = 0;
    for (QRegularExpressionMatchIterator it = label.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QString mark = match.captured(1);
        // Letters up to Z, then numbers from 27 on, as participant_label writes them.
        const bool letter = mark.at(0).isLetter();
        // "B" gives position 1 and "27" gives 26. A number too large for 64 bits converts to 0 and
        // so gives -1, which the check below rejects. "Participant 5" is left unnamed, because
        // position 4 is written as E.
        const qsizetype position = letter ? mark.at(0).unicode() - u'A' : mark.toLongLong() - 1;
        // Copies the text up to and including the label, so the name lands right behind it.
        // Matching runs on the original text, so inserted names are never searched for labels.
        result += QStringView(text).sliced(from, match.capturedEnd() - from);
        from = match.capturedEnd();
        if ((letter || position >= 26) && position >= 0 && position < order.size())
            result += QStringLiteral(" (%1)").arg(order.at(position));
    }
    result += QStringView(text).sliced(from);
    return result;
}

QString labels_note(const QStringList &order)
{
    if (order.isEmpty()) return {};
    QStringList pairs;
    // Both placeholders are filled in one call, so a percent sequence inside a model name is not
    // taken for a placeholder.
    for (qsizetype i = 0; i < order.size(); ++i)
        pairs.append(QStringLiteral("%1 is %2").arg(participant_label(i), order.at(i)));
    return QStringLiteral("\n\nIn the last verdict: %1.").arg(pairs.join(QLatin1String(", ")));
}
