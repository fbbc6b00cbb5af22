/*
 * Records every dialog the program opens as a DialogCall in calls, in call order, and answers
 * questions, folder pickers and open-file dialogs from the public queues a test fills beforehand.
 * The constructor registers the object through kv::setDialogs and the destructor clears it with
 * nullptr, so the object must outlive the code it answers.
 */
#include "scripted_dialogs.h"

#include <gtest/gtest.h>

namespace kvtest {

ScriptedDialogs::ScriptedDialogs() { kv::setDialogs(this); }

ScriptedDialogs::~ScriptedDialogs() { kv::setDialogs(nullptr); }

QList<DialogCall> ScriptedDialogs::callsOf(const QString& kind) const
{
    QList<DialogCall> out;
    for (const auto& c : calls)
        if (c.kind == kind) out << c;
    return out;
}

void ScriptedDialogs::messageBox(QWidget*, const QString& text, int style, const QString& title)
{
    calls << DialogCall{QStringLiteral("message"), text, title, style, {}};
}

bool ScriptedDialogs::question(QWidget*, const QString& text, const QString& title)
{
    calls << DialogCall{QStringLiteral("question"), text, title, 0, {}};
    // ADD_FAILURE marks the test failed without ending it; returning false lets the code under
    // test go on.
    if (answers.isEmpty()) {
        ADD_FAILURE() << "unscripted question: " << text.toStdString();
        return false;
    }
    return answers.dequeue();
}

QString ScriptedDialogs::pickFolder(QWidget*, const QString& title, int flags)
{
    calls << DialogCall{QStringLiteral("folder"), {}, title, flags, {}};
    // An empty queue gives an empty string, which is read as a cancel.
    return folders.isEmpty() ? QString() : folders.dequeue();
}

QString ScriptedDialogs::openFile(QWidget*, const QString& title, const QString& filter, const QString&)
{
    calls << DialogCall{QStringLiteral("open"), filter, title, 0, {}};
    return files.isEmpty() ? QString() : files.dequeue();
}

void ScriptedDialogs::showText(QWidget*, const QString& text, const QString& title)
{
    calls << DialogCall{QStringLiteral("text"), text, title, 0, {}};
}

bool ScriptedDialogs::shellOpen(QWidget*, const QString& target, const QString& workingFolder)
{
    calls << DialogCall{QStringLiteral("shell"), target, {}, 0, workingFolder};
    return true;
}

}  // namespace kvtest
