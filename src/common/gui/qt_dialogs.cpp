/*
 * Implements the dialogs service with Qt widgets: a message box, a Yes/No question, the folder and
 * open-file choosers, a read-only text window with a copy button, and the desktop opener.
 * installQtDialogs makes one static instance the program's service; closeModalDialogs rejects each
 * visible top-level dialog so that a waiting exec() returns. Boxes given an empty title take
 * defaultTitle().
 */
#include "qt_dialogs.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace kv {

namespace {
// An empty title falls back to the program's default title; pickFolder and openFile pass theirs to
// Qt unchanged.
QString captionOr(const QString& title)
{
    return title.isEmpty() ? defaultTitle() : title;
}
}  // namespace

void installQtDialogs()
{
    // Static, so it lives for the rest of the run and the pointer handed to setProgramDialogs
    // never dangles.
    static QtDialogs qt;
    setProgramDialogs(&qt);
}

void closeModalDialogs()
{
    // Hidden dialogs are skipped; rejecting a visible one ends its exec() as if it had been
    // cancelled.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) d->reject();
}

void QtDialogs::messageBox(QWidget* owner, const QString& text, int style, const QString& title)
{
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Only the bits 0x70 choose the icon, and any other bits in style are ignored: 16 critical, 32
    // question, 48 warning, 64 information; for example 0x41 masks to 64, information.
    switch (style & 0x70) {
    case 16: icon = QMessageBox::Critical; break;
    case 32: icon = QMessageBox::Question; break;
    case 48: icon = QMessageBox::Warning; break;
    case 64: icon = QMessageBox::Information; break;
    default: break;
    }
    QMessageBox box(icon, captionOr(title), text, QMessageBox::Ok, owner);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    box.exec();
}

bool QtDialogs::question(QWidget* owner, const QString& text, const QString& title)
{
    // No is the default button, so pressing Enter answers No.
    return QMessageBox::question(owner, captionOr(title), text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

QString QtDialogs::pickFolder(QWidget* owner, const QString& title, int flags)
{
    (void)flags;  // only file-system folders exist here; there is no status line to show
    return QFileDialog::getExistingDirectory(owner, title, QString(), QFileDialog::ShowDirsOnly);
}

QString QtDialogs::qtFilter(const QString& filter)
{
    const QStringList parts = filter.split(u'|');
    QStringList out;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString patterns = parts[i + 1];
        patterns.replace(u';', u' ').replace(QStringLiteral("*.*"), QStringLiteral("*"));
        QString text = parts[i];
        const qsizetype paren = text.indexOf(u'(');
        if (paren >= 0) text = text.left(paren).trimmed();
        out << text + QStringLiteral(" (") + patterns + QLatin1Char(')');
    }
    return out.join(QStringLiteral(";;"));
}

QString QtDialogs::openFile(QWidget* owner, const QString& title, const QString& filter, const QString& initialFile)
{
    return QFileDialog::getOpenFileName(owner, title, initialFile, qtFilter(filter));
}

void QtDialogs::showText(QWidget* owner, const QString& text, const QString& title)
{
    QDialog dialog(owner);
    dialog.setWindowTitle(captionOr(title));
    auto* layout = new QVBoxLayout(&dialog);
    auto* view = new QPlainTextEdit(&dialog);
    view->setObjectName(QStringLiteral("txtTexto"));
    view->setReadOnly(true);
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    view->setPlainText(text);
    layout->addWidget(view);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &dialog);
    auto* copy = buttons->addButton(QStringLiteral("&Copiar"), QDialogButtonBox::ActionRole);
    QObject::connect(copy, &QPushButton::clicked, view, [view] {
        QApplication::clipboard()->setText(view->toPlainText());
    });
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    layout->addWidget(buttons);
    dialog.resize(720, 480);
    dialog.exec();
}

bool QtDialogs::shellOpen(QWidget* owner, const QString& target, const QString& workingFolder)
{
    (void)owner;
    (void)workingFolder;  // the desktop's opener takes no working folder
    // A blank target opens nothing; a relative one is made absolute against the current directory
    // before it becomes a file URL.
    if (target.trimmed().isEmpty()) return false;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(target).absoluteFilePath()));
}

}  // namespace kv
