#pragma once

#include <QString>
#include <QTemporaryDir>

// Points HOME at a fresh temporary folder for the life of the object, and unsets XDG_CACHE_HOME,
// so nothing a test does touches the real home or cache. Construct it before anything asks for
// the data folder.
class TempHome
{
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome &) = delete;
    TempHome &operator=(const TempHome &) = delete;

    QString path() const { return _dir.path(); }
    // ~/.local/share/Tavrin inside the temporary home.
    QString data_dir() const;
    // ~/.cache/Tavrin inside the temporary home.
    QString cache_dir() const;

private:
    QTemporaryDir _dir;
    QByteArray _old_home;
    QByteArray _old_cache;
    bool _had_cache = false;
};
