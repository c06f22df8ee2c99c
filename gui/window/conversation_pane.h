#pragma once

#include <QFrame>

class AgreementChart;
class ConversationView;
class QCheckBox;
class QSplitter;
class RemarkEntry;
class RoundProgress;

// The conversation pane: the view with the round's progress, the remark entry and Rendered under
// it, and the agreement chart under a splitter handle the user drags; Hide folds the chart to its
// title line. The pane owns these widgets; the window connects their signals.
class ConversationPane : public QFrame
{
    Q_OBJECT

public:
    // The chart's height when nobody has moved the boundary.
    static constexpr int DEFAULT_CHART_HEIGHT = 100;

    explicit ConversationPane(QWidget *parent = nullptr);

    QCheckBox *const rendered_box;
    ConversationView *const chat;
    RoundProgress *const round_progress;
    RemarkEntry *const remark_entry;
    AgreementChart *const agreement_chart;
    QSplitter *const splitter;

    // The chart's height while it is unfolded: the user's, or the default.
    int chart_height() const { return _chart_height; }
    void set_chart_height(int height);
    bool chart_folded() const;
    void set_chart_folded(bool folded);

signals:
    // The user moved the boundary or folded or unfolded the chart.
    void layout_changed();

private:
    void _apply_split();
    int _chart_height = DEFAULT_CHART_HEIGHT;
};
