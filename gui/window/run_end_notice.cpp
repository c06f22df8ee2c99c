/*
 * Words the desktop notification for a finished run and decides from the window's state whether
 * one is wanted.
 */
#include "gui/window/run_end_notice.h"

namespace {

// The leading space belongs to the result, so callers append it directly; 0 rounds or fewer adds
// nothing.
QString after_rounds(int rounds)
{
    if (rounds <= 0) return QString();
    return rounds == 1 ? QStringLiteral(" after 1 round") : QStringLiteral(" after %1 rounds").arg(rounds);
}

} // namespace

QString run_end_notice(const RunEnd &end)
{
    const QString mode = end.mode.isEmpty() ? QStringLiteral("Conversation") : end.mode;
    QString text;
    // The first match wins: an error hides a consensus, and a consensus hides the turn limit.
    if (!end.error.isEmpty())
        text = QStringLiteral("%1 stopped by an error: %2").arg(mode, end.error);
    else if (end.reason == QLatin1String("consensus"))
        text = QStringLiteral("%1 concluded: consensus%2").arg(mode, after_rounds(end.rounds));
    else if (end.reason == QLatin1String("stalled"))
        text = QStringLiteral("%1 concluded: stalled%2").arg(mode, after_rounds(end.rounds));
    else if (end.limit)
        text = QStringLiteral("%1 ended: turn limit reached").arg(mode);
    // With both parts the text reads "Debate ended: turn limit reached; conclusion written by X".
    if (!end.concluded_by.isEmpty()) {
        const QString conclusion = QStringLiteral("conclusion written by %1").arg(end.concluded_by);
        // A conclusion asked for on its own (Conclude) is the whole news.
        text = text.isEmpty() ? QStringLiteral("%1: %2").arg(mode, conclusion)
                              : QStringLiteral("%1; %2").arg(text, conclusion);
    }
    return text;
}

bool run_end_wants_notice(bool window_visible, bool window_minimized, bool window_active)
{
    // Qt still counts a minimized window as visible, so that state is tested by itself.
    return !window_visible || window_minimized || !window_active;
}
