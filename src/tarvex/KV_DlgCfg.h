#pragma once
// KV_DlgCfg ("Configuración"): the modal dialog in which the user edits the nine settings. It
// knows nothing of files: DlgCfg_Dsp fills it with Ini, shows it and reads it back with Ret.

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
             qint16 TipCon, const QString& Sfj, const QString& Pfj);
    // TipCon is left as it was when no connection type is selected.
    void Ret(bool& EsOk, bool& AplFix, bool& BajSie, bool& GrdLog, QString& Srv, QString& DirTbj, QString& DirFix,
             qint16& TipCon, QString& Sfj, QString& Pfj) const;

    // The path unchanged when it ends with "/", otherwise the path and "/".
    static QString Pth_Cmpl(const QString& Pth);
    // The source-folder picker is available exactly when "Directorio" is selected.
    void Hab_BP();
    // "..." with index 0 (source folder), 1 (working folder), 2 (fix folder).
    void cmdBP_Click(int index);
    // "Ok": confirms and ends the modal display.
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
    QCheckBox* chkAplFx = nullptr;
    QCheckBox* chkBajSie = nullptr;
    QCheckBox* chkGrdLog = nullptr;
    QPushButton* cmdAcp = nullptr;

    // Twips to pixels in this dialog: 15 to a logical pixel at 96 dpi, enlarged when the font is
    // larger than the one the places were designed for, so that every caption fits.
    int px(int twips) const;
    double scale() const { return scale_; }

private:
    void place(QWidget* w, int left, int top, int width, int height) const;

    bool esOk_ = false;
    double scale_ = 1.0;
};

}  // namespace tarvex
