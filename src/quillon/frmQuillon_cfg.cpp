// The job settings of the window: the list of named configurations, loading and saving one,
// and the login from the suite's registry branch or from the working configuration.

#include "kv_eptbf.h"
#include "dialogs.h"
#include "files/mArchFunc.h"
#include "frmQuillon.h"
#include "backup_run.h"
#include "ini.h"
#include "kv_log.h"
#include "kv_reg.h"
#include "mMain.h"
#include "program.h"
#include "sysfile.h"
#include "textcodec.h"

#include <QCheckBox>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSpinBox>

namespace quillon {

namespace {

const QString kCfgs = QStringLiteral("Cfgs");
const QString kCfg = QStringLiteral("Cfg");

QString iniPath() { return program().iniPath; }

// The configurations' file is read whole once for each load, check or save, in whatever form it
// was written (UTF-16, UTF-8, the Windows code page), and saved back in that form.
kv::IniFile loadIni() { return kv::IniFile::load(iniPath()); }

// A stored value, whole (a path is never cut short), or the default when the key is missing.
QString valueOf(const kv::IniFile& ini, const QString& section, const QString& key, const QString& def = QString())
{
    return ini.value(section, key).value_or(def);
}

// The keys that name a file or a folder: a control character in one (a NUL, a line break) is a
// damaged value that names nothing a run could use.
constexpr const char* kPathKeys[] = {"PthBak", "CopA", "Cmd", "WinRARPth"};

QString checkText(const QCheckBox* box) { return box->isChecked() ? QStringLiteral("1") : QStringLiteral("0"); }

}  // namespace

// A stored check-box value: a non-zero number or "True" checks the box, "0" or "False" clears
// it; anything else (an empty value written by hand, a word) gives the key's default.
void frmQuillon::setCheck(QCheckBox* box, const QString& stored, bool def)
{
    bool isNumber = false;
    const double number = stored.trimmed().toDouble(&isNumber);
    bool on = def;
    if (isNumber)
        on = number != 0;
    else if (stored.trimmed().compare(QStringLiteral("True"), Qt::CaseInsensitive) == 0)
        on = true;
    else if (stored.trimmed().compare(QStringLiteral("False"), Qt::CaseInsensitive) == 0)
        on = false;
    box->setChecked(on);
}

void frmQuillon::LCfg_Crg()
{
    sb_Set(QStringLiteral("Cargando configuraciones..."));
    cbsCfg->clear();
    const kv::IniFile ini = loadIni();
    if (ini.state() == kv::IniFile::State::Unreadable)
        logLine(QStringLiteral("No se puede leer el archivo de configuraciones ") + kv::shownPath(iniPath()) +
                QStringLiteral(": ") + ini.error());
    QStringList names;
    for (int i = 0;; ++i) {
        const QString name = valueOf(ini, kCfgs, QStringLiteral("Cfg") + QString::number(i));
        if (name.isEmpty()) break;
        names << name;
    }
    cbsCfg->addItems(names);
    // Filling the list does not choose an entry: the text stays empty.
    cbsCfg->setCurrentIndex(-1);
    cbsCfg->setEditText(QString());
}

void frmQuillon::Cfg_Crg(const QString& name)
{
    Busy busy(*this);
    sb_Set(QStringLiteral("Cargando preferencias..."));
    const QString section = vcpCfg.isEmpty() ? name : vcpCfg;
    cbsCfg->setEditText(vcpCfg);
    const kv::IniFile ini = loadIni();
    auto read = [&ini](const QString& sec, const QString& key, const QString& def = QString()) {
        return valueOf(ini, sec, key, def);
    };

    cboSvr->setEditText(read(section, QStringLiteral("Svr")));
    vcpSvr = cboSvr->currentText();

    QString password;
    if (NoEsReg) {
        txtUsr->setText(read(kCfg, QStringLiteral("Usr")));
        loginUser_ = txtUsr->text();
        password = kv::DecryptString(read(kCfg, QStringLiteral("Psw")), ajustes_.programKey);
    } else {
        // A registry file that is missing or cannot be read would only show as the server's
        // "login failed": the log names the file and the reason.
        const QString registry = kv::defaultRegistryFilePath();
        const QString problem = kv::registryFileProblem(registry);
        if (!problem.isEmpty())
            logLine(QStringLiteral("No se pudo leer el registro ") + QDir::toNativeSeparators(registry) +
                    QStringLiteral(": ") + problem);
        const QString user = kv::DecryptString(kv::readMachineValue(kSuiteKeyPath, QStringLiteral("UsrBd")), ajustes_.suiteKey);
        loginUser_ = user;
        txtUsr->setEchoMode(QLineEdit::Password);  // the suite's user name is shown masked too
        txtUsr->setText(user);
        password = kv::DecryptString(kv::readMachineValue(kSuiteKeyPath, QStringLiteral("PswBd")), ajustes_.suiteKey);
    }
    txtPsw->setText(password);
    loginPassword_ = password;

    // The entry bearing the stored name becomes the list's current entry; the selection is
    // decided by DBs below.
    const QString db = read(section, QStringLiteral("DB"));
    const auto found = lbxDB->findItems(db, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (!db.isEmpty() && !found.isEmpty()) lbxDB->setCurrentItem(found.first(), QItemSelectionModel::NoUpdate);

    txtPthBak->setText(read(section, QStringLiteral("PthBak"), Bak_PthDef()));
    setCheck(chkZip, read(section, QStringLiteral("Zip"), QStringLiteral("1")), true);
    setCheck(chkElm, read(section, QStringLiteral("Elm"), QStringLiteral("1")), true);
    setCheck(chkBrrZipFch, read(section, QStringLiteral("BrrZipFch"), QStringLiteral("1")), true);
    txtDs->setText(read(section, QStringLiteral("Ds"), QStringLiteral("5")));
    setCheck(chkCopA, read(section, QStringLiteral("Cop"), QStringLiteral("1")), true);
    setCheck(chkMovA, read(section, QStringLiteral("Mov"), QStringLiteral("0")), false);
    setCheck(chkPrfSvr, read(section, QStringLiteral("PrfSvr"), QStringLiteral("1")), true);
    setCheck(chkCopHist, read(section, QStringLiteral("CopHist"), QStringLiteral("0")), false);
    txtCopA->setText(read(section, QStringLiteral("CopA"), Pth_Bsl(kv::programFolder())));
    txtNomArchCopA->setText(read(section, QStringLiteral("NomArchCopA"), QStringLiteral("CopiaDB")));
    setCheck(chkExePos, read(section, QStringLiteral("ExePos"), QStringLiteral("0")), false);
    txtCmd->setText(read(section, QStringLiteral("Cmd")));
    setCheck(chkUsaRAR, read(section, QStringLiteral("UsaRAR"), QStringLiteral("0")), false);
    txtWinRARPth->setText(read(section, QStringLiteral("WinRARPth"), txtWinRARPth->text()));
    txtWinRARPmt->setText(read(section, QStringLiteral("WinRARPmt"), txtWinRARPmt->text()));
    // The archiver's test command; a missing or empty key is its default.
    const QString test = read(section, QStringLiteral("WinRARPrb")).trimmed();
    txtWinRARPrb->setText(test.isEmpty() ? QStringLiteral("t") : test);
    setCheck(chkChecksum, read(section, QStringLiteral("Checksum"), QStringLiteral("1")), true);
    // Verif: 0, 1 or 2; a configuration stored before it existed is verified (1).
    bool isNumber = false;
    const int verif = read(section, QStringLiteral("Verif"), QStringLiteral("1")).trimmed().toInt(&isNumber);
    cboVerif->setCurrentIndex(isNumber && verif >= 0 && verif <= 2 ? verif : 1);
    const int keep = read(section, QStringLiteral("Conservar"), QStringLiteral("1")).trimmed().toInt(&isNumber);
    spnConservar->setValue(isNumber && keep >= 0 ? qMin(keep, spnConservar->maximum()) : 1);

    DBs_Crg(ini, section);
    DBs_Sel();
    sb_Set();
    Ctl_Hab();
}

bool frmQuillon::Cfg_Grd(const QString& name)
{
    Busy busy(*this);
    kv::IniFile ini = loadIni();
    Cfg_Set(ini, name);
    return Cfg_Save(ini, false);
}

bool frmQuillon::Cfg_Save(const kv::IniFile& ini, bool tell)
{
    QString why;
    if (ini.save(&why)) return true;
    const QString text = QStringLiteral("No se pudo guardar la configuración en ") + kv::shownPath(iniPath()) +
                         QStringLiteral(": ") + why;
    // The button says so in a box; the save on closing the window leaves its line in the log.
    if (tell)
        Msg_Dsp(text, kv::MsgCritical, QString());
    else
        logLine(text);
    return false;
}

void frmQuillon::Cfg_Set(kv::IniFile& ini, const QString& name)
{
    auto write = [&ini](const QString& section, const QString& key, const QString& value) {
        ini.setValue(section, key, value);
    };
    // The login is the user's own only when it is typed ("R"); the suite's login from the
    // registry never goes into the INI file, whose Usr and Psw stay as they were.
    const bool ownLogin = NoEsReg;
    const QString password = ownLogin ? kv::EncryptString(txtPsw->text(), ajustes_.programKey) : QString();
    sb_Set(QStringLiteral("Guardando preferencias..."));
    // Without a connection the list is empty because the server could not be asked, not
    // because nothing is selected: the databases of the loaded configuration are kept.
    QStringList selected;
    if (!connected_ && lbxDB->count() == 0) {
        selected = dbsList_;
    } else {
        for (int i = 0; i < lbxDB->count(); ++i)
            if (lbxDB->item(i)->isSelected()) selected << lbxDB->item(i)->text();
    }
    if (ownLogin) write(name, QStringLiteral("Psw"), password);
    write(name, QStringLiteral("Svr"), cboSvr->currentText());
    if (ownLogin) write(name, QStringLiteral("Usr"), txtUsr->text());
    write(name, QStringLiteral("DBs"), selected.join(QStringLiteral(", ")));
    write(name, QStringLiteral("PthBak"), txtPthBak->text());
    write(name, QStringLiteral("Zip"), checkText(chkZip));
    write(name, QStringLiteral("Elm"), checkText(chkElm));
    write(name, QStringLiteral("BrrZipFch"), checkText(chkBrrZipFch));
    write(name, QStringLiteral("Ds"), txtDs->text());
    write(name, QStringLiteral("Cop"), checkText(chkCopA));
    write(name, QStringLiteral("Mov"), checkText(chkMovA));
    write(name, QStringLiteral("PrfSvr"), checkText(chkPrfSvr));
    write(name, QStringLiteral("CopA"), txtCopA->text());
    write(name, QStringLiteral("NomArchCopA"), txtNomArchCopA->text());
    write(name, QStringLiteral("ExePos"), checkText(chkExePos));
    write(name, QStringLiteral("Cmd"), txtCmd->text());
    write(name, QStringLiteral("UsaRAR"), checkText(chkUsaRAR));
    write(name, QStringLiteral("WinRARPth"), txtWinRARPth->text());
    write(name, QStringLiteral("WinRARPmt"), txtWinRARPmt->text());
    write(name, QStringLiteral("WinRARPrb"), txtWinRARPrb->text());
    write(name, QStringLiteral("Checksum"), checkText(chkChecksum));
    write(name, QStringLiteral("Verif"), QString::number(qMax(0, cboVerif->currentIndex())));
    write(name, QStringLiteral("Conservar"), QString::number(spnConservar->value()));
    write(name, QStringLiteral("CopHist"), checkText(chkCopHist));
    sb_Set();
}

QString frmQuillon::Cfg_Chk() const
{
    const QString section = vcpCfg.isEmpty() ? kCfg : vcpCfg;
    const QString where = QStringLiteral(" en [") + section + QStringLiteral("] de ") + QDir::toNativeSeparators(iniPath());
    auto shown = [&](const QString& key, const QString& value) {
        return key + QStringLiteral("=\"") + kv::printable(value, 300) + QLatin1Char('"') + where;
    };
    const kv::IniFile ini = loadIni();
    if (ini.state() == kv::IniFile::State::Unreadable)
        return QStringLiteral("No se puede leer ") + kv::shownPath(iniPath()) + QStringLiteral(": ") + ini.error();
    auto read = [&ini](const QString& sec, const QString& key, const QString& def = QString()) {
        return valueOf(ini, sec, key, def);
    };
    for (const char* key : kPathKeys) {
        const QString k = QString::fromLatin1(key);
        const QString v = read(section, k);
        if (kv::hasControlChars(v)) return shown(k, v) + QStringLiteral(": contiene caracteres de control");
    }
    // The program settings first: they rule every step of the run.
    if (const QString problem = ajustesProblem(program().settingsPath); !problem.isEmpty()) return problem;
    // Every check box: a number, True or False (or missing).
    for (const char* key : {"Zip", "Elm", "BrrZipFch", "Cop", "Mov", "PrfSvr", "ExePos", "UsaRAR", "Checksum", "CopHist"}) {
        const QString k = QString::fromLatin1(key);
        const QString v = read(section, k).trimmed();
        bool isNumber = false;
        v.toDouble(&isNumber);
        if (!v.isEmpty() && !isNumber && v.compare(QStringLiteral("True"), Qt::CaseInsensitive) != 0 &&
            v.compare(QStringLiteral("False"), Qt::CaseInsensitive) != 0)
            return shown(k, v) + QStringLiteral(": debe ser 0 o 1");
    }
    if (const QString ds = read(section, QStringLiteral("Ds"), QStringLiteral("5")); true) {
        try {
            Ds_Dias(ds);
        } catch (const kv::AppError& e) {
            return shown(QStringLiteral("Ds"), ds) + QStringLiteral(": no es un número de días (") + e.description() +
                   QLatin1Char(')');
        }
    }
    bool isNumber = false;
    const QString verif = read(section, QStringLiteral("Verif")).trimmed();
    const int v = verif.toInt(&isNumber);
    if (!verif.isEmpty() && (!isNumber || v < 0 || v > 2)) return shown(QStringLiteral("Verif"), verif) + QStringLiteral(": debe ser 0, 1 o 2");
    const QString keep = read(section, QStringLiteral("Conservar")).trimmed();
    const int k = keep.toInt(&isNumber);
    if (!keep.isEmpty() && (!isNumber || k < 0)) return shown(QStringLiteral("Conservar"), keep) + QStringLiteral(": debe ser un número entero de 0 en adelante");
    // The backup folder: made when it is missing here. One this machine cannot make is a folder
    // only the server may see, where quillon cannot compress, copy or purge. The default folder
    // is the run's to make, private to the user.
    const QString folder = txtPthBak->text();
    if (!folder.trimmed().isEmpty() && folder != Bak_PthDef() && !QFileInfo(folder).isDir()) {
        if (QFileInfo::exists(folder)) return shown(QStringLiteral("PthBak"), folder) + QStringLiteral(": no es una carpeta");
        if (!QDir().mkpath(folder))
            return shown(QStringLiteral("PthBak"), folder) +
                   QStringLiteral(": la carpeta no existe en este equipo y no se pudo crear (si es una ruta que solo ve el "
                                  "servidor, quillon no puede comprimir, copiar ni purgar allí)");
        logLine(QStringLiteral("Creada la carpeta de backup ") + folder);
    }
    return QString();
}

QString frmQuillon::configName() const
{
    // As the list spells it: B:noche runs the configuration the list calls Noche.
    const QString wanted = trimBlanks(vcpCfg);
    if (wanted.isEmpty()) return kCfg;
    for (int i = 0; i < cbsCfg->count(); ++i)
        if (trimBlanks(cbsCfg->itemText(i)).toUpper() == wanted.toUpper()) return trimBlanks(cbsCfg->itemText(i));
    return wanted;
}

void frmQuillon::DBs_Crg(const QString& name) { DBs_Crg(loadIni(), name); }

void frmQuillon::DBs_Crg(const kv::IniFile& ini, const QString& name)
{
    // The list is read whole, however long: a name cut off would never be backed up.
    const QString stored = valueOf(ini, name, QStringLiteral("DBs"));
    dbsList_ = stored.isEmpty() ? QStringList() : stored.split(QStringLiteral(", "));
}

void frmQuillon::cmdCrg_Click()
{
    if (trimBlanks(cbsCfg->currentText()).isEmpty()) return;
    vcpCfg = cbsCfg->currentText();
    Cfg_Crg(vcpCfg);
}

void frmQuillon::cmdGrd_Click()
{
    Busy busy(*this);
    const QString name = trimBlanks(cbsCfg->currentText());
    if (name.isEmpty()) {
        // An empty entry would end the list and hide every configuration after it.
        Msg_Dsp(QStringLiteral("Escriba el nombre con el que desea guardar la configuración."), kv::MsgInformation,
                QString());
        return;
    }
    if (name.compare(kCfg, Qt::CaseInsensitive) == 0) {
        // The working configuration's section: every close of the window would overwrite it.
        Msg_Dsp(QStringLiteral("El nombre \"") + name +
                    QStringLiteral("\" está reservado para la configuración de trabajo. Elija otro nombre."),
                kv::MsgInformation, QString());
        return;
    }
    // A name "B:<Cfg>" cannot reach is refused: the command line splits at blanks and compares
    // in upper case, and the INI file finds a section without regard to case.
    if (name.contains(QLatin1Char(' ')) || name.contains(QLatin1Char('\t'))) {
        Msg_Dsp(QStringLiteral("El nombre \"") + name +
                    QStringLiteral("\" tiene blancos, y B:<Cfg> no podría elegirlo. Elija un nombre sin blancos."),
                kv::MsgInformation, QString());
        return;
    }
    if (name.toUpper().compare(name, Qt::CaseInsensitive) != 0 || name.toUpper().toLower() != name.toLower()) {
        Msg_Dsp(QStringLiteral("El nombre \"") + name +
                    QStringLiteral("\" cambia al pasarlo a mayúsculas, y B:<Cfg> no podría elegirlo. Elija otro nombre."),
                kv::MsgInformation, QString());
        return;
    }
    // The list of databases is stored joined by ", ": a name that holds it, or begins or ends
    // with a blank, would not come back as it was.
    for (int i = 0; i < lbxDB->count(); ++i) {
        const QString db = lbxDB->item(i)->text();
        if (!lbxDB->item(i)->isSelected()) continue;
        if (db.contains(QStringLiteral(", ")) || db != db.trimmed()) {
            Msg_Dsp(QStringLiteral("La base de datos \"") + db +
                        QStringLiteral("\" no se puede guardar en la lista de la configuración (tiene \", \" o blancos al "
                                       "principio o al final). Quítela de la selección."),
                    kv::MsgInformation, QString());
            return;
        }
    }
    bool exists = false;
    for (int i = 0; i < cbsCfg->count(); ++i) {
        if (cbsCfg->itemText(i) != name) continue;
        if (!kv::dialogs().question(this, QStringLiteral("Ya existe ") + name + QStringLiteral(" ¿reemplazar?"),
                                    QString()))
            return;
        exists = true;
    }
    // The list entry and the section are saved at once: a file written half would list a name
    // without its settings.
    kv::IniFile ini = loadIni();
    if (!exists) ini.setValue(kCfgs, QStringLiteral("Cfg") + QString::number(cbsCfg->count()), name);
    Cfg_Set(ini, name);
    if (!Cfg_Save(ini, true)) return;
    LCfg_Crg();
    cbsCfg->setEditText(name);
    if (!program().batch) lblDrvSpc->setText(DrvSpc_Txt());
}

}  // namespace quillon
