#pragma once

#include <QComboBox>
#include <QString>

// The Rounds control: how each round runs. "Turn by turn" (every participant reads the ones before
// it), "Independent first round" (the first round answers at once, each on its own), "Simultaneous
// rounds" (every round at once, each answer reading only the rounds before).
class RoundsBox : public QComboBox
{
    Q_OBJECT

public:
    explicit RoundsBox(QWidget *parent = nullptr);

    // As the session stores it: empty for turn by turn.
    QString rounds() const;
    // An unknown value chooses turn by turn.
    void set_rounds(const QString &rounds);
};
