#pragma once

#include "core/session/models.h"
#include "workers/round_figures.h"

#include <QColor>
#include <QFrame>
#include <QList>
#include <QMap>
#include <QPointF>
#include <QString>
#include <functional>
#include <optional>

class QLabel;
class QPainter;
class QToolButton;

// The drawing itself: pair similarity and stability per round (0 to 1), the convergence
// threshold dashed, vetoes and the verdict's round marked; hovering a round shows its figures.
// Its colours come from the style sheet (qproperty-…), so it follows the theme.
class AgreementPlot : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QColor similarity_color MEMBER _similarity_color)
    Q_PROPERTY(QColor stability_color MEMBER _stability_color)
    Q_PROPERTY(QColor threshold_color MEMBER _threshold_color)
    Q_PROPERTY(QColor veto_color MEMBER _veto_color)
    Q_PROPERTY(QColor verdict_color MEMBER _verdict_color)
    Q_PROPERTY(QColor grid_color MEMBER _grid_color)
    Q_PROPERTY(QColor judge_color MEMBER _judge_color)

public:
    explicit AgreementPlot(QWidget *parent = nullptr);

    void set_figures(const QList<RoundFigures> *figures) { _figures = figures; }
    // The judge's confidence by round number, drawn for the rounds shown.
    void set_judge_confidence(const QMap<int, double> *confidence) { _judge_confidence = confidence; }
    // The round drawn at a point of the widget, if any.
    std::optional<int> round_at(QPoint point) const;
    // Where the value of the index-th round drawn lies in the widget.
    QPointF point_of(int index, double value) const { return {_x_of(index), _y_of(value)}; }

    QSize sizeHint() const override { return {400, 120}; }
    QSize minimumSizeHint() const override { return {160, 90}; }

    // The legend in the series' colours, drawn by the chart's title line: in the drawing it took
    // a third of a chart of the default height. Entries go on to another line only when the
    // width runs out; the height they need at a width, and the width of one line (or of the
    // widest entry).
    int legend_height(int width) const;
    int legend_width(bool one_line) const;
    void paint_legend(QPainter &p, int width) const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    struct LegendEntry
    {
        QString label;
        std::function<void(QPainter &, QPointF)> glyph;
    };
    QList<LegendEntry> _legend() const;
    // Each entry's top left corner for a width, and the height they take.
    QList<QPointF> _legend_places(int width, int *height = nullptr) const;
    QRectF _area() const;
    double _x_of(int index) const;
    double _y_of(double value) const;

    const QList<RoundFigures> *_figures = nullptr;
    const QMap<int, double> *_judge_confidence = nullptr;
    std::optional<int> _hovered;
    QColor _similarity_color{0x6f, 0x8c, 0xff};
    QColor _stability_color{0xc9, 0x95, 0x4b};
    QColor _threshold_color{0x9b, 0xa7, 0xb8};
    QColor _veto_color{0xe0, 0x6c, 0x6c};
    QColor _verdict_color{0x4c, 0xb8, 0x7a};
    QColor _grid_color{0x80, 0x80, 0x80, 0x40};
    QColor _judge_color{0xd2, 0x7f, 0xe6};
};

// "Agreement per round" under the conversation view: a title row with a button that hides the
// drawing (shown at every start), and the drawing. Holds the figures of the session shown.
class AgreementChart : public QFrame
{
    Q_OBJECT

public:
    explicit AgreementChart(QWidget *parent = nullptr);

    // Recomputes a session's figures off the GUI thread and shows them when ready; rounds that
    // arrive meanwhile are kept.
    void show_session(const Session &session);
    // Empties the chart (a new session).
    void clear();
    // A round just completed; replaces any drawn round of that number or later.
    void add_round(const RoundFigures &figures);
    // Marks the verdict's round (none: no mark).
    void mark_verdict(std::optional<int> round);
    // The judge's confidence in its verdict on a round (a run with a model as the judge).
    void add_judge_confidence(int round, double confidence);

    const QList<RoundFigures> &figures() const { return _figures; }
    // The drawn series as (round, value) points.
    QList<QPointF> similarity_series() const;
    QList<QPointF> stability_series() const;
    QList<int> veto_rounds() const;
    QList<QPointF> judge_series() const;
    std::optional<int> verdict_round() const;
    bool chart_visible() const;
    void set_chart_visible(bool visible);
    // The height of the title line alone: the chart folded.
    int title_height() const;
    // The hover text of a round's figures.
    static QString describe(const RoundFigures &figures,
                            std::optional<double> judge_confidence = std::nullopt);
    // What the drawing shows, in words, for a screen reader: the number of rounds, the last
    // round's figures, the verdict's round and the judge's latest confidence.
    static QString summary(const QList<RoundFigures> &figures,
                           const QMap<int, double> &judge_confidence = {});

    AgreementPlot *plot() const { return _plot; }

signals:
    // A recomputation finished and its figures are drawn.
    void session_shown();
    // The user pressed Hide or Show.
    void visibility_toggled(bool visible);

private:
    void _changed();

    QLabel *_title = nullptr;
    QWidget *_legend = nullptr;
    QToolButton *_toggle = nullptr;
    AgreementPlot *_plot = nullptr;
    QList<RoundFigures> _figures;
    // Not stored with the session: only the rounds judged while it is shown.
    QMap<int, double> _judge_confidence;
    QString _session_id;
    // Each show_session or clear makes earlier recomputations stale.
    quint64 _generation = 0;
};
