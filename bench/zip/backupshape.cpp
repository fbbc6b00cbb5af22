/*
 * Writes a repeatable stream of 8 KiB pages that look like database backup pages. PageMaker makes
 * one page at a time: it picks the page kind once per run of pages, then writes a data page of
 * text rows, a zeroed free page, or a page of random bytes. writeBackupShapedFile fills a block of
 * 64 pages at a time and writes it out, cutting the last block to the size asked for. All of a
 * PageMaker's choices come from one Rng, so its page kind, row contents and counters depend on the
 * exact order of its calls.
 */
#include "backupshape.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace benchshape {
namespace {

// Page size; the header offsets and the slot array at the end of each page are measured within it.
constexpr std::size_t kPage = 8192;

// xorshift64*: small, fast, the same everywhere.
struct Rng {
    // Must not be zero: the shifts and xors would keep a zero state at zero forever.
    std::uint64_t s;
    std::uint64_t next()
    {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        // Only the output is multiplied; the state carried to the next call is the shifted one.
        return s * 0x2545F4914F6CDD1DULL;
    }
    // Gives 0..n-1, so n must be above zero; below(100) gives 0..99.
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
};

// Indexed only through below(size()), so every pick stays inside its pool.
const std::array<const char*, 24> kNames = {
    "GARCIA LOPEZ", "MARTINEZ RUIZ", "HERNANDEZ DIAZ", "GONZALEZ PEREZ", "RODRIGUEZ SOTO",
    "SANCHEZ MORA", "RAMIREZ VEGA", "FLORES CRUZ", "TORRES LUNA", "RIVERA NAVA",
    "GOMEZ ORTIZ", "MORALES RIOS", "JIMENEZ SILVA", "REYES CASTRO", "ALVAREZ MENDEZ",
    "ROMERO GUZMAN", "HERRERA AGUILAR", "MEDINA CHAVEZ", "VARGAS CAMPOS", "CASTILLO LEON",
    "RUIZ DELGADO", "ORTEGA VALDEZ", "SALAZAR IBARRA", "NUNEZ MOLINA"};
const std::array<const char*, 16> kWords = {
    "TORNILLO", "ACERO", "INOXIDABLE", "CAJA", "PIEZAS", "TUERCA", "HEXAGONAL", "CABLE",
    "COBRE", "ROLLO", "METROS", "PINTURA", "BLANCA", "LITROS", "FACTURA", "PEDIDO"};
const std::array<const char*, 12> kCities = {
    "MONTERREY", "GUADALAJARA", "PUEBLA", "QUERETARO", "MERIDA", "TOLUCA",
    "LEON", "SALTILLO", "MORELIA", "CANCUN", "OAXACA", "TIJUANA"};

// Keeps its state between pages, so runs of page kinds and runs of repeated rows carry on across
// page and block boundaries.
class PageMaker {
public:
    explicit PageMaker(Shape shape) : rng_{0x9E3779B97F4A7C15ULL}, shape_(shape) {}

    // Fills one page; the kind of page comes from the current run.
    void fill(unsigned char* p)
    {
        // A run of one page kind starts only once the previous run is used up.
        if (runLeft_ == 0) startRun();
        --runLeft_;
        ++pageId_;
        switch (kind_) {
        case Kind::Data: dataPage(p); break;
        case Kind::Free: freePage(p); break;
        case Kind::Opaque: opaquePage(p); break;
        }
    }

private:
    enum class Kind { Data, Free, Opaque };

    void startRun()
    {
        const std::uint32_t r = rng_.below(100);
        // By bytes: about a half data pages, a sixth free pages, a third opaque pages; with
        // repeated rows two thirds data pages, a sixth free, a sixth opaque.
        const std::uint32_t data = shape_ == Shape::RepeatedRows ? 66 : 50;
        // Backup: r 0-49 gives Data, 50-65 Free, 66-99 Opaque. RepeatedRows: 0-65 Data, 66-81
        // Free, 82-99 Opaque.
        kind_ = r < data ? Kind::Data : (r < data + 16 ? Kind::Free : Kind::Opaque);
        // A run lasts 8 to 63 pages. Its pages share one object id from 1000 to 1399 and a fill
        // factor of 60 to 95 percent.
        runLeft_ = 8 + rng_.below(56);
        objectId_ = 1000 + rng_.below(400);
        fillFactor_ = 60 + rng_.below(36);
    }

    // Zeroes only the first 96 bytes, so rows already written from offset 96 survive. Multi-byte
    // fields are copied in host byte order.
    void header(unsigned char* p, unsigned char type, std::uint16_t slots, std::uint16_t freeOffset)
    {
        std::memset(p, 0, 96);
        p[0] = 1;
        p[1] = type;
        p[2] = 0;
        p[3] = 0x04;
        std::memcpy(p + 4, &slots, 2);
        std::memcpy(p + 6, &freeOffset, 2);
        std::memcpy(p + 24, &objectId_, 4);
        std::memcpy(p + 32, &pageId_, 4);
        // The page ids start at 1, so the first page's previous link is 0.
        const std::uint32_t prev = pageId_ - 1, next = pageId_ + 1;
        std::memcpy(p + 8, &prev, 4);
        std::memcpy(p + 12, &next, 4);
        // Grows by 3 for each page made, whatever the page's kind.
        const std::uint64_t lsn = 0x0000002A00000000ULL + pageId_ * 3;
        std::memcpy(p + 40, &lsn, 8);
    }

    void dataPage(unsigned char* p)
    {
        std::memset(p, 0, kPage);
        std::size_t at = 96;
        // With a fill factor of 80: 8192 * 80 / 100 = 6553 bytes usable, header and slots
        // included.
        const std::size_t limit = kPage * fillFactor_ / 100;
        std::uint16_t slots = 0;
        std::vector<std::uint16_t> offsets;
        char row[400];
        while (true) {
            ++rowId_;
            const int n = shape_ == Shape::RepeatedRows ? repeatedRow(row, sizeof row) : randomRow(row, sizeof row);
            const std::size_t len = 8 + static_cast<std::size_t>(n);
            // Counts two bytes of slot array for every row, the new one included. The row that
            // fails this test is dropped, but its row number and random draws are already spent.
            if (at + len + 2u * (slots + 1u) > limit) break;
            // Row record: marker byte, zero byte, 2-byte total length, 4-byte row number, then the
            // text; len is 8 plus the text length.
            p[at] = 0x30;
            p[at + 1] = 0;
            const std::uint16_t l16 = static_cast<std::uint16_t>(len);
            std::memcpy(p + at + 2, &l16, 2);
            std::memcpy(p + at + 4, &rowId_, 4);
            std::memcpy(p + at + 8, row, static_cast<std::size_t>(n));
            offsets.push_back(static_cast<std::uint16_t>(at));
            at += len;
            ++slots;
        }
        // Written after the rows, once the slot count and the first free offset are known.
        header(p, 1, slots, static_cast<std::uint16_t>(at));
        // Slots grow backward from the page end: slot 0 at 8190, slot 1 at 8188, each holding its
        // row's offset.
        for (std::size_t i = 0; i < offsets.size(); ++i)
            std::memcpy(p + kPage - 2 * (i + 1), &offsets[i], 2);
    }

    // A row of its own: every field drawn afresh.
    int randomRow(char* row, std::size_t size)
    {
        // snprintf's return value is taken as the text length; no terminating zero is counted.
        return std::snprintf(row, size, "%08u|%s|%s %s %u|%s|%04u-%02u-%02u|%10.2f|", rowId_,
                             kNames[rng_.below(kNames.size())], kWords[rng_.below(kWords.size())],
                             kWords[rng_.below(kWords.size())], rng_.below(500), kCities[rng_.below(kCities.size())],
                             2015 + rng_.below(12), 1 + rng_.below(12), 1 + rng_.below(28), rng_.below(10000000) / 100.0);
    }

    // A row of a run of rows that repeat one another (a movement or audit table: the same
    // customer, article, place and amount many times over), only the row number and the time
    // moving on; a run goes on across pages.
    int repeatedRow(char* row, std::size_t size)
    {
        // A new template is drawn once the current one has served its 16 to 255 rows.
        if (repeatLeft_ == 0) {
            repeatLeft_ = 16 + rng_.below(240);
            std::snprintf(template_, sizeof template_, "%s|%s %s %u|%s|%04u-%02u-%02u|%10.2f|%s",
                          kNames[rng_.below(kNames.size())], kWords[rng_.below(kWords.size())],
                          kWords[rng_.below(kWords.size())], rng_.below(500), kCities[rng_.below(kCities.size())],
                          2015 + rng_.below(12), 1 + rng_.below(12), 1 + rng_.below(28), rng_.below(10000000) / 100.0,
                          kWords[rng_.below(kWords.size())]);
        }
        --repeatLeft_;
        // Time moves on 1 to 20 seconds per row and wraps at a day: 3725 seconds prints as
        // 01:02:05.
        seconds_ += 1 + rng_.below(20);
        return std::snprintf(row, size, "%08u|%02u:%02u:%02u|%s|", rowId_, seconds_ / 3600 % 24, seconds_ / 60 % 60,
                             seconds_ % 60, template_);
    }

    void freePage(unsigned char* p)
    {
        std::memset(p, 0, kPage);
        // No slots, and the free space starts right after the header.
        header(p, 1, 0, 96);
    }

    void opaquePage(unsigned char* p)
    {
        // Type 3 with a single slot. The loop then fills offsets 96 to 8191 with exactly (8192 -
        // 96) / 8 = 1012 random words.
        header(p, 3, 1, static_cast<std::uint16_t>(kPage - 2));
        for (std::size_t i = 96; i + 8 <= kPage; i += 8) {
            const std::uint64_t v = rng_.next();
            std::memcpy(p + i, &v, 8);
        }
    }

    Rng rng_;
    Shape shape_;
    std::uint32_t repeatLeft_ = 0;
    std::uint32_t seconds_ = 0;
    char template_[200] = {};
    Kind kind_ = Kind::Data;
    std::uint32_t runLeft_ = 0;
    std::uint32_t objectId_ = 0;
    // Counts pages of every kind, so ids and links run on across runs.
    std::uint32_t pageId_ = 0;
    std::uint32_t rowId_ = 0;
    std::uint32_t fillFactor_ = 80;
};

}  // namespace

// A new PageMaker per call, so the same size and shape give the same bytes. A size of 1,000,000
// writes one whole 524,288-byte block, then 475,712 bytes of a second. Pages are always made
// whole, even when the block is cut. A size of 0 leaves an empty file.
bool writeBackupShapedFile(const std::string& path, std::uint64_t size, std::string* error, Shape shape)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        if (error) *error = path + ": " + std::strerror(errno);
        return false;
    }
    PageMaker maker(shape);
    std::vector<unsigned char> block(64 * kPage);
    std::uint64_t left = size;
    while (left > 0) {
        for (std::size_t i = 0; i < 64; ++i) maker.fill(block.data() + i * kPage);
        const std::size_t n = left < block.size() ? static_cast<std::size_t>(left) : block.size();
        if (std::fwrite(block.data(), 1, n, f) != n) {
            if (error) *error = path + ": " + std::strerror(errno);
            std::fclose(f);
            return false;
        }
        left -= n;
    }
    // Buffered data can still fail to reach the file at close, so close failures count too.
    if (std::fclose(f) != 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace benchshape
