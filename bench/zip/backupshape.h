#pragma once
// A deterministic stream of bytes shaped like a SQL Server full backup: runs of 8 KiB pages
// with repeating page headers, rows that are mostly text, zero-filled free space, and runs of
// pages whose contents do not compress (images, already compressed blobs). The generator
// writes in blocks, so a file of any size is made with a few hundred KiB of memory.
//
// Two shapes: Backup, whose rows are each drawn afresh from a few names, words and places; and
// RepeatedRows, whose data pages hold long runs of rows that repeat one another but for their
// number and time (a movement or audit table), with fewer opaque pages.

#include <cstdint>
#include <string>

namespace benchshape {

enum class Shape { Backup, RepeatedRows };

// Writes `size` bytes to `path`. Returns false (and sets *error) when the file cannot be written.
bool writeBackupShapedFile(const std::string& path, std::uint64_t size, std::string* error, Shape shape = Shape::Backup);

}  // namespace benchshape
