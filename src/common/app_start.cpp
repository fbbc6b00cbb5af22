/*
 * Start-up helpers shared by the programs. They pick the Qt platform from the environment, filter
 * two harmless Qt warnings through a chained message handler, load Qt's Spanish texts once, and
 * print errors. chooseScreen must run before the application object is made, and
 * installToolkitTranslations after it.
 */
#include "app_start.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <QtGlobal>

#include <cstdio>

namespace kv {

namespace {

// The handler replaced by ours; being set also marks the filter as installed.
QtMessageHandler g_previous = nullptr;

void filterPlatformNoise(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Only warnings are filtered; a missing category is checked as "default".
    if (type == QtWarningMsg && isPlatformNoise(QString::fromLatin1(context.category ? context.category : "default"), message))
        return;
    if (g_previous) g_previous(type, context, message);
}

}  // namespace

bool hasDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

Screen chooseScreen(bool canRunWithoutScreen)
{
    // A platform already named in the environment wins over any display check.
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return qgetenv("QT_QPA_PLATFORM") == "offscreen" ? Screen::Offscreen : Screen::Display;
    if (hasDisplay()) return Screen::Display;
    if (!canRunWithoutScreen) return Screen::Missing;
    // Takes effect only because it is set before QApplication reads it.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return Screen::Offscreen;
}

bool isPlatformNoise(const QString& category, const QString& message)
{
    if (category != QLatin1String("default")) return false;
    return message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '")) ||
           message == QLatin1String("This plugin does not support propagateSizeHints()");
}

void dropPlatformNoise()
{
    // A second call would chain the filter onto itself, so it does nothing.
    if (g_previous) return;
    g_previous = qInstallMessageHandler(filterPlatformNoise);
}

bool installToolkitTranslations()
{
    // Set only after a successful load, so a failed load can be retried by a later call.
    static QTranslator* translator = nullptr;
    if (translator) return true;
    // Owned by the application object, so it goes away with it.
    auto* t = new QTranslator(QCoreApplication::instance());
    if (!t->load(QStringLiteral("qtbase_es"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete t;
        return false;
    }
    QCoreApplication::installTranslator(t);
    translator = t;
    return true;
}

void printError(const char* program, const QString& text)
{
    std::fprintf(stderr, "%s: %s\n", program, text.toLocal8Bit().constData());
    std::fflush(stderr);
}

}  // namespace kv
