/*
 * Draws the agreement figures of a session's rounds as a line chart with a wrapping legend, and
 * describes them in words for tooltips and screen readers. AgreementChart owns the figures and the
 * judge's confidences; the plot holds pointers to both and reads them at each paint, so a change
 * shows once _changed() has asked for a repaint. The legend widget keeps no entries of its own: it
 * asks the plot for their layout and painting. Figures of a stored session are computed on a
 * worker thread, and a generation counter discards a result that a later show_session() or clear()
 * has overtaken.
 */
#include "gui/chart/agreement_chart.h"

#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOption>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cmath>
#include <functional>

namespace {

// The heuristic's convergence threshold for pair similarity and stability.
constexpr double THRESHOLD = 0.58;

// Room around the drawing area: value labels on the left, round numbers below.
constexpr double LEFT = 34;
constexpr double RIGHT = 12;
// The label at value 1 is centred on the top edge and reaches 8 above it, so 10 keeps it inside
// the widget.
constexpr double TOP = 10;
// Holds the round numbers: a gap of 2 under the area plus a text box 16 high.
constexpr double BOTTOM = 18;

// A legend entry: its mark, a gap, its label; entries are set apart by a wider gap.
constexpr double GLYPH = 16;
// The line glyphs reach 8 to each side of their centre and fill GLYPH exactly, so this gap alone
// keeps them off the label.
constexpr double GLYPH_GAP = 4;
constexpr double ENTRY_GAP = 14;

QString two_places(double value)
{
    return QString::number(value, 'f', 2);
}

// The plot's legend as the chart's title line shows it.
class Legend : public QWidget
{
public:
    // The plot is borrowed and must stay alive as long as this widget is measured or painted.
    explicit Legend(const AgreementPlot *plot) : _plot(plot)
    {
        setObjectName(QStringLiteral("Legend"));
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // Without this flag the layouts would not ask heightForWidth(), and the number of lines
        // could not follow the width.
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return _plot->legend_height(width); }
    // Prefers the width that holds all entries side by side, which makes the height that of one
    // line.
    QSize sizeHint() const override
    {
        const int width = _plot->legend_width(true);
        return {width, _plot->legend_height(width)};
    }
    // The width may shrink to the widest single entry, yet the height given is that of one line.
    // The extra lines a narrow width needs are added by fit().
    QSize minimumSizeHint() const override
    {
        const int width = _plot->legend_width(false);
        return {width, _plot->legend_height(_plot->legend_width(true))};
    }

    // The layouts above ask for the minimum height alone: it follows the lines the width needs,
    // so a narrow chart grows instead of cutting the legend.
    void fit()
    {
        const int needed = heightForWidth(width());
        // Set only on a change, because a new minimum height makes the layout run again and may
        // lead back here through resizeEvent().
        if (minimumHeight() != needed) setMinimumHeight(needed);
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        fit();
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        // In the middle of the title line, level with the title.
        p.translate(0, (height() - _plot->legend_height(width())) / 2);
        _plot->paint_legend(p, width());
    }

private:
    const AgreementPlot *_plot;
};

} // namespace

AgreementPlot::AgreementPlot(QWidget *parent) : QWidget(parent)
{
    // Without tracking, move events arrive only while a button is held, and hovering would show no
    // tooltip.
    setMouseTracking(true);
    setAccessibleName(QStringLiteral("Agreement per round"));
    setAccessibleDescription(AgreementChart::summary({}));
}

QRectF AgreementPlot::_area() const
{
    // At least 1 by 1, so a tiny widget gives no empty or negative area: a width of 40 would leave
    // 40 - 34 - 12 = -6.
    return QRectF(LEFT, TOP, std::max(1.0, width() - LEFT - RIGHT), std::max(1.0, height() - TOP - BOTTOM));
}

// Takes a position in the list, not a round number. In an area 400 wide, four rounds get a step of
// 100 and sit 50, 150, 250 and 350 from the left edge.
double AgreementPlot::_x_of(int index) const
{
    const QRectF area = _area();
    const qsizetype count = _figures ? _figures->size() : 0;
    // A single round sits in the middle. This also keeps a count of 0 out of the division below.
    if (count <= 1) return area.center().x();
    // Half a step of room at both ends, so the first and last marks are not cut.
    const double step = area.width() / double(count);
    return area.left() + step * (index + 0.5);
}

double AgreementPlot::_y_of(double value) const
{
    const QRectF area = _area();
    // Widget y grows downwards, so values are measured up from the bottom: 0.25 in an area 200
    // high lies 50 above it. Values outside 0 to 1 are drawn on the nearest edge.
    return area.bottom() - std::clamp(value, 0.0, 1.0) * area.height();
}

// Gives the list position of the round nearest in x, or nothing without figures or more than 8
// pixels beside the area. The height of the point plays no part, so the whole column responds.
std::optional<int> AgreementPlot::round_at(QPoint point) const
{
    if (!_figures || _figures->isEmpty()) return std::nullopt;
    const QRectF area = _area();
    if (point.x() < area.left() - 8 || point.x() > area.right() + 8) return std::nullopt;
    int nearest = 0;
    for (int n = 1; n < _figures->size(); ++n) {
        // Strictly nearer, so a point halfway between two rounds goes to the earlier one.
        if (std::abs(_x_of(n) - point.x()) < std::abs(_x_of(nearest) - point.x())) nearest = n;
    }
    return nearest;
}

void AgreementPlot::mouseMoveEvent(QMouseEvent *event)
{
    const std::optional<int> hovered = round_at(event->position().toPoint());
    // Repaints only when another round is hovered, while the tooltip below follows every move.
    if (hovered != _hovered) {
        _hovered = hovered;
        update();
    }
    if (hovered) {
        const RoundFigures &figures = _figures->at(*hovered);
        // Stays empty for a round the judge gave no figure, so the tooltip leaves the line out
        // instead of showing a confidence of 0.
        std::optional<double> judged;
        if (_judge_confidence && _judge_confidence->contains(figures.round))
            judged = _judge_confidence->value(figures.round);
        QToolTip::showText(event->globalPosition().toPoint(), AgreementChart::describe(figures, judged),
                           this);
    } else
        QToolTip::hideText();
}

void AgreementPlot::leaveEvent(QEvent *)
{
    _hovered.reset();
    update();
}

// Built anew on each call, so the entries follow the current colours and judge figures. Measuring
// and painting both start from this list, which keeps them in agreement. Each glyph function is
// given the centre of its mark.
QList<AgreementPlot::LegendEntry> AgreementPlot::_legend() const
{
    const auto line = [](const QColor &color, Qt::PenStyle style) {
        return [color, style](QPainter &p, QPointF at) {
            p.setPen(QPen(color, 2, style));
            p.drawLine(at - QPointF(8, 0), at + QPointF(8, 0));
        };
    };
    QList<LegendEntry> entries{
        {QStringLiteral("Pair similarity"),
         [line, color = _similarity_color](QPainter &p, QPointF at) {
             line(color, Qt::SolidLine)(p, at);
             p.setPen(Qt::NoPen);
             p.setBrush(color);
             p.drawEllipse(at, 3, 3);
             // The brush must be cleared here: the square of the next entry sets none and would be
             // filled with this colour.
             p.setBrush(Qt::NoBrush);
         }},
        {QStringLiteral("Stability"),
         [line, color = _stability_color](QPainter &p, QPointF at) {
             line(color, Qt::DashLine)(p, at);
             p.setPen(QPen(color, 1.5));
             p.drawRect(QRectF(at - QPointF(4, 4), QSizeF(8, 8)));
         }},
        {QStringLiteral("Threshold 0.58"), line(_threshold_color, Qt::DashLine)},
        {QStringLiteral("Veto"),
         [color = _veto_color](QPainter &p, QPointF at) {
             p.setPen(QPen(color, 2));
             p.drawLine(at + QPointF(-4, -4), at + QPointF(4, 4));
             p.drawLine(at + QPointF(-4, 4), at + QPointF(4, -4));
         }},
        {QStringLiteral("Consensus"),
         [color = _verdict_color](QPainter &p, QPointF at) {
             p.setPen(Qt::NoPen);
             p.setBrush(color);
             p.drawPolygon(QPolygonF(
                 {at + QPointF(0, -5), at + QPointF(5, 0), at + QPointF(0, 5), at + QPointF(-5, 0)}));
             p.setBrush(Qt::NoBrush);
         }},
    };
    // Listed only while there are judge figures, so the legend's width and height can change with
    // the data.
    if (_judge_confidence && !_judge_confidence->isEmpty())
        entries.append({QStringLiteral("Judge confidence"), [color = _judge_color](QPainter &p, QPointF at) {
                            p.setPen(QPen(color, 2, Qt::DotLine));
                            p.drawLine(at - QPointF(8, 0), at + QPointF(8, 0));
                            p.setPen(Qt::NoPen);
                            p.setBrush(color);
                            p.drawRect(QRectF(at - QPointF(3, 3), QSizeF(6, 6)));
                            p.setBrush(Qt::NoBrush);
                        }});
    return entries;
}

// Fills lines from left to right and gives the top left corner of each entry. With a width of 200
// and entries 90, 80 and 60 wide, the first two start at 0 and 104; the third would start at 198
// and end past 200, so it opens a second line.
QList<QPointF> AgreementPlot::_legend_places(int width, int *height) const
{
    const QFontMetricsF metrics(font());
    // At least 12, so that with a tiny font the glyphs, up to 10 high, do not touch those of the
    // next line.
    const double line = std::ceil(std::max(metrics.height(), 12.0));
    QList<QPointF> places;
    double x = 0, y = 0;
    for (const LegendEntry &entry : _legend()) {
        const double wide = GLYPH + GLYPH_GAP + metrics.horizontalAdvance(entry.label);
        // An entry already at the start of a line stays there even if it is too wide; wrapping it
        // would only leave an empty line above.
        if (x > 0 && x + wide > width) {
            x = 0;
            y += line;
        }
        places.append(QPointF(x, y));
        x += wide + ENTRY_GAP;
    }
    // Here y is the top of the last line, so one more line height completes the total.
    if (height) *height = int(y + line);
    return places;
}

int AgreementPlot::legend_height(int width) const
{
    int height = 0;
    _legend_places(width, &height);
    return height;
}

// With one_line the width of all entries in a row, otherwise that of the widest one. Entries 90
// and 60 wide give 90 + 14 + 60 = 164 or 90.
int AgreementPlot::legend_width(bool one_line) const
{
    const QFontMetricsF metrics(font());
    double width = 0;
    for (const LegendEntry &entry : _legend()) {
        const double wide = GLYPH + GLYPH_GAP + metrics.horizontalAdvance(entry.label);
        width = one_line ? width + wide + ENTRY_GAP : std::max(width, wide + ENTRY_GAP);
    }
    // Every entry was counted with a gap behind it, and the last one needs none. Rounding up keeps
    // legend_height() from wrapping at exactly this width.
    return int(std::ceil(width - ENTRY_GAP));
}

// The width must be the one the height was asked for, or the lines break elsewhere and may run out
// of the widget.
void AgreementPlot::paint_legend(QPainter &p, int width) const
{
    p.setRenderHint(QPainter::Antialiasing);
    p.setFont(font());
    const QFontMetricsF metrics(font());
    // Whole, not faded as the scale's labels: the title line's panel may be paler than the well.
    const QColor text = palette().color(QPalette::WindowText);
    const QList<LegendEntry> entries = _legend();
    // Entries and places are matched by position, which works because both follow the order of
    // _legend().
    const QList<QPointF> places = _legend_places(width);
    const double middle = std::ceil(std::max(metrics.height(), 12.0)) / 2;
    for (qsizetype n = 0; n < entries.size(); ++n) {
        const QPointF at = places.at(n) + QPointF(0, middle);
        entries.at(n).glyph(p, at + QPointF(GLYPH / 2, 0));
        p.setPen(text);
        // The text is drawn from its baseline. An ascent of 12 and a descent of 4 put it 4 below
        // the middle, so the letters span 8 above to 8 below, level with the glyph.
        p.drawText(QPointF(at.x() + GLYPH + GLYPH_GAP, at.y() + (metrics.ascent() - metrics.descent()) / 2),
                   entries.at(n).label);
    }
}

// Paints from back to front: background, grid and threshold, guide bands, the series, then veto
// and verdict marks, so the marks that matter most are never covered by a line.
void AgreementPlot::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // The style sheet's background and border for this widget.
    QStyleOption option;
    option.initFrom(this);
    // A QWidget subclass that paints itself gets no style sheet background unless it draws this
    // primitive.
    style()->drawPrimitive(QStyle::PE_Widget, &option, &p, this);
    p.setRenderHint(QPainter::Antialiasing);

    const QRectF area = _area();
    const QColor text = palette().color(QPalette::WindowText);
    QColor muted = text;
    muted.setAlphaF(0.7f);
    const QFontMetricsF metrics(font());

    // Value grid with labels at 0, 0.5 and 1.
    for (const double value : {0.0, 0.25, 0.5, 0.75, 1.0}) {
        const double y = _y_of(value);
        p.setPen(QPen(_grid_color, 1));
        p.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
        // Comparing for equality is exact here, since both values come from the same list of
        // literals. These two grid lines carry no label.
        if (value == 0.25 || value == 0.75) continue;
        p.setPen(muted);
        // The box ends 6 short of the area, and the text is set against that end.
        p.drawText(QRectF(0, y - 8, LEFT - 6, 16), Qt::AlignRight | Qt::AlignVCenter,
                   QString::number(value, 'g', 2));
    }
    // The threshold, dashed.
    {
        QPen pen(_threshold_color, 1.2, Qt::DashLine);
        p.setPen(pen);
        const double y = _y_of(THRESHOLD);
        p.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
    }

    // Grid and threshold are already drawn, so an empty chart still shows its scale. Past this
    // return there is at least one round, which figures.last() below relies on.
    if (!_figures || _figures->isEmpty()) {
        p.setPen(muted);
        // Below the threshold's dashed line, so the two never cross.
        const QRectF below(QPointF(area.left(), _y_of(0.5)), QPointF(area.right(), _y_of(0.0)));
        p.drawText(below, Qt::AlignCenter, QStringLiteral("No complete round yet"));
        return;
    }
    const QList<RoundFigures> &figures = *_figures;

    // Round numbers under the area, thinned out to what fits.
    const double step = figures.size() > 1 ? _x_of(1) - _x_of(0) : area.width();
    // The last round's number stands for the widest label, as rounds run upwards; 8 more keeps
    // neighbours apart.
    const double label_width = metrics.horizontalAdvance(QString::number(figures.last().round)) + 8;
    // How many rounds share one label: a label 24 wide at a step of 10 gives 3, so every third
    // round is numbered.
    const int every = std::max(1, int(std::ceil(label_width / step)));
    p.setPen(muted);
    for (int n = 0; n < figures.size(); ++n) {
        if (n % every != 0 && n != figures.size() - 1) continue;
        // The last round is always numbered, so a regular label too close to it gives way. With 12
        // rounds and every = 5, positions 0, 5 and 11 are labelled and 10 is dropped.
        if (n != figures.size() - 1 && figures.size() - 1 - n < every) continue;
        const double x = _x_of(n);
        p.drawText(QRectF(x - 30, area.bottom() + 2, 60, 16), Qt::AlignHCenter | Qt::AlignTop,
                   QString::number(figures[n].round));
    }

    // The hovered round and the verdict's round as vertical guides.
    for (int n = 0; n < figures.size(); ++n) {
        // The hovered position is compared, not used as an index, so one beyond the end of a
        // shortened list simply matches no round.
        const bool hovered = _hovered == n;
        if (!figures[n].verdict && !hovered) continue;
        // A verdict's colour wins over the hover colour; hovering such a round only makes the band
        // stronger.
        QColor color = figures[n].verdict ? _verdict_color : text;
        color.setAlphaF(hovered ? 0.35f : 0.25f);
        // The band reaches half a step to each side, held between 3 and 10 pixels: a step of 30
        // gives a band 20 wide, a step of 2 still one of 6.
        p.fillRect(QRectF(_x_of(n) - std::max(3.0, std::min(step / 2, 10.0)), area.top(),
                          2 * std::max(3.0, std::min(step / 2, 10.0)), area.height()),
                   color);
    }

    // A dot is 6 wide, so from a step of 7 on neighbouring dots stay apart. Below that the lines
    // stand alone.
    const bool dots = step >= 7;
    // Hundreds of rounds to a few pixels each: smoothing the lines would cost far more than it shows.
    p.setRenderHint(QPainter::Antialiasing, step >= 3);
    // Stability often runs on or near pair similarity: it is drawn after it, dashed and with hollow
    // squares around the points, so the earlier line and its dots show through.
    enum class Marker { Dot, Square };
    const auto draw_series = [&](const QColor &color, Qt::PenStyle style, Marker marker, auto value_of) {
        QPolygonF line;
        p.setPen(QPen(color, 2, style, Qt::FlatCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        // Runs one past the end on purpose: the extra turn has no value and so draws the last
        // stretch. A round without a value breaks the line the same way, instead of being bridged.
        for (int n = 0; n <= figures.size(); ++n) {
            const std::optional<double> value = n < figures.size() ? value_of(figures[n]) : std::nullopt;
            if (value) {
                line.append(QPointF(_x_of(n), _y_of(*value)));
                continue;
            }
            p.drawPolyline(line);
            line.clear();
        }
        // A lone round has no line to show it, so its mark is drawn whatever the step.
        if (!dots && figures.size() > 1) return;
        if (marker == Marker::Dot) {
            p.setBrush(color);
            p.setPen(Qt::NoPen);
        } else {
            p.setBrush(Qt::NoBrush);
            p.setPen(QPen(color, 2));
        }
        for (int n = 0; n < figures.size(); ++n) {
            const std::optional<double> value = value_of(figures[n]);
            if (!value) continue;
            const QPointF at(_x_of(n), _y_of(*value));
            if (marker == Marker::Dot) {
                p.drawEllipse(at, 3, 3);
            } else {
                // A frame around the point and a small core: a dot under it still shows as a ring.
                p.drawRect(QRectF(at - QPointF(5, 5), QSizeF(10, 10)));
                p.fillRect(QRectF(at - QPointF(1.5, 1.5), QSizeF(3, 3)), color);
            }
        }
        p.setBrush(Qt::NoBrush);
    };
    // Every round has a pair similarity; wrapping it in an optional lets it share the code for
    // stability, which may be missing.
    draw_series(_similarity_color, Qt::SolidLine, Marker::Dot,
                [](const RoundFigures &f) { return std::optional<double>(f.pair_similarity); });
    draw_series(_stability_color, Qt::DashLine, Marker::Square,
                [](const RoundFigures &f) { return f.stability; });
    // The judge's confidence: a dotted line through square marks, so it reads apart from the
    // heuristic's figures even where the colours are hard to tell apart.
    if (_judge_confidence && !_judge_confidence->isEmpty()) {
        QPolygonF line;
        // Rounds without a confidence are skipped, not treated as breaks: figures at rounds 2 and
        // 5 are joined directly. A single figure shows as its square alone.
        for (int n = 0; n < figures.size(); ++n) {
            if (_judge_confidence->contains(figures[n].round))
                line.append(QPointF(_x_of(n), _y_of(_judge_confidence->value(figures[n].round))));
        }
        p.setPen(QPen(_judge_color, 2, Qt::DotLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(line);
        p.setPen(Qt::NoPen);
        p.setBrush(_judge_color);
        for (const QPointF &at : std::as_const(line))
            p.drawRect(QRectF(at - QPointF(3.5, 3.5), QSizeF(7, 7)));
        p.setBrush(Qt::NoBrush);
    }
    // Turned on again whatever the step, as the slanted marks below need it.
    p.setRenderHint(QPainter::Antialiasing);

    for (int n = 0; n < figures.size(); ++n) {
        const double x = _x_of(n);
        if (figures[n].vetoed) {
            // At a fixed height near the top edge, because a veto belongs to the round and not to
            // a value.
            const QPointF at(x, area.top() + 6);
            p.setPen(QPen(_veto_color, 2));
            p.drawLine(at + QPointF(-4, -4), at + QPointF(4, 4));
            p.drawLine(at + QPointF(-4, 4), at + QPointF(4, -4));
        }
        if (figures[n].verdict) {
            // Sits on the round's pair similarity and covers its dot. The outline in the window
            // colour sets it apart from the lines beneath.
            const QPointF at(x, _y_of(figures[n].pair_similarity));
            p.setPen(QPen(palette().color(QPalette::Window), 1.5));
            p.setBrush(_verdict_color);
            p.drawPolygon(QPolygonF(
                {at + QPointF(0, -7), at + QPointF(7, 0), at + QPointF(0, 7), at + QPointF(-7, 0)}));
            p.setBrush(Qt::NoBrush);
        }
    }
}

AgreementChart::AgreementChart(QWidget *parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("AgreementChart"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 2, 0, 0);
    column->setSpacing(2);
    auto *header = new QHBoxLayout;
    header->setSpacing(16);
    _title = new QLabel(QStringLiteral("Agreement per round"));
    _toggle = new QToolButton;
    _toggle->setText(QStringLiteral("Hide"));
    _toggle->setToolTip(QStringLiteral("Hide or show the agreement chart"));
    _toggle->setAutoRaise(true);
    _plot = new AgreementPlot;
    // The plot keeps the addresses of these members, so they may be refilled or assigned to but
    // must stay where they are.
    _plot->set_figures(&_figures);
    _plot->set_judge_confidence(&_judge_confidence);
    _plot->setMinimumHeight(66);
    // _changed() casts this pointer back to Legend, so no other kind of widget may be put here.
    _legend = new Legend(_plot);
    header->addWidget(_title);
    // The stretch gives the legend all spare width, so it wraps as late as possible.
    header->addWidget(_legend, 1);
    header->addWidget(_toggle);
    column->addLayout(header);
    column->addWidget(_plot);
    setAccessibleName(QStringLiteral("Agreement per round"));
    connect(_toggle, &QToolButton::clicked, this, [this] {
        set_chart_visible(!chart_visible());
        // Sent for a click only. A caller of set_chart_visible() gets no signal back.
        emit visibility_toggled(chart_visible());
    });
}

bool AgreementChart::chart_visible() const
{
    // Asks whether the plot was hidden explicitly. isVisible() would also be false while the
    // window around it is not shown.
    return !_plot->isHidden();
}

// Height of the title line from the title and the button alone; a legend wrapped to several lines
// is not counted.
int AgreementChart::title_height() const
{
    const QMargins margins = contentsMargins() + layout()->contentsMargins();
    return std::max(_title->sizeHint().height(), _toggle->sizeHint().height()) + margins.top() +
           margins.bottom();
}

// The title and the button stay, so the chart can be brought back.
void AgreementChart::set_chart_visible(bool visible)
{
    _plot->setVisible(visible);
    _legend->setVisible(visible);
    _toggle->setText(visible ? QStringLiteral("Hide") : QStringLiteral("Show"));
}

void AgreementChart::show_session(const Session &session)
{
    // The judge's confidence is not stored: another session's is dropped, the same session's kept.
    if (session.id != _session_id) {
        _session_id = session.id;
        _judge_confidence.clear();
    }
    // The callback below keeps this number by value and compares it with the newest one when the
    // work is done.
    const quint64 generation = ++_generation;
    auto *watcher = new QFutureWatcher<QList<RoundFigures>>(this);
    connect(watcher, &QFutureWatcher<QList<RoundFigures>>::finished, this, [this, watcher, generation] {
        // Released before the check, so a watcher whose result is discarded goes too.
        watcher->deleteLater();
        if (generation != _generation) return;
        QList<RoundFigures> figures = watcher->result();
        const qsizetype recomputed = figures.size();
        // Rounds that a run reported while this was computed follow the recomputed ones.
        for (const RoundFigures &live : std::as_const(_figures)) {
            if (live.round > recomputed) figures.append(live);
        }
        _figures = figures;
        _changed();
        // Sent once the new figures are in place; a request that was overtaken sends nothing.
        emit session_shown();
    });
    // The worker gets its own Session object, so the caller may change or drop theirs meanwhile.
    // The future is set after connecting, so a quick finish is not missed.
    watcher->setFuture(QtConcurrent::run([session] { return transcript_figures(session); }));
}

void AgreementChart::clear()
{
    // Makes a computation still running stale, or it would fill the emptied chart again.
    ++_generation;
    _figures.clear();
    _judge_confidence.clear();
    _session_id.clear();
    _changed();
}

// Drops this round and all later ones before appending: if round 3 of 5 is reported again, rounds
// 3 to 5 go and the new 3 becomes the last. This keeps the list in rising order.
void AgreementChart::add_round(const RoundFigures &figures)
{
    _figures.erase(std::remove_if(_figures.begin(), _figures.end(),
                                  [&](const RoundFigures &f) { return f.round >= figures.round; }),
                   _figures.end());
    _figures.append(figures);
    _changed();
}

// Sets the flag on every round, so an earlier mark is cleared. Without a round, or with one not in
// the list, no mark remains.
void AgreementChart::mark_verdict(std::optional<int> round)
{
    for (RoundFigures &f : _figures)
        f.verdict = round && f.round == *round;
    _changed();
}

void AgreementChart::add_judge_confidence(int round, double confidence)
{
    // A second figure for the same round replaces the first.
    _judge_confidence.insert(round, confidence);
    _changed();
}

// The x values are round numbers, not list positions, and rise because the map is sorted by its
// key.
QList<QPointF> AgreementChart::judge_series() const
{
    QList<QPointF> points;
    for (auto it = _judge_confidence.cbegin(); it != _judge_confidence.cend(); ++it)
        points.append(QPointF(it.key(), it.value()));
    return points;
}

QList<QPointF> AgreementChart::similarity_series() const
{
    QList<QPointF> points;
    for (const RoundFigures &f : _figures)
        points.append(QPointF(f.round, f.pair_similarity));
    return points;
}

// Rounds without a stability are left out, so this list can be shorter than similarity_series().
QList<QPointF> AgreementChart::stability_series() const
{
    QList<QPointF> points;
    for (const RoundFigures &f : _figures) {
        if (f.stability) points.append(QPointF(f.round, *f.stability));
    }
    return points;
}

QList<int> AgreementChart::veto_rounds() const
{
    QList<int> rounds;
    for (const RoundFigures &f : _figures) {
        if (f.vetoed) rounds.append(f.round);
    }
    return rounds;
}

std::optional<int> AgreementChart::verdict_round() const
{
    for (const RoundFigures &f : _figures) {
        if (f.verdict) return f.round;
    }
    return std::nullopt;
}

// Lines for a veto, a verdict and the judge appear only where they apply. The ratio is a fraction
// shown as a whole percentage: 0.667 becomes 67%.
QString AgreementChart::describe(const RoundFigures &f, std::optional<double> judge_confidence)
{
    QStringList lines = {
        QStringLiteral("Round %1").arg(f.round),
        QStringLiteral("Pair similarity: %1").arg(two_places(f.pair_similarity)),
        QStringLiteral("Stability: %1")
            .arg(f.stability ? two_places(*f.stability) : QStringLiteral("none (first round)")),
        QStringLiteral("Agreeing replies: %1%").arg(std::lround(f.agreement_ratio * 100)),
        QStringLiteral("Shared important tokens: %1").arg(f.shared_tokens),
    };
    if (f.vetoed) lines << QStringLiteral("A reply disagrees: no consensus possible");
    if (f.verdict) lines << QStringLiteral("Consensus reached on this round");
    if (judge_confidence) lines << QStringLiteral("Judge confidence: %1").arg(two_places(*judge_confidence));
    return lines.join(QLatin1Char('\n'));
}

// One sentence for screen readers, such as "3 complete rounds; last round: pair similarity 0.61,
// stability 0.55; verdict at round 3".
QString AgreementChart::summary(const QList<RoundFigures> &figures, const QMap<int, double> &judge_confidence)
{
    if (figures.isEmpty()) return QStringLiteral("No complete round yet");
    const RoundFigures &last = figures.constLast();
    QString text = figures.size() == 1 ? QStringLiteral("1 complete round")
                                       : QStringLiteral("%1 complete rounds").arg(figures.size());
    text += QStringLiteral("; last round: pair similarity %1, stability %2")
                .arg(two_places(last.pair_similarity),
                     last.stability ? two_places(*last.stability) : QStringLiteral("none"));
    for (const RoundFigures &f : figures) {
        if (f.verdict) text += QStringLiteral("; verdict at round %1").arg(f.round);
    }
    // lastKey() and last() need a filled map. They give the highest judged round, which may be
    // earlier than the last complete one.
    if (!judge_confidence.isEmpty())
        text += QStringLiteral("; the judge's confidence at round %1: %2")
                    .arg(judge_confidence.lastKey())
                    .arg(two_places(judge_confidence.last()));
    return text;
}

// To be called after the figures or confidences change, since the plot and the legend do not
// notice by themselves.
void AgreementChart::_changed()
{
    _plot->setAccessibleDescription(summary(_figures, _judge_confidence));
    _plot->update();
    // The judge's entry comes and goes with its figures.
    static_cast<Legend *>(_legend)->fit();
    // The preferred width changes with the entries even when the minimum height does not, so the
    // layout has to be told separately.
    _legend->updateGeometry();
    _legend->update();
}
