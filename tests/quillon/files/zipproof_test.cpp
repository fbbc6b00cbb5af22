// The proof of the zip step: each deflated block proven by its worker (joined blocks make one
// deflate stream; damage, wrong output and references before a block's start are refused),
// the written archive checked (structure, stored bytes, a write error seen only at flush),
// a worker that fails, and the cap on the threads.

#include "cZip.h"
#include "compress.h"
#include "deflatepipe.h"
#include "files_fixture.h"
#include "mZip.h"

#include <QDir>
#include <QFile>

#include <libdeflate.h>
#include <zlib.h>

#include <cerrno>
#include <thread>

#include <sched.h>

using namespace quillon;
using zipengine::proveBlock;

namespace {

QByteArray deflateAlone(const QByteArray& data)
{
    libdeflate_compressor* c = libdeflate_alloc_compressor(6);
    QByteArray out(static_cast<qsizetype>(libdeflate_deflate_compress_bound(c, static_cast<size_t>(data.size())) + 5), '\0');
    const size_t n = libdeflate_deflate_compress(c, data.constData(), static_cast<size_t>(data.size()), out.data(),
                                                 static_cast<size_t>(out.size() - 5));
    libdeflate_free_compressor(c);
    out.truncate(static_cast<qsizetype>(n));
    return out;
}

// Proves `compressed` against `expected`; the proven bytes replace it.
QString prove(QByteArray& compressed, const QByteArray& expected, bool last)
{
    std::size_t size = static_cast<std::size_t>(compressed.size());
    compressed.resize(compressed.size() + 5);
    const QString why = proveBlock(reinterpret_cast<unsigned char*>(compressed.data()), size,
                                   static_cast<std::size_t>(compressed.size()),
                                   reinterpret_cast<const unsigned char*>(expected.constData()),
                                   static_cast<std::size_t>(expected.size()), last);
    compressed.truncate(static_cast<qsizetype>(size));
    return why;
}

// The whole stream inflated by zlib in one go, as any unzip does.
QByteArray inflateAll(const QByteArray& stream, int* status)
{
    z_stream z{};
    inflateInit2(&z, -MAX_WBITS);
    QByteArray out;
    QByteArray buf(1 << 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.constData()));
    z.avail_in = static_cast<uInt>(stream.size());
    int r;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf.data());
        z.avail_out = static_cast<uInt>(buf.size());
        r = inflate(&z, Z_NO_FLUSH);
        out.append(buf.constData(), buf.size() - static_cast<qsizetype>(z.avail_out));
    } while (r == Z_OK);
    *status = r == Z_STREAM_END && z.avail_in == 0 ? Z_STREAM_END : r;
    inflateEnd(&z);
    return out;
}

}  // namespace

// Blocks of many sizes (so that every count of padding bits at their ends turns up), proven
// one by one, joined: one stream that inflates to the whole.
TEST(FilesZipProof, ProvenBlocksJoinIntoOneStream)
{
    QByteArray whole, stream;
    for (int i = 0; i < 60; ++i) {
        const QByteArray part = filestest::backupLike(1 + (i * 7919) % 90000, static_cast<quint32>(i));
        QByteArray block = deflateAlone(part);
        const bool last = i == 59;
        ASSERT_EQ(prove(block, part, last), QString()) << "block " << i;
        whole += part;
        stream += block;
    }
    int status = 0;
    const QByteArray out = inflateAll(stream, &status);
    EXPECT_EQ(status, Z_STREAM_END);
    EXPECT_TRUE(out == whole);

    // An empty last block (an empty file) is a stream of its own.
    QByteArray empty = deflateAlone(QByteArray());
    EXPECT_EQ(prove(empty, QByteArray(), true), QString());
}

TEST(FilesZipProof, BlocksThatDoNotHoldTheirDataAreRefused)
{
    const QByteArray data = filestest::backupLike(300000, 3);
    const QByteArray other = filestest::backupLike(300000, 4);
    const QByteArray good = deflateAlone(data);

    struct Case {
        const char* what;
        QByteArray block;
        QByteArray expected;
        bool last;
        const char* says;
    };
    QByteArray flipped = good;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x10);
    QByteArray changed = data;
    changed[123456] = static_cast<char>(changed[123456] ^ 1);
    const QList<Case> cases = {
        {"damaged stored bytes", flipped, data, false, ""},
        {"another file's bytes", deflateAlone(other), data, false, "no da los bytes"},
        {"one byte of the file differs", good, changed, false, "no da los bytes"},
        {"more bytes than read", good, data.left(299999), false, "más bytes"},
        {"fewer bytes than read", good, data + "x", false, "menos bytes"},
        {"garbage after the last block", good + QByteArray("\x01\x02", 2), data, true, "después del final"},
        {"a last block cut short", good.left(good.size() - 3), data, true, ""},
    };
    for (const Case& c : cases) {
        QByteArray block = c.block;
        const QString why = prove(block, c.expected, c.last);
        EXPECT_FALSE(why.isEmpty()) << c.what;
        EXPECT_TRUE(why.contains(QString::fromUtf8(c.says))) << c.what << ": " << why.toStdString();
    }

    // A block that refers to data before its start (deflated with a dictionary) would inflate
    // only after the right bytes: it is refused.
    const QByteArray dict = data.left(32768);
    const QByteArray tail = dict.left(20000) + data.mid(40000, 20000);
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dict.constData()), static_cast<uInt>(dict.size()));
    QByteArray withDict(80000, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(tail.constData()));
    z.avail_in = static_cast<uInt>(tail.size());
    z.next_out = reinterpret_cast<Bytef*>(withDict.data());
    z.avail_out = static_cast<uInt>(withDict.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    withDict.truncate(withDict.size() - static_cast<qsizetype>(z.avail_out));
    deflateEnd(&z);
    const QString why = prove(withDict, tail, true);
    EXPECT_TRUE(why.contains(QStringLiteral("no válidos"))) << why.toStdString();
}

class FilesZipProofStep : public filestest::ScratchTest {
protected:
    kvtest::RecordingSinks sinks_;
    CompressContext ctx_;
    QString backup_, archive_;
    QByteArray data_, before_;
    void SetUp() override
    {
        ctx_.status = &sinks_;
        ctx_.messages = &sinks_;
        backup_ = path(QStringLiteral("Ventas20261206_1805"));
        archive_ = backup_ + QStringLiteral(".zip");
        data_ = filestest::backupLike(4 * 1024 * 1024 + 777);
        kvtest::writeFile(backup_, data_);
        // An archive of the same name from an earlier run.
        kvtest::writeFile(path(QStringLiteral("Other")), "previous");
        cZip z;
        z.setZipFile(archive_);
        z.setBasePath(dir_.path());
        z.AddFileSpec(QStringLiteral("Other"));
        ASSERT_EQ(z.Zip(), cZip::ZE_OK);
        before_ = kvtest::readFile(archive_);
    }
    void TearDown() override { zipengine::testHooks() = zipengine::TestHooks{}; }

    // Runs the step, which must fail with this number and text; nothing else is left behind.
    void expectFailure(int number, const QString& text)
    {
        QString archive;
        bool ok = true;
        Exe_ZipDB(backup_, archive, ok, ctx_);
        zipengine::testHooks() = zipengine::TestHooks{};
        EXPECT_FALSE(ok);
        ASSERT_EQ(sinks_.messages.size(), 1);
        const QString m = sinks_.messages.takeFirst();
        EXPECT_TRUE(m.startsWith(QStringLiteral("Exe_ZipDB: "))) << m.toStdString();
        EXPECT_TRUE(m.contains(text)) << m.toStdString();
        EXPECT_TRUE(m.contains(QStringLiteral(" (%1)\r\nArchivo Bak: ").arg(number))) << m.toStdString();
        EXPECT_TRUE(kvtest::readFile(backup_) == data_);
        EXPECT_EQ(kvtest::readFile(archive_), before_);
        EXPECT_EQ(tree(), (QStringList{"Other", "Ventas20261206_1805", "Ventas20261206_1805.zip"}));
    }
};

// A block whose inflation does not give what was read, and a worker whose compressor cannot be
// made: the step fails, and says which block.
TEST_F(FilesZipProofStep, WorkerFailures)
{
    zipengine::testHooks().afterDeflate = [](std::uint64_t block, unsigned char* data, std::size_t size) {
        if (block == 2) data[size / 2] ^= 0x40;
    };
    expectFailure(cZip::ZE_TEST, QStringLiteral("falló en Ventas20261206_1805: bloque 3 (desde el byte 2097152): "));

    zipengine::testHooks().engineFails = [](std::uint64_t block) { return block == 1; };
    expectFailure(cZip::ZE_MEM, QStringLiteral("No se pudo comprimir ") + backup_ +
                                    QStringLiteral(": no se pudo iniciar la compresión"));
}

// Damage to the archive after it was written, before it is checked: each is found.
TEST_F(FilesZipProofStep, TheWrittenArchiveIsChecked)
{
    struct Case {
        const char* what;
        std::function<void(QByteArray&)> damage;
        const char* says;
    };
    auto at = [](QByteArray& b, qsizetype i) -> char& { return b[i]; };
    // The entry's local header: the second one (the older entry "Other" comes first).
    auto local = [](const QByteArray& b) { return b.indexOf(QByteArray("PK\x03\x04", 4), 1); };
    const QList<Case> cases = {
        {"a stored byte", [&](QByteArray& b) { at(b, b.size() / 2) ^= 1; }, "los bytes escritos"},
        {"the CRC of the local header", [&](QByteArray& b) { at(b, local(b) + 14) ^= 1; }, "cabecera local: el CRC"},
        {"the CRC in the central directory",
         [&](QByteArray& b) {
             const qsizetype cd = b.lastIndexOf(QByteArray("PK\x01\x02", 4));
             at(b, cd + 16) ^= 1;
         },
         "directorio central: el CRC"},
        {"the size in the central directory",
         [&](QByteArray& b) {
             const qsizetype cd = b.lastIndexOf(QByteArray("PK\x01\x02", 4));
             at(b, cd + 24) ^= 1;
         },
         "directorio central: el tamaño"},
        {"the name in the local header", [&](QByteArray& b) { at(b, local(b) + 30) = 'X'; }, "otro nombre"},
        {"a file cut short", [&](QByteArray& b) { b.chop(1); }, "final del directorio central"},
        {"bytes after the end", [&](QByteArray& b) { b.append("PK"); }, "final del directorio central"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zipengine::testHooks().afterWrite = [&](const QString& tmp) {
            QByteArray bytes = kvtest::readFile(tmp);
            c.damage(bytes);
            kvtest::writeFile(tmp, bytes);
        };
        expectFailure(cZip::ZE_TEST, QString::fromUtf8(c.says));
    }
}

// A write error that the system reports only when the data is flushed.
TEST_F(FilesZipProofStep, AWriteErrorSeenOnlyAtFlushFailsTheStep)
{
    zipengine::testHooks().flushError = [] { return EIO; };
    expectFailure(cZip::ZE_WRITE, QStringLiteral("No se pudo escribir el archivo zip ") + archive_ + QStringLiteral(": "));
}

// HilosZip's cap: the step deflates on at most that many threads; 0 takes every processor
// this process may run on (not every processor of the machine).
TEST_F(FilesZipProofStep, ThreadCap)
{
    auto zipWith = [&](int cap) {
        cZip z;
        z.setZipFile(archive_);
        z.setBasePath(dir_.path());
        z.setThreads(cap);
        z.AddFileSpec(QStringLiteral("Ventas20261206_1805"));
        EXPECT_EQ(z.Zip(), cZip::ZE_OK) << z.LastError().text().toStdString();
        return z.LastWritten().value(0).threads;
    };
    const int cores = Zip_Threads(0);
    EXPECT_EQ(zipWith(1), 1);
    EXPECT_EQ(zipWith(0), std::min(cores, 5));  // the file has 5 blocks
    EXPECT_EQ(zipWith(64), std::min(cores, 5));
    EXPECT_EQ(Zip_Threads(1), 1);
    EXPECT_EQ(Zip_Threads(100000), cores);

    // Pinned to one processor, "every processor" is that one.
    int pinned = 0;
    std::thread t([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(sched_getcpu(), &set);
        pinned = sched_setaffinity(0, sizeof set, &set) == 0 ? Zip_Threads(0) : -1;
    });
    t.join();
    if (pinned != -1) {
        EXPECT_EQ(pinned, 1);
    }
}
