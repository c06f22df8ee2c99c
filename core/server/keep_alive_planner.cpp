#include "core/server/keep_alive_planner.h"

#include <algorithm>
#include <cmath>

namespace keep_alive {

qint64 stay_seconds(const QList<double> &gaps, double server_stay)
{
    double longest = 0;
    for (const double gap : gaps)
        if (std::isfinite(gap)) longest = std::max(longest, gap);
    const double wanted = std::ceil(2 * longest);
    const qint64 stay =
        wanted >= double(MAX_STAY_SECONDS) ? MAX_STAY_SECONDS : std::max(MIN_STAY_SECONDS, qint64(wanted));
    // Asking for less than the server gives anyway would unload the model sooner than no asking.
    if (std::isfinite(server_stay) && server_stay > double(stay))
        return server_stay >= 1e12 ? qint64(1e12) : qint64(std::ceil(server_stay));
    return stay;
}

double predicted_gap(const QList<double> &own_gaps, double longest_turn, int other_speakers)
{
    if (!own_gaps.isEmpty()) return *std::max_element(own_gaps.cbegin(), own_gaps.cend());
    return std::max(0, other_speakers) * std::max(0.0, longest_turn);
}

bool needs_extension(double remaining, double gap)
{
    // A quarter more and two seconds, for the turns in between running longer.
    return remaining < gap + gap / 4 + 2;
}

bool should_load_ahead(int speaker_server, int next_server, bool next_server_busy)
{
    return next_server >= 0 && next_server != speaker_server && !next_server_busy;
}

} // namespace keep_alive
