#pragma once

#include "core/models.h"
#include "core/ollama_client.h"

#include <QList>
#include <QPair>
#include <QString>

// Mode name -> instruction text, in the order of the mode box.
extern const QList<QPair<QString, QString>> MODE_PROMPTS;

// The instruction text of a mode; "Discussion"'s for an unknown name (exact comparison).
QString mode_instruction(const QString &mode);

QString system_prompt(const Session &session, const QString &model_name);

// ("system", system_prompt), ("user", transcript and turn instruction).
ChatMessages build_messages(const Session &session, const QString &model_name);
