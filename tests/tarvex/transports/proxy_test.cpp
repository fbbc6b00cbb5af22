// The setting Proxy as the transports take it: its three forms, the environment of "sistema" with
// no_proxy, the texts that are not a proxy (their password never in the message), and the split
// of the password that the configuration dialog shows apart.

#include "proxy.h"
#include "qt_print.h"

#include <QNetworkProxyQuery>
#include <QUrl>
#include <gtest/gtest.h>

using namespace tarvex;

namespace {

std::string shown(const std::optional<ProxyServer>& p)
{
    if (!p) return "direct";
    return (p->shown() + u' ' + p->user + u' ' + p->password).toStdString();
}

TEST(ProxySetting, EmptyAndAnAddressNeverReadTheEnvironment)
{
    QProcessEnvironment env;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ftp_proxy", "all_proxy", "ALL_PROXY"})
        env.insert(QString::fromLatin1(name), QStringLiteral("http://127.0.0.1:9"));
    QString why;
    const auto empty = proxyRoutes(QStringLiteral("  "), env, &why);
    ASSERT_TRUE(empty) << why.toStdString();
    for (const char* scheme : {"http", "https", "ftp"})
        EXPECT_EQ(shown(empty->route(QLatin1String(scheme), QStringLiteral("updates.example"))), "direct") << scheme;

    const auto fixed = proxyRoutes(QStringLiteral("http://ana:Cl%40ve%3A1@proxy.example:3128"), env, &why);
    ASSERT_TRUE(fixed) << why.toStdString();
    for (const char* scheme : {"http", "https", "ftp"})
        EXPECT_EQ(shown(fixed->route(QLatin1String(scheme), QStringLiteral("updates.example"))),
                  "proxy.example:3128 ana Cl@ve:1")
            << scheme;
    EXPECT_EQ(fixed->fixed.authorization(), "Basic " + QByteArray("ana:Cl@ve:1").toBase64());
    const auto v6 = proxyRoutes(QStringLiteral("HTTP://[::1]:8080/"), env, &why);
    ASSERT_TRUE(v6) << why.toStdString();
    EXPECT_EQ(v6->fixed.shown(), QStringLiteral("[::1]:8080"));
    EXPECT_EQ(v6->fixed.address(), QStringLiteral("http://[::1]:8080"));
}

TEST(ProxySetting, SistemaTakesTheVariablesOfEachSchemeAndNoProxy)
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("http_proxy"), QStringLiteral("http://web:1111"));
    env.insert(QStringLiteral("HTTP_PROXY"), QStringLiteral("http://nunca:1"));   // a CGI's header, never read
    env.insert(QStringLiteral("HTTPS_PROXY"), QStringLiteral("segura:2222"));     // no scheme: http
    env.insert(QStringLiteral("all_proxy"), QStringLiteral("http://u:p@todo"));   // no port: 1080
    env.insert(QStringLiteral("no_proxy"), QStringLiteral("interno.example, .corp.example 127.0.0.1/32,::1"));
    QString why;
    const auto r = proxyRoutes(QStringLiteral("Sistema"), env, &why);
    ASSERT_TRUE(r) << why.toStdString();
    struct Case {
        const char* scheme;
        const char* host;
        const char* want;
    };
    const Case cases[] = {
        {"http", "updates.example", "web:1111  "},
        {"https", "updates.example", "segura:2222  "},
        {"ftp", "updates.example", "todo:1080 u p"},
        {"http", "interno.example", "direct"},
        {"http", "INTERNO.example.", "direct"},
        {"https", "a.b.corp.example", "direct"},
        {"ftp", "corp.example", "direct"},
        {"http", "nointerno.example", "web:1111  "},
        {"http", "127.0.0.1", "direct"},
        {"http", "127.0.0.2", "web:1111  "},  // outside the range; only decided, never contacted
        {"ftp", "::1", "direct"},
        {"ftp", "[::1]", "direct"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shown(r->route(QLatin1String(c.scheme), QLatin1String(c.host))), c.want) << c.scheme << " " << c.host;

    env.insert(QStringLiteral("NO_PROXY"), QStringLiteral("*"));
    env.remove(QStringLiteral("no_proxy"));
    const auto all = proxyRoutes(QStringLiteral("sistema"), env, &why);
    ASSERT_TRUE(all) << why.toStdString();
    EXPECT_EQ(shown(all->route(QStringLiteral("http"), QStringLiteral("updates.example"))), "direct");

    const auto none = proxyRoutes(QStringLiteral("sistema"), QProcessEnvironment(), &why);
    ASSERT_TRUE(none) << why.toStdString();
    EXPECT_EQ(shown(none->route(QStringLiteral("https"), QStringLiteral("updates.example"))), "direct");
}

TEST(ProxySetting, WhatIsNotAProxyIsSaidWithoutItsPassword)
{
    struct Case {
        const char* setting;
        const char* why;
    };
    const Case cases[] = {
        {"proxy.example:3128", "no es una dirección de proxy válida"},
        {"http://proxy.example", "falta el puerto del proxy"},
        {"http://ana:secreta@proxy.example", "falta el puerto del proxy"},
        {"https://ana:secreta@proxy.example:443", "no es un proxy HTTP"},
        {"socks5://proxy.example:1080", "no es un proxy HTTP"},
        {"http://:secreta@proxy.example:3128", "hay clave pero falta el usuario"},
        {"http://proxy.example:3128/ruta", "no es una dirección de proxy válida"},
        {"http://proxy.example:99999", "no es una dirección de proxy válida"},
        {"directo", "no es una dirección de proxy válida"},
    };
    for (const Case& c : cases) {
        const QString setting = QString::fromUtf8(c.setting);
        QString why;
        EXPECT_FALSE(proxyRoutes(setting, {}, &why)) << c.setting;
        EXPECT_TRUE(why.contains(QString::fromUtf8(c.why))) << c.setting << ": " << why.toStdString();
        EXPECT_FALSE(why.contains(QStringLiteral("secreta"))) << why.toStdString();
        EXPECT_EQ(proxySettingProblem(setting).isEmpty(), false) << c.setting;
    }
    EXPECT_EQ(proxySettingProblem(QString()), QString());
    EXPECT_EQ(proxySettingProblem(QStringLiteral("SISTEMA")), QString());

    // A variable of the environment that is not an HTTP proxy makes "sistema" unusable.
    QProcessEnvironment env;
    env.insert(QStringLiteral("https_proxy"), QStringLiteral("socks5://ana:secreta@p:1080"));
    QString why;
    EXPECT_FALSE(proxyRoutes(QStringLiteral("sistema"), env, &why));
    EXPECT_TRUE(why.contains(QStringLiteral("https_proxy"))) << why.toStdString();
    EXPECT_FALSE(why.contains(QStringLiteral("secreta"))) << why.toStdString();

    EXPECT_EQ(maskedProxy(QStringLiteral("http://ana:se:c@r@p:1")), QStringLiteral("http://ana:***@p:1"));
    EXPECT_EQ(maskedProxy(QStringLiteral("http://ana@p:1")), QStringLiteral("http://ana@p:1"));
}

TEST(ProxySetting, TheDialogShowsThePasswordApart)
{
    struct Case {
        const char* setting;
        const char* address;
        const char* password;
    };
    const Case cases[] = {
        {"", "", ""},
        {"sistema", "sistema", ""},
        {"http://p:3128", "http://p:3128", ""},
        {"http://ana@p:3128", "http://ana@p:3128", ""},
        {"http://ana:Cl%40ve%3A1%2F%25@p:3128", "http://ana@p:3128", "Cl@ve:1/%"},
    };
    for (const Case& c : cases) {
        QString address, password;
        splitProxyPassword(QString::fromUtf8(c.setting), &address, &password);
        EXPECT_EQ(address, QString::fromUtf8(c.address)) << c.setting;
        EXPECT_EQ(password, QString::fromUtf8(c.password)) << c.setting;
        const auto joined = joinProxyPassword(address, password);
        ASSERT_TRUE(joined) << c.setting;
        QString why;
        const auto again = proxyRoutes(*joined, {}, &why);
        ASSERT_TRUE(again) << why.toStdString();
        if (again->mode == ProxyRoutes::Mode::Fixed) {
            EXPECT_EQ(again->fixed.password, QString::fromUtf8(c.password));
        }
    }
    EXPECT_FALSE(joinProxyPassword(QStringLiteral("http://p:3128"), QStringLiteral("clave"))) << "no user";
}

TEST(ProxySetting, TheToolkitClientIsToldTheRouteOfEachAddress)
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("http_proxy"), QStringLiteral("http://ana:clave@127.0.0.1:3128"));
    env.insert(QStringLiteral("no_proxy"), QStringLiteral("localhost"));
    QString why;
    const auto routes = proxyRoutes(QStringLiteral("sistema"), env, &why);
    ASSERT_TRUE(routes) << why.toStdString();
    RouteProxyFactory factory(*routes);
    const auto through = factory.queryProxy(QNetworkProxyQuery(QUrl(QStringLiteral("http://updates.example/a"))));
    ASSERT_EQ(through.size(), 1);
    EXPECT_EQ(through[0].type(), QNetworkProxy::HttpProxy);
    EXPECT_EQ(through[0].hostName(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(through[0].port(), 3128);
    EXPECT_EQ(through[0].user(), QStringLiteral("ana"));
    EXPECT_EQ(through[0].password(), QStringLiteral("clave"));
    const auto direct = factory.queryProxy(QNetworkProxyQuery(QUrl(QStringLiteral("http://localhost:8080/a"))));
    ASSERT_EQ(direct.size(), 1);
    EXPECT_EQ(direct[0].type(), QNetworkProxy::NoProxy);
    const auto https = factory.queryProxy(QNetworkProxyQuery(QUrl(QStringLiteral("https://updates.example/a"))));
    ASSERT_EQ(https.size(), 1);
    EXPECT_EQ(https[0].type(), QNetworkProxy::NoProxy) << "no https_proxy or all_proxy: direct";
}

}  // namespace
