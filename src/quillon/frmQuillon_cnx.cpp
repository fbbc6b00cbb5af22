// The window's connection to SQL Server: the server list, connecting with the login, the
// database list and the selection the loaded configuration remembers.

#include "frmQuillon.h"
#include "mMain.h"
#include "waitcursor.h"

#include <QComboBox>
#include <QHash>
#include <QListWidget>
#include <QSet>

namespace quillon {

void frmQuillon::Conectar(const QString& server)
{
    Busy busy(*this);
    try {
        {
            kv::WaitCursor wait;
            sql_->DisConnect();
            connected_ = false;
            sb_Set(QStringLiteral("Conectando con ") + vcpSvr);
            sql_->Connect(server, loginUser_, loginPassword_);
            connected_ = true;
            LDB_Crg();
            DBs_Sel();
        }
        Ctl_Hab();
    } catch (const kv::AppError& e) {
        connected_ = false;
        Msg_Dsp(e.text(), kv::MsgCritical, QString());
        // The database list and the backup button follow the lost connection at once.
        Ctl_Hab();
    }
}

void frmQuillon::LSvr_Crg()
{
    Busy busy(*this);
    try {
        const QString remembered = cboSvr->currentText();
        sb_Set(QStringLiteral("Buscando servidores disponibles..."));
        const QStringList servers = sql_->ListAvailableSQLServers();
        cboSvr->clear();
        cboSvr->addItems(servers);
        // The typed name survives the refill, even when the network list does not contain it.
        cboSvr->setCurrentIndex(-1);
        cboSvr->setEditText(remembered);
        sb_Set();
    } catch (const kv::AppError& e) {
        Msg_Dsp(QStringLiteral("LSvr_Crg: ") + e.text(), kv::MsgCritical, QString());
    }
}

void frmQuillon::LDB_Crg()
{
    if (!connected_) return;
    lbxDB->clear();
    lbxDB->addItems(sql_->Databases());
    const auto found = lbxDB->findItems(currentDb_, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (!found.isEmpty()) lbxDB->setCurrentItem(found.first(), QItemSelectionModel::NoUpdate);
}

void frmQuillon::DBs_Sel()
{
    sb_Set(QStringLiteral("Cargando Bases de datos..."));
    selectingDbs_ = true;
    lbxDB->clearSelection();
    missingDbs_.clear();
    // The first entry of each text, so that a long list is matched in one pass.
    QHash<QString, int> entries;
    for (int i = lbxDB->count() - 1; i >= 0; --i) entries.insert(lbxDB->item(i)->text(), i);
    QSet<QString> missing;
    for (const QString& name : std::as_const(dbsList_)) {
        // The first entry whose text equals the name exactly; case matters. A name without an
        // entry is remembered, so that the run can account for it.
        if (const auto at = entries.constFind(name); at != entries.constEnd())
            lbxDB->item(*at)->setSelected(true);
        else if (!missing.contains(name)) {
            missing.insert(name);
            missingDbs_ << name;
        }
    }
    selectingDbs_ = false;
    sb_Set();
}

void frmQuillon::cboSvr_Validate()
{
    vcpSvr = cboSvr->currentText();
    Ctl_Hab();
}

}  // namespace quillon
