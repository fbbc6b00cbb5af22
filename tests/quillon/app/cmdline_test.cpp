// The command line, the list of configurations and the days of the purge.

#include "backup_run.h"
#include "error.h"
#include "ini.h"
#include "mMain.h"

#include <QDir>
#include <QTemporaryDir>
#include "qt_print.h"

#include <gtest/gtest.h>

using namespace quillon;

namespace {

struct CommandCase {
    const char* line;
    bool batch;
    const char* config;
    bool noRegistry;
    bool help;
};

}  // namespace

TEST(CommandLine, TokensAndFlags)
{
    const CommandCase cases[] = {
        {"", false, "", false, false},
        {"b:nightly", true, "NIGHTLY", false, false},  // case does not matter; the name is upper case
        {"B", true, "B", false, false},                // no ":" : the whole token is the name
        {"BATCH", true, "BATCH", false, false},
        {"B:", true, "", false, false},
        {"B:X ?", true, "X", false, true},             // both flags; the start-up lets batch win
        {"? R", false, "", true, true},
        {"R", false, "", true, false},
        {"REG", false, "", true, false},               // any token beginning with R
        {"B:MY CFG", true, "MY", false, false},        // a name cannot hold a blank; CFG is ignored
        {"B:X B:Y", true, "Y", false, false},          // a later B replaces the name
        {"/B:X -R", false, "", false, false},          // no switch prefixes: both ignored
        {"   b:x     r   ", true, "X", true, false},   // runs of blanks count as one separator
        {"B:a:b", true, "A:B", false, false},          // the name is everything after the first ":"
    };
    for (const auto& c : cases) {
        program() = Program{};
        readCommandLine(QString::fromUtf8(c.line));
        const Program& p = program();
        EXPECT_EQ(p.batch, c.batch) << c.line;
        EXPECT_EQ(p.config, QString::fromUtf8(c.config)) << c.line;
        EXPECT_EQ(p.noRegistry, c.noRegistry) << c.line;
        EXPECT_EQ(p.help, c.help) << c.line;
    }
    program() = Program{};
}

TEST(CommandLine, TknGetShortensTheText)
{
    QString text = QStringLiteral("  uno   dos tres ");
    bool last = true;
    EXPECT_EQ(Tkn_Get(text, QStringLiteral(" "), false, last), QStringLiteral("uno"));
    EXPECT_FALSE(last);
    EXPECT_EQ(text, QStringLiteral("dos tres"));
    EXPECT_EQ(Tkn_Get(text, QStringLiteral(" "), false, last), QStringLiteral("dos"));
    EXPECT_EQ(Tkn_Get(text, QStringLiteral(" "), false, last), QStringLiteral("tres"));
    EXPECT_TRUE(last);
    EXPECT_EQ(Tkn_Get(text, QStringLiteral(" "), false, last), QString());
    EXPECT_TRUE(last);

    // Keeping blanks: nothing is trimmed, and an empty token can come before the end.
    text = QStringLiteral(" a|b ");
    EXPECT_EQ(Tkn_Get(text, QStringLiteral("|"), true, last), QStringLiteral(" a"));
    EXPECT_EQ(text, QStringLiteral("b "));
    text = QStringLiteral("|x");
    EXPECT_EQ(Tkn_Get(text, QStringLiteral("|"), true, last), QString());
    EXPECT_FALSE(last);
}

TEST(CommandLine, CfgExsReadsTheListUpToTheFirstGap)
{
    QTemporaryDir home;
    setProgramPaths(home.path(), QStringLiteral("quillon"));
    const QString ini = program().iniPath;
    kv::WriteIniValue(ini, QStringLiteral("Cfgs"), QStringLiteral("Cfg0"), QStringLiteral("Nightly"));
    kv::WriteIniValue(ini, QStringLiteral("Cfgs"), QStringLiteral("Cfg1"), QStringLiteral("Semanal"));
    kv::WriteIniValue(ini, QStringLiteral("Cfgs"), QStringLiteral("Cfg3"), QStringLiteral("Oculta"));

    EXPECT_TRUE(Cfg_Exs(QStringLiteral("NIGHTLY")));
    EXPECT_TRUE(Cfg_Exs(QStringLiteral("  semanal ")));   // trimmed, upper-cased
    EXPECT_FALSE(Cfg_Exs(QStringLiteral("Oculta")));      // after the gap: not in the list
    EXPECT_FALSE(Cfg_Exs(QString()));                     // an empty name never exists
    EXPECT_FALSE(Cfg_Exs(QStringLiteral("Cfg")));         // the working configuration is not listed
    program() = Program{};
}

TEST(PurgeDays, WholeNumbersAndDecimalsRoundedHalfToEven)
{
    struct Case {
        const char* text;
        int days;  // -1: refused
        int error;
    } cases[] = {
        {"5", 5, 0},        {" 7 ", 7, 0},   {"0", 0, 0},     {"2.5", 2, 0},   {"3.5", 4, 0},
        {"2.4", 2, 0},      {"2.6", 3, 0},   {"0.5", 0, 0},   {"-0.4", 0, 0},  {"+4", 4, 0},
        {"-1", -1, 5},      {"-2.5", -1, 5}, {"cinco", -1, 13}, {"", -1, 13},  {"inf", -1, 13},
        {"nan", -1, 13},    {"1e12", -1, 6},
    };
    for (const Case& c : cases) {
        try {
            const int days = Ds_Dias(QString::fromUtf8(c.text));
            EXPECT_EQ(days, c.days) << c.text;
        } catch (const kv::AppError& e) {
            EXPECT_EQ(c.days, -1) << c.text << ": " << e.text().toStdString();
            EXPECT_EQ(e.number(), c.error) << c.text;
        }
    }
}
