#pragma once

#include "core/text.h"

#include <QString>
#include <stdexcept>

// Every failure of the system is an exception carrying a readable text (UTF-8 in what()).
class Error : public std::runtime_error
{
public:
    explicit Error(const QString &message) : std::runtime_error(message.toStdString()), _message(message) {}
    QString message() const { return _message; }

private:
    QString _message;
};

// A file could not be written, read or removed.
class StoreError : public Error
{
public:
    using Error::Error;
};

// Stored data that the readers refuse (not an object, a member of the wrong type).
class FormatError : public Error
{
public:
    using Error::Error;
};

// The text of any exception, for the places that show failures to the user.
inline QString error_text(const std::exception &e)
{
    if (auto *ours = dynamic_cast<const Error *>(&e)) return ours->message();
    return from_utf8(e.what());
}
