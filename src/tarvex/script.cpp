/*
 * Keeps a run's command script as one "|"-joined string. Cmd_Add puts a command on either end,
 * takeCommand removes the first one, and splitCommand cuts a command into verb and argument.
 */
#include "script.h"

namespace tarvex {

void Cmd_Add(QString& script, const QString& command, bool front)
{
    if (front)
        script = script.isEmpty() ? command : command + u'|' + script;
    else
        script = script.isEmpty() ? command : script + u'|' + command;
}

QString takeCommand(QString& script)
{
    const qsizetype bar = script.indexOf(u'|');
    QString command;
    if (bar >= 0) {
        command = script.left(bar);
        script = script.mid(bar + 1);
    } else {
        command = script;
        script.clear();
    }
    return command;
}

Command splitCommand(const QString& command)
{
    Command c;
    if (command.contains(u':')) {
        c.verb = command.left(4);
        // For "LIMP:PROG.13", mid(5) skips the four-letter verb and the colon, which leaves
        // "PROG.13".
        c.argument = command.mid(5);
        c.hasArgument = true;
    } else {
        c.verb = command;
    }
    return c;
}

}  // namespace tarvex
