#pragma once
// KV_DlgCfg ("Configuración"): the modal dialog in which the user edits the nine settings and
// Proxy. It knows nothing of files: DlgCfg_Dsp fills it with Ini, shows it and reads it back with
// Ret. The proxy's password has a box of its own whose text is never shown.

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace tarvex {

class KV_DlgCfg : public QDialog {
    Q_OBJECT
public:
    explicit KV_DlgCfg(QWidget* parent = nullptr);

    void Ini(bool AplFix, bool BajSie, bool GrdLog, const QString& Srv, const QString& DirTbj, const QString& DirFix,
             qint16 TipCon, const QString& Sfj, const QString& Pfj, const QString& Proxy = {});
    // TipCon is left as it was when no connection type is selected. Proxy is the address with the
    // password of its own box put in.
    void Ret(bool& EsOk, bool& AplFix, bool& BajSie, bool& GrdLog, QString& Srv, QString& DirTbj, QString& DirFix,
             qint16& TipCon, QString& Sfj, QString& Pfj) const;
    void Ret(bool& EsOk, bool& AplFix, bool& BajSie, bool& GrdLog, QString& Srv, QString& DirTbj, QString& DirFix,
             qint16& TipCon, QString& Sfj, QString& Pfj, QString& Proxy) const;

    // The path unchanged when it ends with "/", otherwise the path and "/".
    static QString Pth_Cmpl(const QString& Pth);
    // The source-folder picker is available exactly when "Directorio" is selected.
    void Hab_BP();
    // "..." with index 0 (source folder), 1 (working folder), 2 (fix folder).
    void cmdBP_Click(int index);
    // "Ok": confirms and ends the modal display; a proxy that is not valid is said in a box and
    // the dialog stays.
    void cmdAcp_Click();

    QRadioButton* opsFtp = nullptr;
    QRadioButton* opsHttp = nullptr;
    QRadioButton* opsDir = nullptr;
    QRadioButton* OpsHttp2 = nullptr;
    QLabel* lblSrv = nullptr;
    QLineEdit* txtSrv = nullptr;
    QLabel* lblTbj = nullptr;
    QLineEdit* txtTbj = nullptr;
    QLabel* lblFix = nullptr;
    QLineEdit* txtFix = nullptr;
    QPushButton* cmdBP[3] = {};
    QLabel* Label1 = nullptr;
    QLineEdit* txtSfj = nullptr;
    QLabel* lblPfj = nullptr;
    QLineEdit* txtPfj = nullptr;
    QLabel* lblPrx = nullptr;
    QLineEdit* txtPrx = nullptr;      // empty, "sistema" or http://[usuario@]servidor:puerto
    QLabel* lblPrxClv = nullptr;
    QLineEdit* txtPrxClv = nullptr;   // the proxy's password, shown as dots
    QCheckBox* chkAplFx = nullptr;
    QCheckBox* chkBajSie = nullptr;
    QCheckBox* chkGrdLog = nullptr;
    QPushButton* cmdAcp = nullptr;

    // Twips to pixels in this dialog: 15 to a logical pixel at 96 dpi, enlarged when the font is
    // larger than the one the places were designed for, so that every caption fits.
    int px(int twips) const;
    double scale() const { return scale_; }

private:
    QString proxy() const;
    void place(QWidget* w, int left, int top, int width, int height) const;

    bool esOk_ = false;
    double scale_ = 1.0;
};

}  // namespace tarvex
