/*
 * Writes one text to a path that must not exist yet: the file is created, filled with the raw
 * bytes and finished in that order, and the first step to fail ends the write with its error code.
 */
#include "core/export/export_files.h"

#include <cstdint>
#include <span>

namespace data_export {

std::expected<void, std::error_code> write_new_file(const std::filesystem::path &path,
                                                    std::string_view text) {
    auto file = create_new(path);
    if (!file)
        return std::unexpected(file.error());
    auto bytes = std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
    if (auto written = file->write_all(bytes); !written)
        return std::unexpected(written.error());
    return finish_file(*file);
}

std::string os_text(const std::error_code &ec) {
    return ec.message();
}

} // namespace data_export
