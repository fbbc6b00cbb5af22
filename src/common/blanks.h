#pragma once
// Blanks around the texts that people type and scripts pass: a name, a command line, a folder.

#include <QString>

namespace kv {

// The text with the blanks (spaces only; a tab is kept) at both ends removed.
QString trimBlanks(const QString& s);

}  // namespace kv
