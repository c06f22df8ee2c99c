#include "support/temp_home.h"

TempHome::TempHome() : _old_home(qgetenv("HOME"))
{
    qputenv("HOME", _dir.path().toUtf8());
}

TempHome::~TempHome()
{
    qputenv("HOME", _old_home);
}

QString TempHome::data_dir() const
{
    return _dir.path() + QStringLiteral("/.local/share/Tavrin");
}
