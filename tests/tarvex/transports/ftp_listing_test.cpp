// What the FTP component reads from the server and the settings: server names, listings in the
// MLSD, Unix and DOS forms, PWD replies; and the texts the Ftp transport shows.

#include "ftp_transport.h"
#include "ftplisting.h"
#include "qt_print.h"

#include <gtest/gtest.h>

using namespace tarvex;

namespace {

// One input for parseFtpServer with the host and port it must give; when host is null the port is
// not looked at.
struct ServerCase {
    const char* text;
    const char* host;   // nullptr: refused
    int port;
};

TEST(FtpServerName, HostPortAndWhatIsRefused)
{
    const ServerCase cases[] = {
        {"updates.example", "updates.example", 21},
        {"  127.0.0.1:2121  ", "127.0.0.1", 2121},
        {"ftp://127.0.0.1:2121/", "127.0.0.1", 2121},
        {"FTP://server", "server", 21},
        {"[::1]:2121", "::1", 2121},
        {"[::1]", "::1", 21},
        {"::1", "::1", 21},
        {"my_server-2", "my_server-2", 21},
        {"", nullptr, 0},
        {"host:", nullptr, 0},
        {"host:0", nullptr, 0},
        {"host:65536", nullptr, 0},
        {"host:21x", nullptr, 0},
        {"user@host", nullptr, 0},
        {"host/path", nullptr, 0},
        {"ho st", nullptr, 0},
        {"-oProxy", nullptr, 0},
        {"[::1", nullptr, 0},
        {"[::1]x", nullptr, 0},
        {"host\r\nUSER x", nullptr, 0},
    };
    for (const ServerCase& c : cases) {
        SCOPED_TRACE(c.text);
        const auto s = parseFtpServer(QString::fromUtf8(c.text));
        if (!c.host) {
            EXPECT_FALSE(s.has_value());
            continue;
        }
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->host, QString::fromUtf8(c.host));
        EXPECT_EQ(s->port, c.port);
    }
    // authority() puts an IPv6 host back in brackets and always writes the port, the default 21
    // included.
    EXPECT_EQ(parseFtpServer(QStringLiteral("[::1]:2121"))->authority(), QStringLiteral("[::1]:2121"));
    EXPECT_EQ(parseFtpServer(QStringLiteral("srv"))->authority(), QStringLiteral("srv:21"));
}

// One listing line and the entry expected from it; a null name means the line must give no entry.
struct LineCase {
    const char* line;
    const char* name;   // nullptr: no entry
    qint64 size;
    const char* date;   // ISO, or "" for none
};

TEST(FtpListing, MlsdLines)
{
    // Fact names are matched in any case and a fractional modify time is dropped. The name is
    // everything after the blank that ends the facts, so double blanks and semicolons stay in it,
    // and sizes beyond 32 bits are kept. Directories, cdir and pdir, a missing, non-numeric or
    // overflowing size, a name with a path part and a line without that blank give no entry.
    const LineCase cases[] = {
        {"modify=20261213013600;perm=r;size=2048;type=file;unique=fe00g; PROG.EXE.13.ZIP\r\n", "PROG.EXE.13.ZIP",
         2048, "2026-12-13T01:36:00Z"},
        {"Type=File;Size=12;Modify=20240101000000.123; LSTCOMP.TXT", "LSTCOMP.TXT", 12, "2024-01-01T00:00:00Z"},
        {"type=file;size=5368709120; BIG.ZIP", "BIG.ZIP", 5368709120LL, ""},
        {"type=file;size=3; name with  blanks", "name with  blanks", 3, ""},
        {"type=file;size=3; semi;colon", "semi;colon", 3, ""},
        {"type=dir;modify=20240101000000; 5.0_w", nullptr, 0, ""},
        {"type=cdir; .", nullptr, 0, ""},
        {"type=pdir; ..", nullptr, 0, ""},
        {"type=file; NOSIZE.ZIP", nullptr, 0, ""},
        {"type=file;size=12x; BAD.ZIP", nullptr, 0, ""},
        {"type=file;size=99999999999999999999; HUGE.ZIP", nullptr, 0, ""},
        {"type=file;size=1; ../ESCAPE", nullptr, 0, ""},
        {"type=file;size=1;NOBLANK", nullptr, 0, ""},
        {"", nullptr, 0, ""},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        const auto e = parseMlsdLine(QByteArrayView(c.line));
        if (!c.name) {
            EXPECT_FALSE(e.has_value());
            continue;
        }
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->name, QString::fromUtf8(c.name));
        EXPECT_EQ(e->size, c.size);
        // Cases without a modify fact carry "", so the date is compared only when one is given.
        if (*c.date) {
            EXPECT_EQ(e->date, QDateTime::fromString(QString::fromUtf8(c.date), Qt::ISODate));
        }
    }
}

TEST(FtpListing, ListLinesUnixAndDos)
{
    // Unix lines with a time but no year take their year from this moment: Dec 13 lies after March
    // 10, so it is expected in 2025, while Mar 9 stays in 2026.
    const QDateTime now(QDate(2026, 3, 10), QTime(12, 0));
    // Unix lines may lack the group column or carry a '+' after the permissions; directories,
    // links, unknown months and the total line give no entry. DOS lines take two- or four-digit
    // years, 12:10AM is 00:10 and 03:10PM is 15:10, and <DIR> lines give no entry.
    const LineCase cases[] = {
        // Unix
        {"-rw-r--r--   1 owner    group        2048 Dec 13 01:36 PROG.EXE.13.ZIP", "PROG.EXE.13.ZIP", 2048,
         "2025-12-13T01:36:00"},
        {"-rw-r--r--   1 owner    group        2048 Mar  9 23:05 A.ZIP", "A.ZIP", 2048, "2026-03-09T23:05:00"},
        {"-rw-r--r--   1 1000     1000           12 Jan  5  2024 LSTCOMP.TXT", "LSTCOMP.TXT", 12, "2024-01-05T00:00:00"},
        {"-rw-r--r--   1 ftp          12 Jan  5  2024 NOGROUP.TXT", "NOGROUP.TXT", 12, "2024-01-05T00:00:00"},
        {"-rw-r--r--+  1 owner group 5368709120 Feb 29  2024 BIG FILE.ZIP", "BIG FILE.ZIP", 5368709120LL,
         "2024-02-29T00:00:00"},
        {"drwxr-xr-x   2 owner    group        4096 Dec 13 01:36 5.0_w", nullptr, 0, ""},
        {"lrwxrwxrwx   1 owner    group          11 Dec 13 01:36 LINK -> PROG.ZIP", nullptr, 0, ""},
        {"-rw-r--r--   1 owner    group        2048 Foo 13 01:36 BADMONTH", nullptr, 0, ""},
        {"total 12", nullptr, 0, ""},
        // DOS / IIS
        {"12-13-24  01:36AM                 2048 PROG.EXE.13.ZIP", "PROG.EXE.13.ZIP", 2048, "2024-12-13T01:36:00"},
        {"01-05-2024  12:10PM                 12 LSTCOMP.TXT", "LSTCOMP.TXT", 12, "2024-01-05T12:10:00"},
        {"01-05-2024  12:10AM                 12 MIDNIGHT.TXT", "MIDNIGHT.TXT", 12, "2024-01-05T00:10:00"},
        {"01-05-24  03:10PM                   7 name with blanks.txt", "name with blanks.txt", 7,
         "2024-01-05T15:10:00"},
        {"12-13-24  01:36AM       <DIR>          5.0_w", nullptr, 0, ""},
        // neither
        {"garbage", nullptr, 0, ""},
        {"", nullptr, 0, ""},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        const auto e = parseListLine(QByteArrayView(c.line), now);
        if (!c.name) {
            EXPECT_FALSE(e.has_value());
            continue;
        }
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->name, QString::fromUtf8(c.name));
        EXPECT_EQ(e->size, c.size);
        // Every date is compared here, and the expected ISO texts have no zone, unlike the UTC
        // times of the MLSD cases.
        EXPECT_EQ(e->date, QDateTime::fromString(QString::fromUtf8(c.date), Qt::ISODate));
    }
}

TEST(FtpListing, WholeListingKeepsTheFilesOnly)
{
    // A MLSD listing with CR LF endings, an empty line, a cdir, a dir and a nonsense line; only
    // the two file entries must be kept, in their order.
    const QByteArray mlsd = "type=cdir; .\r\ntype=file;size=12; LSTCOMP.TXT\r\n\r\n"
                            "type=dir; OLD\r\ntype=file;size=2048; PROG.EXE.13.ZIP\r\nnonsense\r\n";
    // The second argument tells whether the text is MLSD output; false picks the LIST forms.
    const auto files = parseListing(mlsd, true, QDateTime::currentDateTime());
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(files[0].name, QStringLiteral("LSTCOMP.TXT"));
    EXPECT_EQ(files[1].size, 2048);

    // Names in Windows-1252 (an old Windows server) are read as such.
    const QByteArray list = "-rw-r--r-- 1 o g 3 Jan  5  2024 A\xd1O.TXT\n";
    const auto latin = parseListing(list, false, QDateTime::currentDateTime());
    ASSERT_EQ(latin.size(), 1);
    EXPECT_EQ(latin[0].name, QStringLiteral("A\u00d1O.TXT"));
}

// Only a 257 reply with a quoted path is read, and a doubled quote inside stands for one quote.
TEST(FtpListing, DirectoryReplies)
{
    EXPECT_EQ(parseDirectoryReply("257 \"/5.0_w\" is the current directory.\r\n"), QStringLiteral("/5.0_w"));
    EXPECT_EQ(parseDirectoryReply("257 \"/say \"\"hi\"\"\" created"), QStringLiteral("/say \"hi\""));
    // An empty quoted path gives an empty string, not an absent value as the three refused replies
    // below do.
    EXPECT_EQ(parseDirectoryReply("257 \"\""), QString());
    EXPECT_FALSE(parseDirectoryReply("250 \"/x\"").has_value());
    EXPECT_FALSE(parseDirectoryReply("257 no quotes").has_value());
    EXPECT_FALSE(parseDirectoryReply("257 \"/unterminated").has_value());
}

TEST(FtpTexts, ProgressAndEndOfSession)
{
    // The percentage is rounded down (2047 of 2048 shows 99%), held at 100% when more came than
    // was listed, and empty when the total is 0.
    EXPECT_EQ(FtpTransport::progressText(512, 2048), QStringLiteral("25%"));
    EXPECT_EQ(FtpTransport::progressText(0, 2048), QStringLiteral("0%"));
    EXPECT_EQ(FtpTransport::progressText(2047, 2048), QStringLiteral("99%"));
    EXPECT_EQ(FtpTransport::progressText(2048, 2048), QStringLiteral("100%"));
    EXPECT_EQ(FtpTransport::progressText(4096, 2048), QStringLiteral("100%"));   // grown since the listing
    // Both values are beyond 32 bits, and the result must still be 50%.
    EXPECT_EQ(FtpTransport::progressText(3LL << 31, 6LL << 31), QStringLiteral("50%"));   // beyond 32 bits
    EXPECT_EQ(FtpTransport::progressText(10, 0), QString());

    // Statuses 0 to 3 are named Ok, Error, TimeOut and Cancel; any other value leaves the name
    // empty after the equals sign.
    EXPECT_EQ(FtpTransport::quitSessionText(0), QStringLiteral("Event: OnQuitSession   AsyncResultStatus = arStatusOk"));
    EXPECT_EQ(FtpTransport::quitSessionText(1), QStringLiteral("Event: OnQuitSession   AsyncResultStatus = arStatusError"));
    EXPECT_EQ(FtpTransport::quitSessionText(2), QStringLiteral("Event: OnQuitSession   AsyncResultStatus = arStatusTimeOut"));
    EXPECT_EQ(FtpTransport::quitSessionText(3), QStringLiteral("Event: OnQuitSession   AsyncResultStatus = arStatusCancel"));
    EXPECT_EQ(FtpTransport::quitSessionText(7), QStringLiteral("Event: OnQuitSession   AsyncResultStatus = "));
}

}  // namespace
