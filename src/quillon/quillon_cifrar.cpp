// quillon-cifrar: prints the stored (encrypted) form of a text read from standard input, for
// preparing the suite's registry values ("UsrBd", "PswBd"), tarvex's "ClaveProxy" or a configuration's
// "Psw" by hand.
// The text is read from standard input so that a password never shows in the process list.
//
//   printf %s 'secreto' | quillon-cifrar --suite    # with the suite's key
//   printf %s 'secreto' | quillon-cifrar            # with the program's key

#include "ajustes.h"
#include "kv_eptbf.h"
#include "mMain.h"
#include "program.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    bool suite = false;
    for (const QString& a : args) {
        if (a == QStringLiteral("--suite")) {
            suite = true;
        } else {
            std::fprintf(stderr, "uso: printf %%s 'texto' | quillon-cifrar [--suite]\n");
            return 2;
        }
    }
    const QString folder = kv::resolveProgramFolder("QUILLON_HOME", QStringLiteral("quillon"));
    quillon::setProgramPaths(folder, QStringLiteral("quillon"));
    const quillon::Ajustes ajustes = quillon::readAjustes(quillon::program().settingsPath);
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly)) return 1;
    QString text = QString::fromUtf8(in.readAll());
    if (text.endsWith(u'\n')) text.chop(1);  // the line end a shell adds
    if (text.endsWith(u'\r')) text.chop(1);
    const QString stored = kv::EncryptString(text, suite ? ajustes.suiteKey : ajustes.programKey);
    std::printf("%s\n", qPrintable(stored));
    return 0;
}
