#pragma once
// Dialogs answered from a script, for tests: every call is recorded, and questions, folder
// pickers and open-file dialogs take their answers from queues. An unscripted question is a
// test failure, never a wait.

#include "dialogs.h"

#include <QList>
#include <QQueue>
#include <QString>
#include <QStringList>

namespace kvtest {

struct DialogCall {
    QString kind;   // "message", "question", "folder", "open", "text", "shell"
    QString text;   // message or question text, filter, target
    QString title;
    int style = 0;
    QString extra;  // working folder of "shell"
};

class ScriptedDialogs : public kv::Dialogs {
public:
    ScriptedDialogs();   // installs itself as the program's dialogs
    ~ScriptedDialogs() override;  // restores the Qt dialogs

    QQueue<bool> answers;        // questions
    QQueue<QString> folders;     // folder picker ("" = cancel)
    QQueue<QString> files;       // open-file dialog ("" = cancel)
    QList<DialogCall> calls;

    QList<DialogCall> callsOf(const QString& kind) const;

    void messageBox(QWidget* owner, const QString& text, int style, const QString& title) override;
    bool question(QWidget* owner, const QString& text, const QString& title) override;
    QString pickFolder(QWidget* owner, const QString& title, int flags) override;
    QString openFile(QWidget* owner, const QString& title, const QString& filter, const QString& initialFile) override;
    void showText(QWidget* owner, const QString& text, const QString& title) override;
    bool shellOpen(QWidget* owner, const QString& target, const QString& workingFolder) override;
};

}  // namespace kvtest
