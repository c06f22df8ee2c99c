#pragma once

#include <QString>

// How a run ended, as the window knows it when the worker completes.
struct RunEnd
{
    QString mode;         // "Debate", …
    QString reason;       // the session's completion reason: "consensus", "stalled" or empty
    int rounds = 0;       // complete rounds measured
    bool limit = false;   // the turn limit ended it
    QString error;        // the error that ended it, if any
    QString concluded_by; // the judge that wrote a conclusion in it, if any
};

// The desktop notification's text for a run's end ("Debate concluded: consensus after 4 rounds"),
// or empty when there is nothing to tell: the user stopped it or it paused.
QString run_end_notice(const RunEnd &end);

// A notification only when the user cannot see the window end the run: hidden in the tray,
// minimized, or behind another window.
bool run_end_wants_notice(bool window_visible, bool window_minimized, bool window_active);
