#include "outside_watch.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QSet>

namespace kvtest {

namespace {

class OutsideWatch : public ::testing::EmptyTestEventListener {
public:
    OutsideWatch()
    {
        // Top levels only: cheap enough for every test. The temporary folder is the test process's
        // own (test_main.cpp), so that other test processes running meanwhile make nothing there;
        // /tmp itself is shared with them, and /usr/bin changes with every package installed while
        // tests run, so neither is watched.
        QStringList folders{QStringLiteral("/"),     QStringLiteral("/etc"),      QStringLiteral("/usr"),
                            QStringLiteral("/var"),  QStringLiteral("/opt"),      QStringLiteral("/srv"),
                            QStringLiteral("/home"), QStringLiteral("/usr/local"), QDir::currentPath(),
                            QStringLiteral(KV_TEST_SOURCE_DIR), QStringLiteral(KV_TEST_SOURCE_DIR "/.."),
                            QStringLiteral(KV_BIN_DIR), QStringLiteral(KV_BIN_DIR "/..")};
        if (QDir::tempPath() != QStringLiteral("/tmp")) folders << QDir::tempPath();
        for (const QString& f : folders) {
            const QString real = QFileInfo(f).canonicalFilePath();
            if (!real.isEmpty() && !folders_.contains(real)) folders_ << real;
        }
    }

    void OnTestStart(const ::testing::TestInfo&) override
    {
        before_.clear();
        for (const QString& f : folders_) before_.insert(f, entries(f));
    }

    void OnTestEnd(const ::testing::TestInfo&) override
    {
        QStringList appeared;
        for (const QString& f : folders_)
            for (const QString& name : entries(f))
                if (!before_.value(f).contains(name)) appeared << QDir(f).filePath(name);
        if (!appeared.isEmpty())
            ADD_FAILURE() << "this test left files outside its own folders: " << appeared.join(u' ').toStdString();
    }

private:
    static QSet<QString> entries(const QString& folder)
    {
        const QStringList names =
            QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        return QSet<QString>(names.begin(), names.end());
    }

    QStringList folders_;
    QMap<QString, QSet<QString>> before_;
};

}  // namespace

void watchOutsideTheTestFolders(::testing::TestEventListeners& listeners)
{
    listeners.Append(new OutsideWatch);
}

}  // namespace kvtest
