#pragma once
// The action script of a run: commands joined by "|", each a four-letter verb, alone or followed
// by ":" and an argument (CONN, BAJA:LSTCOMP.TXT, ARML, LIMP:PROG.13, LTMP, APFX).

#include <QString>

namespace tarvex {

// Adds one command at the front or at the back of the script.
void Cmd_Add(QString& script, const QString& command, bool front);

// Takes the first command off the front of the script (which keeps the rest).
QString takeCommand(QString& script);

struct Command {
    QString verb;
    QString argument;
    bool hasArgument = false;
};

// A command with ":" anywhere is its first four characters as the verb and the text from its
// sixth character on as the argument; otherwise the whole command is the verb.
Command splitCommand(const QString& command);

}  // namespace tarvex
