/*
 * Puts a line edit and a Send button in one row and leads both Return and a click into the same
 * send(), so the two ways cannot differ.
 */
#include "gui/conversation/remark_entry.h"

#include <QHBoxLayout>

RemarkEntry::RemarkEntry(QWidget *parent) : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    _edit = new QLineEdit;
    _edit->setPlaceholderText(QStringLiteral("Add to the conversation…"));
    _edit->setAccessibleName(QStringLiteral("Add to the conversation"));
    _edit->setToolTip(
        QStringLiteral("A remark of yours; the next model to speak reads it (Return sends it)"));
    _send = new QPushButton(QStringLiteral("Send"));
    _send->setAccessibleName(QStringLiteral("Send"));
    _send->setToolTip(QStringLiteral("Add the remark to the conversation (Return)"));
    row->addWidget(_edit, 1);
    row->addWidget(_send);

    connect(_edit, &QLineEdit::returnPressed, this, &RemarkEntry::send);
    connect(_send, &QPushButton::clicked, this, &RemarkEntry::send);
}

QString RemarkEntry::text() const
{
    return _edit->text();
}

void RemarkEntry::set_text(const QString &text)
{
    _edit->setText(text);
}

void RemarkEntry::send()
{
    // send() is public and can be called while the entry is disabled; the typed text then stays.
    if (!isEnabled()) return;
    const QString remark = _edit->text().trimmed();
    if (remark.isEmpty()) return;
    // Emptied before the signal, so a directly connected slot that calls set_text() keeps its
    // text.
    _edit->clear();
    emit sent(remark);
}
