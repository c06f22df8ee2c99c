/*
 * Works out where the program reads its resources and keeps its per-user files. Resource paths are
 * only computed, while the user folders pass through ensure_folder, so asking for one also creates
 * it.
 */
#include "utils/paths.h"

#include "core/store/atomic_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {

QString ensure_folder(const QString &path)
{
    make_folders(path);
    return path;
}

} // namespace

QString resource_base(const QString &application_dir)
{
    // cleanPath folds the ".." as text: "/opt/t/bin" gives "/opt/t/share/tavrin". An empty folder
    // stays empty, since joining it would name a path at the filesystem root.
    const QString installed = application_dir.isEmpty()
                                  ? QString()
                                  : QDir::cleanPath(application_dir + QStringLiteral("/../share/tavrin"));
#ifdef TAVRIN_SOURCE_ROOT
    if (installed.isEmpty() || !QFileInfo(installed).isDir()) return QStringLiteral(TAVRIN_SOURCE_ROOT);
#endif
    return installed;
}

QString resource_path(const QString &relative)
{
    // Without an application object there is no binary's folder to start from.
    const QString folder = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
    return resource_base(folder) + QLatin1Char('/') + relative;
}

QString app_data_dir()
{
    return ensure_folder(QDir::homePath() + QStringLiteral("/.local/share/Tavrin"));
}

QString session_dir()
{
    return ensure_folder(app_data_dir() + QStringLiteral("/sessions"));
}

QString settings_path()
{
    return app_data_dir() + QStringLiteral("/settings.json");
}

QString cache_dir()
{
    // XDG rules: a relative value is invalid and is ignored.
    const QString xdg = qEnvironmentVariable("XDG_CACHE_HOME");
    // An unset variable reads as an empty string, which is not absolute, so it too falls back to
    // ~/.cache.
    const QString base = QDir::isAbsolutePath(xdg) ? xdg : QDir::homePath() + QStringLiteral("/.cache");
    // cleanPath drops a trailing slash: "/tmp/c/" gives "/tmp/c/Tavrin".
    return ensure_folder(QDir::cleanPath(base) + QStringLiteral("/Tavrin"));
}
