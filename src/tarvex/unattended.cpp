#include "unattended.h"

#include "app_start.h"
#include "clock.h"
#include "error.h"
#include "exit_status.h"
#include "kv_log.h"
#include "metrics.h"
#include "program.h"
#include "series.h"
#include "stop.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QTimer>

namespace tarvex {

Unattended::Unattended(bool dryRun, TransportFactory factory) : dryRun_(dryRun), run_(*this, std::move(factory)) {}

Unattended::~Unattended() = default;

void Unattended::start()
{
    try {
        state_.load();
    } catch (const kv::AppError& e) {
        startupFailure(e.description());
        return;
    }
    // An install that a killed program left half-done is undone (or finished) before anything
    // else touches the fix folder.
    state_.Fix_Rev(dryRun_, *this);
    run_.Eje_Ini(state_.runSetup(dryRun_));
}

void Unattended::startupFailure(const QString& description)
{
    // Nothing may wait for a person. The reason goes to standard error and, when GrdLog was
    // already read as on, to the daily log; the program ends at once.
    kv::printError("tarvex", description);
    if (state_.cfg.GrdLog) {
        try {
            kv::WriteLog(description, QString(), true);
        } catch (const kv::AppError& e) {
            kv::printError("tarvex", e.text());
        }
    }
    startupFailed_ = true;
    exitStatus_ = kv::ExitBadSettings;
    ending_ = true;
}

void Unattended::onSignal(int signalNumber)
{
    if (ending_) return;
    signalNumber_ = signalNumber;
    if (run_.running()) {
        // The run ends promptly with its line; runEnded ends the program.
        run_.interrupt(QStringLiteral("Ejecución interrumpida por ") + kv::signalName(signalNumber));
        return;
    }
    endProgram(kv::ExitSignalBase + signalNumber);
}

void Unattended::Log_Msg(const QString& text)
{
    if (state_.cfg.GrdLog) {
        try {
            kv::WriteLog(text, QString(), true);
            lastLogError_.clear();
        } catch (const kv::AppError& e) {
            // The log's failure goes to standard error once.
            if (lastLogError_ != e.description()) qWarning().noquote() << "tarvex:" << e.text();
            lastLogError_ = e.description();
        }
    }
    processEvents();
}

void Unattended::setStatus(const QString&) {}

void Unattended::message(const QString& text, int, const QString&) { Log_Msg(text); }

void Unattended::setDownloadAvailable(bool) {}

void Unattended::processEvents() { QCoreApplication::processEvents(); }

void Unattended::runEnded(RunEnd end)
{
    if (end == RunEnd::Interrupted) {
        if (!dryRun_) writeRunMetrics(kv::ExitSignalBase + signalNumber_);
        endProgram(kv::ExitSignalBase + signalNumber_);
        return;
    }
    // The program ends with the run, also when a failure stopped it.
    int status = kv::ExitOk;
    switch (end) {
    case RunEnd::Fin: status = run_.failed() ? kv::ExitRunFailed : kv::ExitOk; break;
    case RunEnd::Stopped: status = kv::ExitRunFailed; break;
    case RunEnd::Refused: status = kv::ExitBusy; break;
    case RunEnd::Interrupted: break;
    }
    if (!dryRun_ && !writeRunMetrics(status)) status = kv::ExitRunFailed;
    if (status != kv::ExitOk) kv::printError("tarvex", run_.failure());
    endProgram(status);
}

bool Unattended::writeRunMetrics(int status)
{
    const Settings& cfg = state_.cfg;
    if (cfg.MetricasProm.isEmpty()) return true;
    RunMetrics m;
    m.ended = kv::clock().now();
    m.success = status == kv::ExitOk;
    m.fetched = run_.fetchedPackages();
    m.installed = run_.installedPackages();
    m.version = state_.VrsSis + cfg.Pfj;
    QString why;
    if (!SeriesFile(kv::programFolder() + u'/' + kSeriesFileName).highest(m.version, &m.serie, &why)) m.serie.reset();
    if (writeMetrics(cfg.MetricasProm, m, &why)) return true;
    const QString line = QStringLiteral("No se pudo escribir ") +
                         QDir::toNativeSeparators(QDir(cfg.MetricasProm).filePath(kMetricsFileName)) + QStringLiteral(": ") + why;
    Log_Msg(line);
    run_.noteFailure(line);
    return false;
}

void Unattended::endProgram(int status)
{
    if (ending_) return;
    ending_ = true;
    exitStatus_ = status;
    QTimer::singleShot(0, &context_, [status] { QCoreApplication::exit(status); });
}

}  // namespace tarvex
