#pragma once
// The modal folder chooser of both programs.

#include <QString>

class QWidget;

namespace kv {

// Option flags of each program: file-system folders only; the updater adds a status line.
constexpr int kFolderSelQuillon = 1;
constexpr int kFolderSelTarvex = 5;

// Shows the folder chooser owned by the window; returns the chosen folder's full path (no
// closing separator except for the root), or the empty text when cancelled.
QString Folder_Sel(QWidget* owner, const QString& title, int flags);

}  // namespace kv
