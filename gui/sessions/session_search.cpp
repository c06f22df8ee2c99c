/*
 * Puts a search field above two status labels and connects them to the sidebar, which does the
 * searching. Text changes go out to the sidebar; its signals come back as match counts, indexing
 * progress or a failure reason. All label updates pass through one helper that hides a label with
 * no text. An event filter on the field gives Escape a local meaning while something is typed.
 */
#include "gui/sessions/session_search.h"

#include <QKeyEvent>
#include <QVBoxLayout>

namespace {

// Digits in groups of three with commas, whatever the desktop's language: the program's texts
// are English.
QString grouped(qint64 number)
{
    QString digits = QString::number(number < 0 ? -number : number);
    // Working from the right keeps the positions still to come valid. 1234567 has seven digits: a
    // comma goes in at 4, then at 1, giving 1,234,567. A three-digit number starts at 0 and gets
    // none.
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, QLatin1Char(','));
    return number < 0 ? QLatin1Char('-') + digits : digits;
}

} // namespace

SessionSearch::SessionSearch(SessionSidebar *sidebar, QWidget *parent) : QWidget(parent), _sidebar(sidebar)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    field = new QLineEdit;
    field->setObjectName(QStringLiteral("SessionSearch"));
    field->setPlaceholderText(QStringLiteral("Search sessions"));
    field->setAccessibleName(QStringLiteral("Search sessions"));
    field->setToolTip(QStringLiteral("Show only the sessions whose title, topic or messages hold every word "
                                     "typed (Ctrl+F; Esc clears)"));
    field->setClearButtonEnabled(true);
    field->installEventFilter(this);
    column->addWidget(field);
    // Their texts are what a screen reader says: no names of their own.
    matches_label = new QLabel;
    progress_label = new QLabel;
    progress_label->setWordWrap(true);
    // Both labels start hidden, so they take no room in the layout until there is something to
    // say.
    for (QLabel *label : {matches_label, progress_label}) {
        label->hide();
        column->addWidget(label);
    }

    connect(field, &QLineEdit::textChanged, sidebar, &SessionSidebar::search);
    // A negative count means there is no result to report and hides the label, whereas 0 is a real
    // result and shows "No matches".
    connect(sidebar, &SessionSidebar::search_shown, this,
            [this](int matches) { _set(matches_label, matches < 0 ? QString() : matches_text(matches)); });
    connect(sidebar, &SessionSidebar::indexing, this, [this](qsizetype done, qsizetype total) {
        // Progress disappears once done reaches total, so "5 of 5" is never shown.
        _set(progress_label, shows_progress(total) && done < total ? indexing_text(done, total) : QString());
    });
    connect(sidebar, &SessionSidebar::indexed, this, [this] { _set(progress_label, QString()); });
    connect(sidebar, &SessionSidebar::search_failed, this, [this](const QString &reason) {
        // The failure shares the progress label, so later progress or an indexed signal replaces
        // or clears it.
        _set(progress_label, QStringLiteral("Search is unavailable: %1").arg(reason));
    });
}

void SessionSearch::focus_field()
{
    field->setFocus(Qt::ShortcutFocusReason);
    // Selecting the old text lets the next key typed replace it.
    field->selectAll();
}

QString SessionSearch::matches_text(int matches)
{
    if (matches == 0) return QStringLiteral("No matches");
    if (matches == 1) return QStringLiteral("1 match");
    return QStringLiteral("%1 matches").arg(grouped(matches));
}

QString SessionSearch::indexing_text(qsizetype done, qsizetype total)
{
    return QStringLiteral("Indexing %1 of %2 sessions…").arg(grouped(done), grouped(total));
}

bool SessionSearch::eventFilter(QObject *watched, QEvent *event)
{
    // Escape with text in the field clears it, before the window's Escape (Stop) sees the key;
    // in an empty field it goes on to the window.
    if (watched == field &&
        (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress)) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier && !field->text().isEmpty()) {
            // Qt sends ShortcutOverride first, and accepting it makes the key arrive as an
            // ordinary KeyPress. Clearing waits for that second event: done on the first, the
            // field would already be empty and the KeyPress would pass on. The clear also emits
            // textChanged, so the sidebar receives the empty search.
            if (event->type() == QEvent::KeyPress) field->clear();
            event->accept();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SessionSearch::_set(QLabel *label, const QString &text)
{
    // Setting text only when it differs spares needless updates during frequent progress signals;
    // visibility is set regardless, following whether the text is empty.
    if (label->text() != text) label->setText(text);
    label->setVisible(!text.isEmpty());
}
