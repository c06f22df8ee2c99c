/*
 * Keeps the heuristic at index 0 with an empty string as its data and each model under its own
 * name, so the choice is read from the item's data, not from its label.
 */
#include "gui/models/judge_box.h"

JudgeBox::JudgeBox(QWidget *parent) : QComboBox(parent)
{
    addItem(heuristic_text(), QString());
    setAccessibleName(QStringLiteral("Judge"));
    setToolTip(QStringLiteral("Who decides after each round whether the models agree: the local heuristic, "
                              "or a model that also writes the conclusion at the end"));
    setSizeAdjustPolicy(QComboBox::AdjustToContents);
}

void JudgeBox::set_models(const QStringList &models)
{
    // Read before clear(), which drops the current item and the choice with it.
    const QString chosen = judge();
    clear();
    addItem(heuristic_text(), QString());
    for (const QString &model : models)
        addItem(model, model);
    set_judge(chosen);
}

QString JudgeBox::judge() const
{
    return currentData().toString();
}

void JudgeBox::set_judge(const QString &model)
{
    if (model.isEmpty()) {
        setCurrentIndex(0);
        return;
    }
    int index = findData(model);
    if (index < 0) {
        addItem(model, model);
        index = count() - 1;
    }
    setCurrentIndex(index);
}
