#pragma once
// What tarvex holds from its start to its end, whoever watches the run (the window or the
// unattended run): the settings, the installed system version and the folders that follow from
// them, loaded by the start-up; what the start-up found in the fix folder; and the set-up each run
// takes from them.

#include "run_view.h"
#include "settings.h"
#include "update_run.h"

#include <QString>

namespace tarvex {

class ProgramState {
public:
    Settings cfg;
    QString VrsSis;   // the installed system version
    QString ArchIni;  // <program folder>/Tarvex.ini
    QString DirVrs;   // DirTbj + VrsSis + "/"

    // The start-up's reading: the installed version ("VrsSis"), the settings file, the settings,
    // and the folders completed (Dir_Cmpl). Throws kv::AppError at the first that fails; what was
    // read before stays, and the settings do not count as read whole.
    void load();
    // The settings were read whole at start-up, or confirmed in the dialog since.
    bool loadedWhole() const { return loadedWhole_; }

    // Undoes (or finishes) an install into the fix folder that a killed program left, and logs
    // what it found. A dry run changes nothing: it checks what is there as the real run does and
    // says what the real run will do with it. An install that cannot be undone is kept as the
    // reason the next run stops.
    void Fix_Rev(bool dryRun, RunView& view);

    // The configuration dialog has closed: what it returned replaces the settings it shows when
    // confirmed (EsOk), the folders are completed, and the settings are written back, whether or
    // not the dialog was confirmed (the first close creates the file), except after a start-up that
    // could not read them: a cancelled dialog would then overwrite the stored values, which the
    // user never saw, with empty ones. False when they could not be written.
    bool takeDialog(bool EsOk, const Settings& returned);

    // What the next run works with. A start-up that stopped at an earlier key never read ClavePub:
    // it is read now, so that a failed start-up never turns the checks off; a value that is not
    // valid, an install left in the fix folder that could not be undone, or a missing installed
    // version stops the run at once (RunSetup::failure).
    RunSetup runSetup(bool dryRun);

private:
    bool loadedWhole_ = false;
    bool clavePubRead_ = false;
    QString startupProblem_;  // an install left in the fix folder that could not be undone
};

}  // namespace tarvex
