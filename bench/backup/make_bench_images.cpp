// Fills a hub's images folder for the export benchmark: `make_bench_images png|bmp MIB FOLDER`
// writes MIB MiB of PNG-like or BMP-like files, each named as the hub names a stored image, and
// prints the SQL that gives each its image_data row (the export archives the files rows name).

#include "backup/bench_images.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4 || (std::string{argv[1]} != "png" && std::string{argv[1]} != "bmp")) {
        std::fprintf(stderr, "usage: make_bench_images png|bmp MIB FOLDER\n");
        return 2;
    }
    const bool png = std::string{argv[1]} == "png";
    const std::uint64_t target = std::stoull(argv[2]) << 20;
    const std::filesystem::path folder = argv[3];
    std::filesystem::create_directories(folder);
    std::mt19937_64 gen{42};
    std::uint64_t bytes = 0;
    std::puts("BEGIN;");
    for (int i = 0; bytes < target; ++i) {
        const std::string content = png ? kestrino::bench::png_like(gen) : kestrino::bench::bmp_like(gen, i);
        // A version-4 UUID: its text names the file, its 16 bytes go into the row.
        unsigned char id[16];
        for (auto& b : id) b = static_cast<unsigned char>(gen());
        id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);
        id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);
        std::string hex, text;
        for (int k = 0; k < 16; ++k) {
            hex += fmt::format("{:02X}", id[k]);
            text += fmt::format("{:02x}", id[k]);
            if (k == 3 || k == 5 || k == 7 || k == 9) text += '-';
        }
        std::ofstream{folder / (text + (png ? ".png" : ".bmp")), std::ios::binary} << content;
        bytes += content.size();
        std::puts(fmt::format("INSERT INTO image_data (uuid, camera_article_number, camera_serial_number, "
                              "uploader_article_number, uploader_serial_number, uploader_user_defined_name, "
                              "target_dataset_id, tags, width, height, channels, data_format, metadata) VALUES "
                              "(X'{}', 'bench', '1', 'bench', '1', 'bench', X'{}', '[]', 1024, 768, 3, {}, '{{}}');",
                              hex, std::string(32, '0'), png ? 0 : 1)
                      .c_str());
    }
    std::puts("COMMIT;");
    return 0;
}
