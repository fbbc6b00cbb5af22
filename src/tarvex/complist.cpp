/*
 * Turns lines of the component list into checked names and versions, reads the installed version
 * from the registry text, and builds the server commands for one component. parseListLine leaves
 * the version rule to sign::listVersion and the name rule to sign::nameProblem. localVersion and
 * the command builders throw kv::AppError with codes 13, 6 and 5. packageName goes the other way
 * and splits a package file name back into base, component and version.
 */
#include "complist.h"

#include "blanks.h"
#include "error.h"
#include "list_line.h"
#include "names.h"
#include "textcodec.h"

namespace tarvex {

bool isSafeComponentName(const QString& name) { return sign::nameProblem(name).isEmpty(); }

ListLine parseListLine(const QString& raw)
{
    ListLine line;
    line.text = kv::trimBlanks(raw);
    // A line read from a file with CR LF ends keeps no CR; tabs count as part of the text.
    if (line.text.isEmpty()) return line;
    // Only the first "|" splits: "A|B|7" gives the name "A" and hands "B|7" to listVersion.
    const qsizetype bar = line.text.indexOf(u'|');
    if (bar < 0) {
        line.kind = ListLine::Invalid;
        return line;
    }
    line.name = line.text.left(bar);
    // The version rule lives with the list's signing code, which names packages by it too: a
    // line that carries "|sha256=..." after its version reads the same version.
    const auto v = sign::listVersion(QStringView(line.text).sliced(bar + 1));
    if (!v || !isSafeComponentName(line.name)) {
        line.kind = ListLine::Invalid;
        return line;
    }
    line.version = *v;
    line.kind = ListLine::Component;
    return line;
}

qint32 localVersion(const QString& component, const QString& registryText)
{
    const QString t = registryText.trimmed();
    const qsizetype first = t.indexOf(u'.');
    if (first < 0) return 0;
    const qsizetype second = t.indexOf(u'.', first + 1);
    if (second < 0) return 0;
    // Everything after the second dot goes to decimalNumber, including any further dots.
    const QString part = t.mid(second + 1);
    const auto n = decimalNumber(part);
    if (!n) {
        throw kv::AppError(13, QStringLiteral("La versión instalada de ") + kv::printable(component) + QStringLiteral(" (\"") +
                                   kv::printable(t) + QStringLiteral("\") no termina en un número"));
    }
    // roundToInt32 gives nothing for a value outside 32 bits, which becomes error 6.
    const auto r = roundToInt32(*n);
    if (!r) {
        throw kv::AppError(6, QStringLiteral("La versión instalada de ") + kv::printable(component) + QStringLiteral(" (\"") +
                                  kv::printable(t) + QStringLiteral("\") está fuera de rango"));
    }
    return *r;
}

namespace {

QString baseOf(const QString& name)
{
    const qsizetype dot = name.indexOf(u'.');
    if (dot < 0) {
        throw kv::AppError(5, QStringLiteral("El componente \"") + kv::printable(name) +
                                  QStringLiteral("\" no tiene extensión: no se puede nombrar su paquete"));
    }
    return name.left(dot);
}

}  // namespace

QString downloadCommand(const QString& name, qint32 version)
{
    // Called only for its check: a name without "." throws error 5 before any command is built.
    baseOf(name);
    return QStringLiteral("BAJA:") + name + u'.' + QString::number(version) + QStringLiteral(".ZIP");
}

QString cleanupCommand(const QString& name, qint32 version)
{
    return QStringLiteral("LIMP:") + baseOf(name) + u'.' + QString::number(version);
}

PackageName packageName(const QString& fileName)
{
    PackageName p;
    const qsizetype first = fileName.indexOf(u'.');
    if (first < 0) {
        p.base = p.component = fileName.toUpper();
        return p;
    }
    p.base = fileName.left(first).toUpper();
    QString rest = fileName.mid(first + 1);
    const qsizetype second = rest.indexOf(u'.');
    // For "PROG.EXE.13.ZIP", first is 4 and rest "EXE.13.ZIP" has its dot at 3, so the component
    // is "PROG.EXE" and rest becomes "13.ZIP".
    p.component = (second < 0 ? fileName : fileName.left(first + 1 + second)).toUpper();
    if (second >= 0) rest = rest.mid(second + 1);
    const qsizetype third = rest.indexOf(u'.');
    if (third < 0) return p;  // no version part: not a package
    // Only the text before the third dot counts: "13.ZIP" gives leadingNumber("13").
    p.version = leadingNumber(QStringView(rest).left(third));
    return p;
}

}  // namespace tarvex
