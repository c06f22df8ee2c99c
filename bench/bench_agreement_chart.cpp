// A round arriving at a chart that already holds many rounds: the GUI thread's work (adding the
// round and drawing the whole chart), printed beside its target.
#include "gui/chart/agreement_chart.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    AgreementChart chart;
    chart.resize(1200, 220);
    constexpr int ROUNDS = 1000;
    // The window draws the empty chart at start, which loads the fonts: not part of a round.
    chart.grab();
    std::vector<double> times;
    for (int n = 1; n <= ROUNDS; ++n) {
        RoundFigures figures;
        figures.round = n;
        figures.pair_similarity = 0.5 + 0.4 * std::sin(n / 7.0);
        if (n > 1) figures.stability = 0.5 + 0.4 * std::cos(n / 5.0);
        figures.vetoed = n % 11 == 0;
        QElapsedTimer timer;
        timer.start();
        chart.add_round(figures);
        const QPixmap drawn = chart.grab();
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    // The slowest time also holds whatever else the machine did meanwhile; the 99th percentile
    // shows the chart's own cost.
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    std::printf("a round arriving at the agreement chart, 1 to %d rounds drawn: 99th percentile %.1f ms, "
                "slowest %.1f ms, at %d rounds %.1f ms (target: no stall over 50 ms)\n",
                ROUNDS, sorted[sorted.size() * 99 / 100], sorted.back(), ROUNDS, times.back());
    return 0;
}
