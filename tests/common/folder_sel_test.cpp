// The folder picker: what Folder_Sel returns for each answer of the dialog, the flags each
// program passes, and the Qt dialog behind it on the offscreen platform.

#include "dialogs.h"
#include "folder_sel.h"
#include "qt_print.h"
#include "scripted_dialogs.h"
#include "test_util.h"

#include <QApplication>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

using namespace kv;

namespace {

TEST(FolderSel, ReturnsTheChosenFolderOrNothing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath("Respaldos diarios/ñ"));
    // A folder whose full path has 259 characters.
    QString deep = dir.path();
    while (deep.size() + 1 + 50 < 259) deep += '/' + QString(50, u'd');
    deep += '/' + QString(259 - deep.size() - 1, u'e');
    ASSERT_EQ(deep.size(), 259);
    ASSERT_TRUE(QDir().mkpath(deep));
    kvtest::writeFile(dir.filePath("archivo.bak"), "x");

    const struct {
        QString answer;
        QString expected;
    } cases[] = {
        {QString(), QString()},                                                        // cancelled
        {dir.filePath("Respaldos diarios/ñ"), dir.filePath("Respaldos diarios/ñ")},
        {dir.filePath("Respaldos diarios/"), dir.filePath("Respaldos diarios")},      // no closing separator
        {"/", "/"},                                                                    // the root keeps it
        {deep, deep},
        {dir.filePath("no existe"), QString()},        // only file-system folders can be confirmed
        {dir.filePath("archivo.bak"), QString()},
        {"relativa", QString()},
    };
    kvtest::ScriptedDialogs dialogs;
    for (const auto& c : cases) dialogs.folders.enqueue(c.answer);
    QWidget owner;
    for (const auto& c : cases)
        EXPECT_EQ(Folder_Sel(&owner, "Carpeta destino", kFolderSelQuillon), c.expected) << c.answer.toStdString();
}

TEST(FolderSel, EachProgramPassesItsFlagsAndTitle)
{
    kvtest::ScriptedDialogs dialogs;
    Folder_Sel(nullptr, "Carpeta destino", kFolderSelQuillon);
    Folder_Sel(nullptr, "Directorio de fixes", kFolderSelTarvex);
    const auto calls = dialogs.callsOf("folder");
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].title, "Carpeta destino");
    EXPECT_EQ(calls[0].style, 1);
    EXPECT_EQ(calls[1].title, "Directorio de fixes");
    EXPECT_EQ(calls[1].style, 5);
}

// The real dialog, answered by a timer on the offscreen platform: it is modal, carries the
// title, and gives the chosen folder or nothing when cancelled.
TEST(FolderSel, QtDialogAnswersOrCancels)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir("destino"));
    const QString wanted = dir.filePath("destino");
    for (bool accept : {true, false}) {
        QString title;
        bool modal = false;
        // Looks for the dialog until it is up; gives up after a few seconds, so that a dialog
        // that never shows cannot hang the test.
        QTimer answer;
        int tries = 0;
        answer.setInterval(10);
        QObject::connect(&answer, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog) {
                if (++tries > 500) answer.stop();
                return;
            }
            answer.stop();
            title = dialog->windowTitle();
            modal = dialog->isModal();
            if (accept) {
                dialog->setDirectory(dir.path());
                dialog->selectFile(wanted);
                static_cast<QDialog*>(dialog)->accept();
            } else {
                dialog->reject();
            }
        });
        answer.start();
        const QString got = Folder_Sel(nullptr, "Carpeta fuente", kFolderSelTarvex);
        EXPECT_EQ(title, "Carpeta fuente");
        EXPECT_TRUE(modal);
        EXPECT_EQ(got, accept ? wanted : QString());
    }
}

}  // namespace
