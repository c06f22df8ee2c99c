/*
 * Swaps both variables on construction, puts them back on destruction, and builds the expected
 * folders from the temporary path.
 */
#include "support/temp_home.h"

TempHome::TempHome()
    : _old_home(qgetenv("HOME")), _old_cache(qgetenv("XDG_CACHE_HOME")),
      _had_cache(qEnvironmentVariableIsSet("XDG_CACHE_HOME"))
{
    qputenv("HOME", _dir.path().toUtf8());
    qunsetenv("XDG_CACHE_HOME");
}

TempHome::~TempHome()
{
    qputenv("HOME", _old_home);
    // qgetenv returns an empty array for both unset and empty, so the flag decides.
    if (_had_cache)
        qputenv("XDG_CACHE_HOME", _old_cache);
    else
        qunsetenv("XDG_CACHE_HOME");
}

QString TempHome::data_dir() const
{
    return _dir.path() + QStringLiteral("/.local/share/Tavrin");
}

QString TempHome::cache_dir() const
{
    return _dir.path() + QStringLiteral("/.cache/Tavrin");
}
