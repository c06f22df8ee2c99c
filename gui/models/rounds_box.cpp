/*
 * Offers three ways to run rounds, each entry pairing a display name with the value the session
 * stores, so callers deal only in stored values and never in label text.
 */
#include "gui/models/rounds_box.h"

#include "core/session/models.h"

RoundsBox::RoundsBox(QWidget *parent) : QComboBox(parent)
{
    setAccessibleName(QStringLiteral("Rounds"));
    for (const QString &rounds : {QString(), ROUNDS_INDEPENDENT_FIRST, ROUNDS_SIMULTANEOUS})
        addItem(rounds_name(rounds), rounds);
    setToolTip(QStringLiteral(
        "Turn by turn: each participant reads the answers before it.\n"
        "Independent first round: everyone answers the topic at once without reading the others, "
        "then the rounds go turn by turn.\n"
        "Simultaneous rounds: every round everyone answers at once, reading only the rounds before; "
        "participants on different servers answer in parallel."));
}

QString RoundsBox::rounds() const
{
    return currentData().toString();
}

void RoundsBox::set_rounds(const QString &rounds)
{
    const int index = findData(rounds);
    // findData gives -1 for a value no entry carries; index 0 is the entry whose stored value is
    // empty.
    setCurrentIndex(index < 0 ? 0 : index);
}
