#pragma once
// cZip: the program's zip class. One object per compression: the caller sets the archive,
// the folder the file specs are resolved from and the options, adds the file specs and
// calls Zip. The work is done by mZip over libzip; what it is doing arrives through the
// Progress signal, on the caller's thread.

#include "error.h"

#include <QObject>
#include <QString>
#include <QStringList>

namespace quillon {

class cZip : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString ZipFile READ ZipFile WRITE setZipFile)
    Q_PROPERTY(QString BasePath READ BasePath WRITE setBasePath)
    Q_PROPERTY(bool Encrypt READ Encrpyt WRITE setEncrypt)
    Q_PROPERTY(bool IncludeSystemAndHiddenFiles READ IncludeSystemAndHiddenFiles WRITE setIncludeSystemAndHiddenFiles)
    Q_PROPERTY(bool StoreVolumeLabel READ StoreVolumeLabel WRITE setStoreVolumeLabel)
    Q_PROPERTY(bool StoreDirectories READ StoreDirectories WRITE setStoreDirectories)
    Q_PROPERTY(bool StoreFolderNames READ StoreFolderNames WRITE setStoreFolderNames)
    Q_PROPERTY(bool RecurseSubDirs READ RecurseSubDirs WRITE setRecurseSubDirs)
    Q_PROPERTY(bool UpdateOnlyIfNewer READ UpdateOnlyIfNewer WRITE setUpdateOnlyIfNewer)
    Q_PROPERTY(bool FreshenFiles READ FreshenFiles WRITE setFreshenFiles)
    Q_PROPERTY(qint32 MessageLevel READ MessageLevel WRITE setMessageLevel)
    Q_PROPERTY(bool ConvertCRLFToLF READ ConvertCRLFToLF WRITE setConvertCRLFToLF)
    Q_PROPERTY(bool ConvertLFToCRLF READ ConvertLFToCRLF WRITE setConvertLFToCRLF)
    Q_PROPERTY(bool AllowAppend READ AllowAppend WRITE setAllowAppend)
    Q_PROPERTY(qint32 FileSpecCount READ FileSpecCount)

public:
    // Result codes of Zip and Delete (the numbering of the Info-ZIP tools).
    enum Result : qint32 {
        ZE_OK = 0,
        ZE_FORM = 3,    // the existing archive is not a valid zip file
        ZE_MEM = 4,
        ZE_LOGIC = 5,
        ZE_TEST = 8,    // the archive written did not read back correctly
        ZE_ABORT = 9,   // cancelled (no password given)
        ZE_TEMP = 10,   // the temporary archive could not be made
        ZE_READ = 11,   // a file could not be read
        ZE_NONE = 12,   // nothing to do: no file fileSpec matched
        ZE_WRITE = 14,  // the archive could not be written (full disk, ...)
        ZE_CREAT = 15,  // the archive could not be put in place
        ZE_PARMS = 16,  // the call itself is wrong (no archive name, ...)
        ZE_OPEN = 18,   // a file could not be opened
    };

    explicit cZip(QObject* parent = nullptr);
    ~cZip() override;

    QString ZipFile() const { return zipFile_; }
    void setZipFile(const QString& v) { zipFile_ = v; }
    QString BasePath() const { return basePath_; }
    void setBasePath(const QString& v) { basePath_ = v; }
    // The read accessor keeps the spelling the callers have always used.
    bool Encrpyt() const { return encrypt_; }
    void setEncrypt(bool v) { encrypt_ = v; }
    bool IncludeSystemAndHiddenFiles() const { return includeSystemAndHidden_; }
    void setIncludeSystemAndHiddenFiles(bool v) { includeSystemAndHidden_ = v; }
    // Volume labels do not exist on POSIX file systems; the option is kept and has no effect.
    bool StoreVolumeLabel() const { return storeVolumeLabel_; }
    void setStoreVolumeLabel(bool v) { storeVolumeLabel_ = v; }
    bool StoreDirectories() const { return storeDirectories_; }
    void setStoreDirectories(bool v) { storeDirectories_ = v; }
    bool StoreFolderNames() const { return storeFolderNames_; }
    void setStoreFolderNames(bool v) { storeFolderNames_ = v; }
    bool RecurseSubDirs() const { return recurseSubDirs_; }
    void setRecurseSubDirs(bool v) { recurseSubDirs_ = v; }
    bool UpdateOnlyIfNewer() const { return updateOnlyIfNewer_; }
    void setUpdateOnlyIfNewer(bool v) { updateOnlyIfNewer_ = v; }
    bool FreshenFiles() const { return freshenFiles_; }
    void setFreshenFiles(bool v) { freshenFiles_ = v; }
    // 0 every step of every file, 1 quiet (no Progress), 2 one line per file.
    qint32 MessageLevel() const { return messageLevel_; }
    void setMessageLevel(qint32 v) { messageLevel_ = v; }
    bool ConvertCRLFToLF() const { return convertCRLFToLF_; }
    void setConvertCRLFToLF(bool v) { convertCRLFToLF_ = v; }
    bool ConvertLFToCRLF() const { return convertLFToCRLF_; }
    void setConvertLFToCRLF(bool v) { convertLFToCRLF_ = v; }
    // The archive is always rebuilt beside itself and put in place when complete, so growing
    // it in place is never needed; the option is kept and has no effect.
    bool AllowAppend() const { return allowAppend_; }
    void setAllowAppend(bool v) { allowAppend_ = v; }

    // Deflate threads: 0 (the default) every processor this process may run on, else at most
    // that many. Not one of the library's options: the program's own cap.
    qint32 Threads() const { return threads_; }
    void setThreads(qint32 v) { threads_ = v < 0 ? 0 : v; }
    // Compression level: 1 fastest ... 9 smallest; 0 (the default) the program's default level
    // (see Zip_Level in mZip.h). Not one of the library's options either.
    qint32 Level() const { return level_; }
    void setLevel(qint32 v) { level_ = v >= 1 && v <= 9 ? v : 0; }

    void ClearFileSpecs() { fileSpecs_.clear(); }
    // Adds a file spec (a file, a folder or a pattern with * and ?, absolute or relative to
    // BasePath); returns its index, counted from 0.
    qint32 AddFileSpec(const QString& fileSpec);
    qint32 FileSpecCount() const { return static_cast<qint32>(fileSpecs_.size()); }
    QString FileSpec(qint32 index) const;
    void setFileSpec(qint32 index, const QString& fileSpec);

    // Builds or updates ZipFile from the specs. The archive is written under a temporary name
    // beside it and flushed to disk, every entry written is proven to hold exactly the file it
    // came from (see mZip.h), and only then is it put in place; on any failure the previous
    // archive (if any) stays as it was and nothing else is left behind. Returns ZE_OK or a
    // result code; LastError describes the failure.
    qint32 Zip();
    // Removes the entries the specs name from ZipFile.
    qint32 Delete();

    const kv::AppError& LastError() const { return lastError_; }

    // What the last Zip wrote and proved: entry name, size and CRC-32 of each file, and the
    // threads that deflated it (0 when it was not deflated in blocks).
    struct Written {
        QString entry;
        quint64 size = 0;
        quint32 crc = 0;
        int threads = 0;
    };
    const QList<Written>& LastWritten() const { return written_; }

signals:
    // What the zip step is doing; count is always 1.
    void Progress(qint32 count, const QString& message);
    // How much of the file being added has been read, 0 to 100, each time it changes; no text,
    // whatever MessageLevel says.
    void FilePercent(const QString& entry, qint32 percent);
    // Asked when Encrypt is set: fill the password, or set cancel.
    void PasswordRequest(QString& password, bool& cancel);
    // Asked between files: set cancel to stop the step.
    void QueryCancel(QString& message, bool& cancel);

private:
    friend class ZipRunner;
    QString zipFile_;
    QString basePath_;
    bool encrypt_ = false;
    bool includeSystemAndHidden_ = false;
    bool storeVolumeLabel_ = false;
    bool storeDirectories_ = false;
    bool storeFolderNames_ = false;
    bool recurseSubDirs_ = false;
    bool updateOnlyIfNewer_ = false;
    bool freshenFiles_ = false;
    qint32 messageLevel_ = 0;
    bool convertCRLFToLF_ = false;
    bool convertLFToCRLF_ = false;
    bool allowAppend_ = false;
    qint32 threads_ = 0;
    qint32 level_ = 0;
    QStringList fileSpecs_;
    kv::AppError lastError_{0, QString()};
    QList<Written> written_;
};

}  // namespace quillon
