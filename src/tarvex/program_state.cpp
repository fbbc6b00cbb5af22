#include "program_state.h"

#include "error.h"
#include "names.h"
#include "program.h"
#include "transaction.h"

namespace tarvex {

void ProgramState::load()
{
    // The settings file is known whatever the registry says: the dialog stores into it after a
    // start-up that stopped at the registry.
    ArchIni = kv::programFolder() + QStringLiteral("/Tarvex.ini");
    // Without a readable registry and a version there is nothing to update, and no working folder.
    VrsSis = readVrsSis();
    Cfg_Crg(ArchIni, kv::programFolder(), cfg);
    cfg.DirFix = Dir_Cmpl(cfg.DirFix);
    cfg.DirTbj = Dir_Cmpl(cfg.DirTbj);
    DirVrs = cfg.DirTbj + VrsSis + u'/';
    loadedWhole_ = true;
    clavePubRead_ = true;
}

void ProgramState::Fix_Rev(bool dryRun, RunView& view)
{
    startupProblem_.clear();
    if (cfg.DirFix == QLatin1String("/")) return;
    const InstallRecovery r = recoverInstall(cfg.DirFix, dryRun ? RecoveryMode::Inspect : RecoveryMode::Act);
    if (r.what == InstallRecovery::Nothing) return;
    view.Log_Msg(r.line);
    if (r.what == InstallRecovery::Failed) startupProblem_ = r.line;
}

bool ProgramState::takeDialog(bool EsOk, const Settings& returned)
{
    if (EsOk) {
        Settings r = returned;
        // Not in the dialog.
        r.EsperaRed = cfg.EsperaRed;
        r.VelMin = cfg.VelMin;
        r.ClavePub = cfg.ClavePub;
        r.CertCA = cfg.CertCA;
        r.MetricasProm = cfg.MetricasProm;
        cfg = r;
    }
    cfg.DirFix = Dir_Cmpl(cfg.DirFix);
    cfg.DirTbj = Dir_Cmpl(cfg.DirTbj);
    if (cfg.TipCon == TipConDirectorio) cfg.Srv = Dir_Cmpl(cfg.Srv);
    DirVrs = cfg.DirTbj + VrsSis + u'/';
    if (!EsOk && !loadedWhole_) return true;
    if (!Cfg_Grd(ArchIni, cfg)) return false;
    // The settings are whole now: what the user confirmed is what is stored.
    if (EsOk) loadedWhole_ = true;
    return true;
}

RunSetup ProgramState::runSetup(bool dryRun)
{
    QString failure;
    if (!clavePubRead_) {
        try {
            cfg.ClavePub = readClavePub(ArchIni);
            clavePubRead_ = true;
        } catch (const kv::AppError& e) {
            failure = e.description();
        }
    }
    if (failure.isEmpty()) failure = startupProblem_;
    // A start-up that stopped at the registry has no version: a run would work in DirTbj itself.
    if (const QString why = vrsSisProblem(VrsSis); !why.isEmpty() && failure.isEmpty())
        failure = QStringLiteral("No se puede actualizar: ") + why;
    RunSetup s;
    s.cfg = cfg;
    s.VrsSis = VrsSis;
    s.DirVrs = DirVrs;
    s.dryRun = dryRun;
    s.failure = failure;
    return s;
}

}  // namespace tarvex
