#pragma once

#include <QString>
#include <QTemporaryDir>

// Points HOME at a fresh temporary folder for the life of the object, so nothing a test does
// touches the real home. Construct it before anything asks for the data folder.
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

private:
    QTemporaryDir _dir;
    QByteArray _old_home;
};
