#pragma once
// What the tests of the two HTTP transports share: an update folder as the server holds it (Sfj
// "upd", VrsSis "5.0", Pfj "_w"), a working folder, a transport of either kind on a recording
// host, and the check that no end arrives late.

#include "file_faults.h"
#include "http_transports.h"
#include "qt_print.h"
#include "recording_host.h"
#include "test_util.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace tarvextest {

enum class Kind { Http, Http2 };

inline std::string kindName(Kind k) { return k == Kind::Http ? "Http" : "Http2"; }

class HttpFixture : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override { ASSERT_TRUE(server.isValid() && work.isValid()); }

    void TearDown() override
    {
        // No second end arrives late.
        const int ends = int(host.ends.size());
        RecordingHost::waitFor([] { return false; }, 200);
        EXPECT_EQ(host.ends.size(), ends) << "a second end arrived late";
        EXPECT_EQ(host.ends.size(), host.starts);
        transport.reset();
    }

    bool http2() const { return GetParam() == Kind::Http2; }
    QString remote(const QString& file) const { return QDir(server.path()).filePath(QStringLiteral("upd/5.0_w/") + file); }
    QString local(const QString& file) const { return QDir(work.path()).filePath(file); }

    // A transport of the test's kind for Srv as stored (with CertCA, VelMin and a proxy), and the
    // address of the version folder as the run builds it.
    void use(const QString& srv, int waitSeconds = 30, const QString& caFile = {}, int minRate = 0,
             const tarvex::ProxyRoutes& proxy = {})
    {
        tarvex::TransportConfig config;
        config.server = srv;
        config.VrsSis = QStringLiteral("5.0");
        config.Pfj = QStringLiteral("_w");
        config.waitSeconds = waitSeconds;
        config.caFile = caFile;
        config.minRate = minRate;
        config.proxy = proxy;
        QString rest;
        const QString scheme = tarvex::srvScheme(srv, &rest);
        base = (scheme.isEmpty() ? QStringLiteral("http") : scheme) + QStringLiteral("://") + rest +
               QStringLiteral("/upd/5.0_w/");
        transport = http2() ? tarvex::createHttp2(host, config) : tarvex::createHttp(host, config);
    }

    QTemporaryDir server, work;
    QByteArray body;
    RecordingHost host;
    std::unique_ptr<tarvex::Transport> transport;
    QString base;
};

}  // namespace tarvextest
