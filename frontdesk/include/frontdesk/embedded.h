// The table of frontend files stored in the program, each as one gzip member (or as plain
// bytes), looked up by exact key.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace frontdesk {

enum class Compression { None, Gzip };

struct EmbeddedFile {
    std::string_view key;  // serve_path_prefix followed by the file's path
    Compression compression = Compression::Gzip;
    std::span<const std::uint8_t> bytes;  // the stored bytes: one complete gzip member for Gzip
};

// A read-only map of embedded files. A generated table may answer lookups in any way (a
// perfect hash); lookups never allocate.
class EmbeddedFileMap {
public:
    virtual ~EmbeddedFileMap() = default;
    // The entry whose key equals `key` exactly (case counts), or null.
    virtual const EmbeddedFile* get(std::string_view key) const = 0;
};

// A map over a plain array of entries, searched in order; for small tables and tests.
class EmbeddedFileList final : public EmbeddedFileMap {
public:
    constexpr explicit EmbeddedFileList(std::span<const EmbeddedFile> entries) : entries_(entries) {}
    const EmbeddedFile* get(std::string_view key) const override {
        for (const auto& e : entries_)
            if (e.key == key) return &e;
        return nullptr;
    }

private:
    std::span<const EmbeddedFile> entries_;
};

}  // namespace frontdesk
