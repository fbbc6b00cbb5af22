// tarvex-firmar: the publisher's side of signed updates.
//
//   tarvex-firmar generar CLAVE               a new private key in CLAVE; ClavePub on standard output
//   tarvex-firmar firmar CLAVE CARPETA        hashes of the packages into CARPETA/LSTCOMP.TXT, then
//                                             CARPETA/LSTCOMP.SIG
//   tarvex-firmar verificar CLAVEPUB CARPETA  checks a folder as an installation would
//
// Messages go to standard error in Spanish; the exit status is 0 only when the whole command was
// done, 1 when it failed, 2 when the command line is wrong.

#include "atomicfile.h"
#include "ed25519.h"
#include "error.h"
#include "file_hash.h"
#include "list_line.h"
#include "list_signature.h"
#include "textcodec.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <cstdio>

using namespace tarvex::sign;

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

const char* const kUsageText =
    "uso:\n"
    "  tarvex-firmar generar CLAVE\n"
    "      Crea una clave privada Ed25519 nueva en el archivo CLAVE, legible solo por su dueño\n"
    "      (no sobrescribe un archivo que ya existe), y escribe en la salida estándar la clave\n"
    "      pública: el valor de ClavePub en la sección CFG de Tarvex.ini.\n"
    "  tarvex-firmar firmar CLAVE CARPETA\n"
    "      Agrega (o reemplaza) en cada línea de CARPETA/LSTCOMP.TXT el SHA-256 de su paquete\n"
    "      N.V.ZIP, que debe estar en CARPETA, y firma la lista en CARPETA/LSTCOMP.SIG.\n"
    "      Si falta un paquete o una línea no es válida no se escribe nada.\n"
    "  tarvex-firmar verificar CLAVEPUB CARPETA\n"
    "      Comprueba, como lo hará cada instalación, la firma de CARPETA/LSTCOMP.TXT con la clave\n"
    "      pública CLAVEPUB y el SHA-256 de cada paquete.\n";

void say(FILE* to, const QString& text)
{
    std::fputs(text.toUtf8().constData(), to);
    std::fputc('\n', to);
}
void error(const QString& text) { say(stderr, QStringLiteral("tarvex-firmar: ") + text); }

int usage(const QString& problem)
{
    error(problem);
    std::fputs(kUsageText, stderr);
    return kUsage;
}

// Standard output written whole, or the command failed (a full disk, a closed pipe).
bool flushOutput()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        error(QStringLiteral("no se pudo escribir en la salida estándar"));
        return false;
    }
    return true;
}

int generar(const QString& keyPath)
{
    const PrivateKey key = PrivateKey::generate();
    key.writeNewFile(keyPath);
    say(stdout, key.publicKeyBase64());
    if (!flushOutput()) return kFailed;
    error(QStringLiteral("clave privada escrita en ") + keyPath +
          QStringLiteral(" (solo su dueño puede leerla; guárdela a salvo); la clave pública, el valor de "
                         "ClavePub, va en la salida estándar"));
    return kOk;
}

// One component line of the list, read as the program reads it.
struct Component {
    QString name;
    qint32 version = 0;
    QString package;  // N.V.ZIP
};

// Reads the component of a line that is not blank; a problem is put in *problem instead.
std::optional<Component> readComponent(const QByteArray& bytes, QString* problem)
{
    const QString text = kv::bytesToText(bytes);
    const QStringView t = trimLine(text);
    const qsizetype bar = t.indexOf(u'|');
    if (bar < 0) {
        *problem = QStringLiteral("falta \"|\" entre el nombre y la versión: ") + t.toString();
        return std::nullopt;
    }
    Component c;
    c.name = t.first(bar).toString();
    const QString why = nameProblem(c.name);
    if (!why.isEmpty()) {
        *problem = why + QStringLiteral(": ") + t.toString();
        return std::nullopt;
    }
    const auto version = listVersion(t.sliced(bar + 1));
    if (!version) {
        *problem = QStringLiteral("la versión no cabe en un entero de 32 bits: ") + t.toString();
        return std::nullopt;
    }
    c.version = *version;
    c.package = packageFileName(c.name, c.version);
    return c;
}

bool readList(const QDir& folder, QByteArray* bytes)
{
    const QString path = folder.filePath(kListFileName);
    QString why;
    if (!QFileInfo(path).isFile()) {
        error(QStringLiteral("no existe la lista ") + path);
        return false;
    }
    if (!kv::readWholeFile(path, bytes, &why)) {
        error(QStringLiteral("no se pudo leer ") + path + QStringLiteral(": ") + why);
        return false;
    }
    return true;
}

bool checkFolder(const QString& folder)
{
    if (QFileInfo(folder).isDir()) return true;
    error(folder + QStringLiteral(" no es una carpeta"));
    return false;
}

int firmar(const QString& keyPath, const QString& folderPath)
{
    const PrivateKey key = PrivateKey::readFile(keyPath);
    if (!checkFolder(folderPath)) return kFailed;
    const QDir folder(folderPath);
    QByteArray list;
    if (!readList(folder, &list)) return kFailed;

    // Every line is checked before anything is written, and every problem is reported at once.
    // Blank lines stay as they are; any other line must name a component whose package is in
    // the folder: a signed list vouches for every line in it.
    QByteArray signedList;
    QStringList problems;
    QStringList hashed;
    const QList<kv::FileLine> lines = kv::splitLinesWithEnds(list);
    for (qsizetype k = 0; k < lines.size(); ++k) {
        const kv::FileLine& line = lines[k];
        // The bytes as Latin-1: one character per byte, so the line is rebuilt byte for byte
        // whatever its encoding; every character the line's structure uses is ASCII.
        const QString latin = QString::fromLatin1(line.text);
        if (trimLine(latin).isEmpty()) {
            signedList += line.text + line.end;
            continue;
        }
        const QString where = QStringLiteral("línea %1: ").arg(k + 1);
        QString problem;
        const auto component = readComponent(line.text, &problem);
        if (!component) {
            problems << where + problem;
            continue;
        }
        const QString packagePath = folder.filePath(component->package);
        if (!QFileInfo(packagePath).isFile()) {
            problems << where + QStringLiteral("no existe el paquete ") + packagePath;
            continue;
        }
        QString hex;
        try {
            hex = fileSha256(packagePath);
        } catch (const kv::AppError& e) {
            problems << where + e.description();
            continue;
        }
        signedList += lineWithHash(latin, hex).toLatin1() + line.end;
        hashed << component->package + QStringLiteral(" sha256=") + hex;
    }
    if (!problems.isEmpty()) {
        for (const QString& p : problems) error(p);
        error(QStringLiteral("no se escribió nada: ") + folder.filePath(kListFileName) +
              QStringLiteral(" y su firma quedan como estaban"));
        return kFailed;
    }

    const QByteArray signature = signatureFileFor(key, signedList);
    QString why;
    if (!kv::writeFileAtomically(folder.filePath(kListFileName), signedList, &why)) {
        error(QStringLiteral("no se pudo escribir ") + folder.filePath(kListFileName) + QStringLiteral(": ") + why +
              QStringLiteral(" (la lista y su firma quedan como estaban)"));
        return kFailed;
    }
    if (!kv::writeFileAtomically(folder.filePath(kSignatureFileName), signature, &why)) {
        error(QStringLiteral("no se pudo escribir ") + folder.filePath(kSignatureFileName) + QStringLiteral(": ") + why +
              QStringLiteral(" (la lista ya tiene sus hashes pero no su firma: vuelva a firmar)"));
        return kFailed;
    }
    for (const QString& h : hashed) say(stdout, h);
    if (!flushOutput()) return kFailed;
    // One arg() for all: a folder named with "%1" stays as it is.
    error(QStringLiteral("%1 firmada: %2 componentes; firma en %3")
              .arg(folder.filePath(kListFileName), QString::number(hashed.size()), folder.filePath(kSignatureFileName)));
    return kOk;
}

int verificar(const QString& clavePub, const QString& folderPath)
{
    QString why;
    if (!PublicKey::fromBase64(clavePub, &why)) {
        error(QStringLiteral("CLAVEPUB no es válida: ") + why);
        return kFailed;
    }
    if (!checkFolder(folderPath)) return kFailed;
    const QDir folder(folderPath);
    QByteArray list;
    if (!readList(folder, &list)) return kFailed;
    const QString sigPath = folder.filePath(kSignatureFileName);
    QByteArray signature;
    if (!QFileInfo(sigPath).isFile()) {
        error(QStringLiteral("no existe la firma ") + sigPath);
        return kFailed;
    }
    if (!kv::readWholeFile(sigPath, &signature, &why)) {
        error(QStringLiteral("no se pudo leer ") + sigPath + QStringLiteral(": ") + why);
        return kFailed;
    }
    const ListVerification v = verifyList(list, signature, clavePub);
    if (!v.ok()) {
        error(v.reason);
        return kFailed;
    }
    say(stdout, QStringLiteral("firma correcta: ") + folder.filePath(kListFileName));

    int problems = 0;
    const QList<kv::FileLine> lines = kv::splitLinesWithEnds(list);
    for (qsizetype k = 0; k < lines.size(); ++k) {
        const QString latin = QString::fromLatin1(lines[k].text);
        if (trimLine(latin).isEmpty()) continue;
        const QString where = QStringLiteral("línea %1: ").arg(k + 1);
        QString problem;
        const auto component = readComponent(lines[k].text, &problem);
        if (!component) {
            error(where + problem);
            ++problems;
            continue;
        }
        const LineHash expected = lineHash(latin);
        if (expected.state != LineHash::Present) {
            error(where + component->name +
                  (expected.state == LineHash::Absent ? QStringLiteral(" no tiene hash: una instalación con ClavePub "
                                                                       "no lo bajará")
                                                      : QStringLiteral(" tiene un campo sha256 mal formado")));
            ++problems;
            continue;
        }
        const QString packagePath = folder.filePath(component->package);
        if (!QFileInfo(packagePath).isFile()) {
            error(where + QStringLiteral("no existe el paquete ") + packagePath);
            ++problems;
            continue;
        }
        try {
            const HashCheck check = checkFileSha256(packagePath, expected.hex);
            if (!check.matches) {
                error(where + component->package + QStringLiteral(" no corresponde a la lista: sha256 esperado ") +
                      check.expected + QStringLiteral(", obtenido ") + check.actual);
                ++problems;
                continue;
            }
        } catch (const kv::AppError& e) {
            error(where + e.description());
            ++problems;
            continue;
        }
        say(stdout, component->package + QStringLiteral(" correcto"));
    }
    if (!flushOutput()) return kFailed;
    if (problems > 0) {
        error(QStringLiteral("%1 línea(s) con problemas").arg(problems));
        return kFailed;
    }
    return kOk;
}

}  // namespace

int main(int argc, char** argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QFile::decodeName(argv[i]);
    if (args.isEmpty()) return usage(QStringLiteral("falta la orden"));
    const QString command = args.takeFirst();
    if (command == QStringLiteral("-h") || command == QStringLiteral("--help") || command == QStringLiteral("ayuda")) {
        std::fputs(kUsageText, stdout);
        return flushOutput() ? kOk : kFailed;
    }
    try {
        if (command == QStringLiteral("generar")) {
            if (args.size() != 1) return usage(QStringLiteral("generar lleva un argumento: CLAVE"));
            return generar(args[0]);
        }
        if (command == QStringLiteral("firmar")) {
            if (args.size() != 2) return usage(QStringLiteral("firmar lleva dos argumentos: CLAVE CARPETA"));
            return firmar(args[0], args[1]);
        }
        if (command == QStringLiteral("verificar")) {
            if (args.size() != 2) return usage(QStringLiteral("verificar lleva dos argumentos: CLAVEPUB CARPETA"));
            return verificar(args[0], args[1]);
        }
    } catch (const kv::AppError& e) {
        error(e.description());
        return kFailed;
    } catch (const std::exception& e) {
        error(QString::fromLocal8Bit(e.what()));
        return kFailed;
    }
    return usage(QStringLiteral("orden desconocida: ") + command);
}
