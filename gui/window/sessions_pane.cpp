/*
 * Builds the sessions column: a search field that works on the list below it, the list with all
 * the spare height, and a row of buttons underneath.
 */
#include "gui/window/sessions_pane.h"

#include "gui/sessions/session_search.h"
#include "gui/sessions/session_sidebar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

// Members are initialized in the order the class declares them, so session_list exists before
// session_search receives it.
SessionsPane::SessionsPane(const QString &directory, QWidget *parent)
    : QFrame(parent), session_list(new SessionSidebar(directory)),
      session_search(new SessionSearch(session_list)), new_btn(new QPushButton(QStringLiteral("New"))),
      open_btn(new QPushButton(QStringLiteral("Open"))), delete_btn(new QPushButton(QStringLiteral("Delete")))
{
    setObjectName(QStringLiteral("Panel"));
    // Installed on the panel, so the widgets added below, created without a parent, become its
    // children and are deleted with it.
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(6, 4, 6, 6);
    column->setSpacing(4);
    column->addWidget(new QLabel(QStringLiteral("Sessions")));
    column->addWidget(session_search);
    // Long titles end in an ellipsis at the pane's edge; widening the pane shows more.
    session_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    session_list->setTextElideMode(Qt::ElideRight);
    column->addWidget(session_list, 1);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(4);
    for (QPushButton *button : {new_btn, open_btn, delete_btn})
        buttons->addWidget(button);
    column->addLayout(buttons);
}
