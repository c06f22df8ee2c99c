#include "utils/paths.h"

#include "core/atomic_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {

// An installed build keeps its data in ../share/tavrin beside bin/; a build run from the tree
// reads the resource files from the source root.
QString resource_base()
{
    if (QCoreApplication::instance()) {
        const QString installed =
            QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/tavrin"));
        if (QFileInfo(installed).isDir()) return installed;
    }
    return QStringLiteral(TAVRIN_SOURCE_ROOT);
}

QString ensure_folder(const QString &path)
{
    make_folders(path);
    return path;
}

} // namespace

QString resource_path(const QString &relative)
{
    return resource_base() + QLatin1Char('/') + relative;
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
    // The base directory specification: a relative value is invalid and is ignored.
    const QString xdg = qEnvironmentVariable("XDG_CACHE_HOME");
    const QString base = QDir::isAbsolutePath(xdg) ? xdg : QDir::homePath() + QStringLiteral("/.cache");
    return ensure_folder(QDir::cleanPath(base) + QStringLiteral("/Tavrin"));
}
