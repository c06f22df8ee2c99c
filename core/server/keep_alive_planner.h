#pragma once

#include <QList>

// When and for how long to keep a participant loaded between its turns. Pure decisions: the worker
// measures, these functions decide. Times in seconds.
namespace keep_alive {

// A server unloads a model this long after its last request unless told otherwise.
constexpr double SERVER_DEFAULT_SECONDS = 300;
constexpr qint64 MIN_STAY_SECONDS = 300;
constexpr qint64 MAX_STAY_SECONDS = 3600;

// The stay to ask for: about twice the longest gap between the model's turns, at least 5 minutes,
// at most an hour, and never shorter than server_stay, the stay the server gives anyway (0 when
// unknown); never negative (a negative stay would keep the model forever).
qint64 stay_seconds(const QList<double> &gaps, double server_stay = 0);

// The expected time from the end of a model's turn to the start of its next: the longest gap seen
// for it so far; before it has one, the other speakers' turns at the longest turn seen.
double predicted_gap(const QList<double> &own_gaps, double longest_turn, int other_speakers);

// Whether a model that the server keeps for `remaining` more seconds would be gone before a turn
// that starts `gap` seconds from now (with a margin for a turn that runs long).
bool needs_extension(double remaining, double gap);

// Load the next speaker ahead of its turn only on a server of its own that has nothing else of
// this run to do: loading beside the speaker would evict or slow it.
bool should_load_ahead(int speaker_server, int next_server, bool next_server_busy);

} // namespace keep_alive
