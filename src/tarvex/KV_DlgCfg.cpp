/*
 * Builds the "Configuración" dialog by hand: every control is placed in twips and turned into
 * pixels through px, whose scale is fixed once in the constructor from the font. Ini fills the
 * controls from the caller's settings, the user edits them, and cmdAcp_Click checks the proxy
 * before ending with esOk_ set. Ret then reads the controls back, and its longer form adds the
 * proxy with the password box joined in. Hab_BP runs after each change of connection type and each
 * folder pick, so the source-folder picker follows the "Directorio" option.
 */
#include "KV_DlgCfg.h"

#include "folder_sel.h"
#include "dialogs.h"
#include "names.h"
#include "proxy.h"
#include "sinks.h"
#include "twips.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

namespace tarvex {

namespace {

// Heights of the controls, in twips.
constexpr int kBoxHeight = 315;
constexpr int kPickerWidth = 375;
constexpr int kPickerHeight = 255;
constexpr int kCheckHeight = 255;
constexpr int kButtonWidth = 1095;
constexpr int kButtonHeight = 375;
constexpr int kDialogWidth = 7620;
constexpr int kDialogHeight = 3960;

// Captions and the room the places leave them, in twips (a radio button's text after its
// indicator, a label before its box).
struct Room {
    // Caption width is measured in pixels, so extraPx adds the fixed pixel room beside the text
    // (24 for the radio and check boxes, 6 for the labels).
    const char* text;
    int twips;
    int extraPx;
};
const Room kRooms[] = {
    {"Servidor/Directorio fuente", 1860, 6}, {"Directorio de trabajo", 1860, 6}, {"Directorio de fixes", 1860, 6},
    {"Ftp", 900, 24}, {"Http", 960, 24}, {"Directorio", 1020, 24}, {"Http2", 960, 24},
    {"Bajar archivos siempre", 3315, 24},
};
// Line height of the font the places were designed for (8 point at 96 dpi).
constexpr double kDesignLineHeight = 13.0;

template <typename W>
W* named(W* w, const char* name)
{
    w->setObjectName(QString::fromLatin1(name));
    return w;
}

}  // namespace

KV_DlgCfg::KV_DlgCfg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("KV_DlgCfg"));
    setWindowTitle(QStringLiteral("Configuración"));
    setModal(true);

    const QFontMetrics fm(font());
    // Scale starts from the font's line height, never below 1: a 16-pixel line gives 16 / 13 ≈
    // 1.23.
    scale_ = qMax(1.0, fm.height() / kDesignLineHeight);
    for (const Room& r : kRooms) {
        // The caption's twips in unscaled pixels: "Ftp" has 900 twips, or 60 px at 96 dpi. If its
        // text measures 40 px, (40 + 24) / 60 ≈ 1.07 becomes the scale when that is the largest
        // ratio so far.
        const double room = r.twips * logicalDpiX() / 1440.0;
        scale_ = qMax(scale_, (fm.horizontalAdvance(QString::fromUtf8(r.text)) + r.extraPx) / room);
    }

    // The connection types: one group in a row.
    auto* group = new QButtonGroup(this);
    opsFtp = named(new QRadioButton(QStringLiteral("Ftp"), this), "opsFtp");
    opsHttp = named(new QRadioButton(QStringLiteral("Http"), this), "opsHttp");
    opsDir = named(new QRadioButton(QStringLiteral("Directorio"), this), "opsDir");
    OpsHttp2 = named(new QRadioButton(QStringLiteral("Http2"), this), "OpsHttp2");
    // Lefts and widths of Ftp, Http, Directorio and Http2, in that order; the widths match the
    // rows of kRooms.
    const int optionLeft[4] = {840, 1800, 2820, 3900};
    const int optionWidth[4] = {900, 960, 1020, 960};
    QRadioButton* options[4] = {opsFtp, opsHttp, opsDir, OpsHttp2};
    for (int i = 0; i < 4; ++i) {
        // Group ids 1 to 4 are the TipCon values that Ini and Ret use.
        group->addButton(options[i], i + 1);
        place(options[i], optionLeft[i], 60, optionWidth[i], kCheckHeight);
        // Only the button being turned on calls Hab_BP, so a change of option runs it once.
        connect(options[i], &QRadioButton::toggled, this, [this](bool on) {
            if (on) Hab_BP();
        });
    }

    auto label = [this](const char* name, const QString& text, int top) {
        auto* l = named(new QLabel(text, this), name);
        place(l, 60, top, 1860, kBoxHeight);
        return l;
    };
    auto box = [this](const char* name, int top, int width) {
        auto* b = named(new QLineEdit(this), name);
        place(b, 1980, top, width, kBoxHeight);
        return b;
    };
    auto picker = [this](int index, int top) {
        auto* b = new QPushButton(QStringLiteral("..."), this);
        b->setObjectName(QStringLiteral("cmdBP_") + QString::number(index));
        place(b, 7080, top, kPickerWidth, kPickerHeight);
        // The index is captured by value, so each picker reports its own row to cmdBP_Click.
        connect(b, &QPushButton::clicked, this, [this, index] { cmdBP_Click(index); });
        cmdBP[index] = b;
    };

    lblSrv = label("lblSrv", QStringLiteral("Servidor/Directorio fuente"), 420);
    txtSrv = box("txtSrv", 420, 4995);
    picker(0, 480);
    lblTbj = label("lblTbj", QStringLiteral("Directorio de trabajo"), 780);
    txtTbj = box("txtTbj", 780, 4995);
    picker(1, 840);
    lblFix = label("lblFix", QStringLiteral("Directorio de fixes"), 1140);
    txtFix = box("txtFix", 1140, 4995);
    picker(2, 1200);
    Label1 = label("Label1", QStringLiteral("Sufijo"), 1500);
    txtSfj = box("txtSfj", 1500, 3315);
    lblPfj = label("lblPfj", QStringLiteral("Prefijo"), 1860);
    txtPfj = box("txtPfj", 1860, 3315);
    lblPrx = label("lblPrx", QStringLiteral("Proxy"), 2220);
    txtPrx = box("txtPrx", 2220, 4995);
    txtPrx->setPlaceholderText(QStringLiteral("vacío, sistema o http://usuario@servidor:puerto"));
    lblPrxClv = label("lblPrxClv", QStringLiteral("Clave del proxy"), 2580);
    txtPrxClv = box("txtPrxClv", 2580, 3315);
    txtPrxClv->setEchoMode(QLineEdit::Password);
    // Buddies give each box's label a place to send focus from, paired row by row.
    lblSrv->setBuddy(txtSrv);
    lblTbj->setBuddy(txtTbj);
    lblFix->setBuddy(txtFix);
    Label1->setBuddy(txtSfj);
    lblPfj->setBuddy(txtPfj);
    lblPrx->setBuddy(txtPrx);
    lblPrxClv->setBuddy(txtPrxClv);

    chkAplFx = named(new QCheckBox(QStringLiteral("Aplicar Fixes"), this), "chkAplFx");
    place(chkAplFx, 1980, 3000, 3315, kCheckHeight);
    chkBajSie = named(new QCheckBox(QStringLiteral("Bajar archivos siempre"), this), "chkBajSie");
    place(chkBajSie, 1980, 3240, 3315, kCheckHeight);
    chkGrdLog = named(new QCheckBox(QStringLiteral("Guardar Log"), this), "chkGrdLog");
    place(chkGrdLog, 1980, 3480, 3315, kCheckHeight);

    cmdAcp = named(new QPushButton(QStringLiteral("Ok"), this), "cmdAcp");
    place(cmdAcp, 6360, 3420, kButtonWidth, kButtonHeight);
    cmdAcp->setDefault(true);
    connect(cmdAcp, &QPushButton::clicked, this, &KV_DlgCfg::cmdAcp_Click);

    // Fixed size in the same scaled twips as the controls, so a larger font enlarges the whole
    // dialog together.
    setFixedSize(px(kDialogWidth), px(kDialogHeight));
    // No option is checked yet here, so the source-folder picker starts disabled until Ini selects
    // "Directorio".
    Hab_BP();
}

// 1440 twips to an inch: at 96 dpi and scale 1.0, 840 twips give 56 px.
int KV_DlgCfg::px(int twips) const { return qRound(twips * logicalDpiX() / 1440.0 * scale_); }

void KV_DlgCfg::place(QWidget* w, int left, int top, int width, int height) const
{
    w->setGeometry(px(left), px(top), px(width), px(height));
}

void KV_DlgCfg::Ini(bool AplFix, bool BajSie, bool GrdLog, const QString& Srv, const QString& DirTbj,
                    const QString& DirFix, qint16 TipCon, const QString& Sfj, const QString& Pfj,
                    const QString& Proxy)
{
    chkAplFx->setChecked(AplFix);
    chkBajSie->setChecked(BajSie);
    chkGrdLog->setChecked(GrdLog);
    txtSrv->setText(Srv);
    txtTbj->setText(DirTbj);
    txtFix->setText(DirFix);
    // Any other TipCon leaves the options as they were; in a freshly built dialog, none is
    // selected.
    switch (TipCon) {
    case 1: opsFtp->setChecked(true); break;
    case 2: opsHttp->setChecked(true); break;
    case 3: opsDir->setChecked(true); break;
    case 4: OpsHttp2->setChecked(true); break;
    default: break;
    }
    txtSfj->setText(Sfj);
    txtPfj->setText(Pfj);
    QString address, password;
    // Address and password go to separate boxes, so the password only ever shows as dots.
    splitProxyPassword(Proxy, &address, &password);
    txtPrx->setText(address);
    txtPrxClv->setText(password);
}

void KV_DlgCfg::Ret(bool& EsOk, bool& AplFix, bool& BajSie, bool& GrdLog, QString& Srv, QString& DirTbj,
                    QString& DirFix, qint16& TipCon, QString& Sfj, QString& Pfj) const
{
    EsOk = esOk_;
    // A partly checked box also counts as true.
    AplFix = chkAplFx->checkState() != Qt::Unchecked;
    BajSie = chkBajSie->checkState() != Qt::Unchecked;
    GrdLog = chkGrdLog->checkState() != Qt::Unchecked;
    Srv = txtSrv->text();
    DirTbj = txtTbj->text();
    DirFix = txtFix->text();
    Sfj = txtSfj->text();
    Pfj = txtPfj->text();
    // With no option selected, TipCon keeps the caller's value.
    if (opsFtp->isChecked()) TipCon = 1;
    else if (opsHttp->isChecked()) TipCon = 2;
    else if (opsDir->isChecked()) TipCon = 3;
    else if (OpsHttp2->isChecked()) TipCon = 4;
}

void KV_DlgCfg::Ret(bool& EsOk, bool& AplFix, bool& BajSie, bool& GrdLog, QString& Srv, QString& DirTbj,
                    QString& DirFix, qint16& TipCon, QString& Sfj, QString& Pfj, QString& Proxy) const
{
    Ret(EsOk, AplFix, BajSie, GrdLog, Srv, DirTbj, DirFix, TipCon, Sfj, Pfj);
    Proxy = proxy();
}

QString KV_DlgCfg::proxy() const
{
    // A proxy that joinProxyPassword cannot build becomes an empty string; cmdAcp_Click checks
    // that case before accepting.
    return joinProxyPassword(txtPrx->text().trimmed(), txtPrxClv->text()).value_or(QString());
}

QString KV_DlgCfg::Pth_Cmpl(const QString& Pth) { return tarvex::Pth_Cmpl(Pth); }

void KV_DlgCfg::Hab_BP() { cmdBP[0]->setEnabled(opsDir->isChecked()); }

void KV_DlgCfg::cmdBP_Click(int index)
{
    static const char* const titles[3] = {"Carpeta fuente", "Directorio de trabajo", "Directorio de fixes"};
    QLineEdit* fields[3] = {txtSrv, txtTbj, txtFix};
    // Guards the array reads below: an out-of-range index does nothing, not even a focus change.
    if (index < 0 || index > 2) return;
    const QString chosen = kv::Folder_Sel(this, QString::fromUtf8(titles[index]), kv::kFolderSelTarvex);
    // A cancelled pick (empty path) leaves the box as it was; a chosen path is stored through
    // Pth_Cmpl.
    if (!chosen.isEmpty()) fields[index]->setText(Pth_Cmpl(chosen));
    fields[index]->setFocus();
    Hab_BP();
}

void KV_DlgCfg::cmdAcp_Click()
{
    const QString address = txtPrx->text().trimmed();
    QString why;
    // Validation runs on the same trimmed address and password that proxy() joins, so what is
    // checked is what Ret returns.
    if (!joinProxyPassword(address, txtPrxClv->text()))
        why = QStringLiteral("hay clave pero falta el usuario (http://usuario@servidor:puerto)");
    else
        why = proxySettingProblem(proxy());
    if (!why.isEmpty()) {
        // The box is modal; focus then goes back to the proxy address and the dialog stays open.
        kv::dialogs().messageBox(this, QStringLiteral("Proxy no válido: ") + why, kv::MsgCritical, kv::defaultTitle());
        txtPrx->setFocus();
        return;
    }
    // esOk_ is set only on this path, so a dialog closed any other way reports EsOk as false
    // through Ret.
    esOk_ = true;
    accept();
}

}  // namespace tarvex
