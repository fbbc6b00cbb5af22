#pragma once
// A quillon window on the offscreen platform, with its own program folder, INI, log and
// registry file, scripted dialogs, and the TDS peer standing in for SQL Server.

#include "frmQuillon.h"
#include "peer_process.h"
#include "scripted_dialogs.h"

#include <QTemporaryDir>
#include "qt_print.h"

#include <gtest/gtest.h>
#include <memory>

namespace apptest {

// Login the peer accepts.
inline const QString kUser = QStringLiteral("sa");
inline const QString kPassword = QStringLiteral("Clave.2024");

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // The server name of the peer ("127.0.0.1,<port>").
    static QString server();
    // Opens the window as start-up does: NoEsReg, show, load.
    std::unique_ptr<quillon::frmQuillon> open(bool noRegistry, const QString& vcpCfg = QString());
    // Types the peer's login and server and connects with the button; asserts the connection.
    void connectTyped(quillon::frmQuillon& w) const;
    // Types the server into the box and leaves it, as a user does.
    static void typeServer(quillon::frmQuillon& w, const QString& name);
    // The log's lines without their time stamps.
    QStringList logMessages() const;
    QString ini() const;
    void writeIni(const QString& section, const QString& key, const QString& value) const;
    QString readIni(const QString& section, const QString& key) const;
    // The suite's login in the registry file, encrypted with the suite key.
    void writeRegistryLogin(const QString& user, const QString& password) const;
    // Writes a picture of the widget into $QUILLON_SCREENSHOTS (when set) for a person to look at.
    static void screenshot(QWidget* w, const QString& fileName);

    static std::unique_ptr<kvtest::PeerProcess> peer_;
    QTemporaryDir home_;
    kvtest::ScriptedDialogs dialogs_;
};

}  // namespace apptest
