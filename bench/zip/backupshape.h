#pragma once
// A deterministic stream of bytes shaped like a SQL Server full backup: runs of 8 KiB pages
// with repeating page headers, rows that are mostly text, zero-filled free space, and runs of
// pages whose contents do not compress (images, already compressed blobs). The generator
// writes in blocks, so a file of any size is made with a few hundred KiB of memory.

#include <cstdint>
#include <string>

namespace benchshape {

// Writes `size` bytes to `path`. Returns false (and sets *error) when the file cannot be written.
bool writeBackupShapedFile(const std::string& path, std::uint64_t size, std::string* error);

}  // namespace benchshape
