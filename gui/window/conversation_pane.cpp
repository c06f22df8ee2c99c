/*
 * Stacks the reading column over the agreement chart in a vertical splitter and keeps the boundary
 * where the user left it. Two pieces of state decide the layout: _chart_height, the height the
 * chart has when unfolded, and the chart's own visibility. A drag writes the height; the toggle
 * and the setters go through _apply_split, which turns both into splitter sizes.
 */
#include "gui/window/conversation_pane.h"

#include "gui/chart/agreement_chart.h"
#include "gui/conversation/conversation_view.h"
#include "gui/conversation/remark_entry.h"
#include "gui/conversation/round_progress.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QSplitter>
#include <QVBoxLayout>

ConversationPane::ConversationPane(QWidget *parent)
    : QFrame(parent), rendered_box(new QCheckBox(QStringLiteral("Rendered"))), chat(new ConversationView),
      round_progress(new RoundProgress), remark_entry(new RemarkEntry), agreement_chart(new AgreementChart),
      splitter(new QSplitter(Qt::Vertical))
{
    setObjectName(QStringLiteral("Panel"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(6, 4, 6, 4);
    column->setSpacing(4);

    // The view with what belongs under it, and the chart: the splitter gives every new pixel to
    // the view.
    auto *reading = new QWidget;
    auto *reading_column = new QVBoxLayout(reading);
    reading_column->setContentsMargins(0, 0, 0, 0);
    reading_column->setSpacing(4);
    reading_column->addWidget(chat, 1);
    reading_column->addWidget(round_progress);
    // Rendered shares the remark's line: a title line over the view would take a line of text.
    auto *under = new QHBoxLayout;
    under->setSpacing(8);
    under->addWidget(remark_entry, 1);
    under->addWidget(rendered_box);
    reading_column->addLayout(under);
    splitter->addWidget(reading);
    splitter->addWidget(agreement_chart);
    splitter->setChildrenCollapsible(false);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 0);
    splitter->setHandleWidth(5);
    column->addWidget(splitter, 1);
    // Must follow both addWidget calls: handle(1), used there, exists only once the splitter has
    // its second child.
    _apply_split();

    connect(splitter, &QSplitter::splitterMoved, this, [this] {
        // Folded, the second size is the title line's height. Storing it would lose the height to
        // return to when the chart is unfolded.
        if (chart_folded()) return;
        _chart_height = splitter->sizes().at(1);
        emit layout_changed();
    });
    connect(agreement_chart, &AgreementChart::visibility_toggled, this, [this] {
        _apply_split();
        emit layout_changed();
    });
}

void ConversationPane::set_chart_height(int height)
{
    _chart_height = std::max(height, agreement_chart->minimumSizeHint().height());
    _apply_split();
}

bool ConversationPane::chart_folded() const
{
    return !agreement_chart->chart_visible();
}

void ConversationPane::set_chart_folded(bool folded)
{
    agreement_chart->set_chart_visible(!folded);
    _apply_split();
}

void ConversationPane::_apply_split()
{
    // Folded, the chart is its title line and the boundary cannot be dragged open.
    const bool folded = chart_folded();
    const int title = agreement_chart->title_height();
    agreement_chart->setMaximumHeight(folded ? title : QWIDGETSIZE_MAX);
    // handle(1) is the boundary between the two children; handle(0) is the hidden one before the
    // first.
    splitter->handle(1)->setEnabled(!folded);
    // Before the first layout the splitter's height may be too small to divide. With a height of
    // 30 and a chart of 100 the total becomes 200, giving 100 and 100; at 600 it gives 500 and
    // 100.
    const int total = std::max(splitter->height(), 2 * _chart_height);
    const int chart = folded ? title : _chart_height;
    splitter->setSizes({total - chart, chart});
}
