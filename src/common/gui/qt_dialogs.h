#pragma once
// The Qt implementation of the dialogs service (dialogs.h), for the programs that show windows.

#include "dialogs.h"

class QWidget;

namespace kv {

class QtDialogs : public Dialogs {
public:
    void messageBox(QWidget* owner, const QString& text, int style, const QString& title) override;
    bool question(QWidget* owner, const QString& text, const QString& title) override;
    QString pickFolder(QWidget* owner, const QString& title, int flags) override;
    QString openFile(QWidget* owner, const QString& title, const QString& filter,
                     const QString& initialFile) override;
    void showText(QWidget* owner, const QString& text, const QString& title) override;
    bool shellOpen(QWidget* owner, const QString& target, const QString& workingFolder) override;

    // "Ejecutables (*.exe;*.bat)|*.exe;*.bat|Todos (*.*)|*.*" to Qt's "Ejecutables (*.exe *.bat);;Todos (*)".
    static QString qtFilter(const QString& filter);
};

// Makes the Qt implementation the program's dialogs service. Call once the QApplication is made.
void installQtDialogs();

// Closes every dialog that waits for an answer, as if cancelled: the program is asked to end
// and nobody may hold it.
void closeModalDialogs();

}  // namespace kv
