#pragma once

#include <QString>

// The resource base directory joined with a relative path ("app_icon.png",
// "assets/qss/light.qss"). Neither checks nor creates anything.
QString resource_path(const QString &relative);

// The resource base of a program whose binary lies in application_dir: ../share/tavrin beside
// it when that folder exists (an installed package, or one unpacked anywhere), else the source
// root of a build that keeps one (a run from the build tree), else that share folder all the same.
QString resource_base(const QString &application_dir);

// ~/.local/share/Tavrin, created with every missing parent on each call. Throws StoreError
// when it cannot be created (no permission, a file in its place).
QString app_data_dir();

// ~/.local/share/Tavrin/sessions, created (with the data folder) on each call.
QString session_dir();

// ~/.local/share/Tavrin/settings.json; creates the data folder but never the file.
QString settings_path();

// The per-user cache folder, $XDG_CACHE_HOME/Tavrin when that variable holds an absolute path,
// else ~/.cache/Tavrin; created with every missing parent on each call. Holds only what the
// program can make again from its data (the search index). Throws StoreError like app_data_dir.
QString cache_dir();
