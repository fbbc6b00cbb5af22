#pragma once
// The check of a zip archive as it was written, without inflating its data again: the
// archive's end records, its central directory and the entry's local header must agree with
// each other, with the size of the file and with what was deflated (name, method, CRC-32,
// sizes), and the entry's stored bytes, read back from the file in parallel, must have the
// CRC-32s that the deflate workers computed of the bytes they had proven.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

namespace quillon::zipcheck {

struct Expected {
    QByteArray name;  // as stored (UTF-8)
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t compSize = 0;
};

struct EntryLayout {
    QByteArray name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compSize = 0;
    std::uint64_t size = 0;
    std::uint64_t localOffset = 0;
    std::uint64_t dataOffset = 0;
};

// A stretch of the entry's stored data (from the start of the data) and its CRC-32.
struct Span {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint32_t crc = 0;
};

// Reads the layout of the archive open on fd and checks it against what was written.
// Returns an empty text and the entry's layout, or why it does not hold.
QString checkLayout(int fd, const Expected& expected, EntryLayout* layout);

// Reads the spans back from fd (offsets from dataOffset) on up to `threads` threads and
// compares the CRC-32 of each with the one given. The spans must cover [0, compSize) in
// order. Returns an empty text, or what differs.
QString checkSpans(int fd, std::uint64_t dataOffset, std::uint64_t compSize, const std::vector<Span>& spans, int threads);

}  // namespace quillon::zipcheck
