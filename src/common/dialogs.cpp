/*
 * Holds the dialogs service the program reaches through dialogs(): a test's service wins over the
 * program's own, and with neither installed a do-nothing service answers every question No, picks
 * and opens nothing and returns empty text. The default box title falls back to the application's
 * name while unset.
 */
#include "dialogs.h"

#include <QCoreApplication>

namespace kv {

namespace {

// Nobody is there to answer: the service of a run without windows.
class NobodysDialogs : public Dialogs {
public:
    void messageBox(QWidget*, const QString&, int, const QString&) override {}
    bool question(QWidget*, const QString&, const QString&) override { return false; }
    QString pickFolder(QWidget*, const QString&, int) override { return {}; }
    QString openFile(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
    void showText(QWidget*, const QString&, const QString&) override {}
    bool shellOpen(QWidget*, const QString&, const QString&) override { return false; }
};

Dialogs* g_dialogs = nullptr;
Dialogs* g_programDialogs = nullptr;
QString g_defaultTitle;

}  // namespace

void setDefaultTitle(const QString& title) { g_defaultTitle = title; }

QString defaultTitle()
{
    return g_defaultTitle.isEmpty() ? QCoreApplication::applicationName() : g_defaultTitle;
}

Dialogs& dialogs()
{
    // Built on first use and kept for the whole run, so the reference dialogs() returns stays
    // valid.
    static NobodysDialogs nobody;
    if (g_dialogs) return *g_dialogs;
    return g_programDialogs ? *g_programDialogs : nobody;
}

void setDialogs(Dialogs* d) { g_dialogs = d; }
void setProgramDialogs(Dialogs* d) { g_programDialogs = d; }

}  // namespace kv
