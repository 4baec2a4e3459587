// Backup archive throughput: the export's writer against 7-Zip (Deflate, level 5, 8 threads) and
// Info-ZIP (level 6), and the import's reader against unzip, each over the same image folders.
// The folders are made once per run: PNG-like files (already compressed, so they barely shrink)
// and BMP-like files (raw pixels). KESTRINO_BENCH_MB sets the size of each folder (default 256).

#include "service/backup/image_staging.hpp"
#include "service/backup/zip/zip_reader.hpp"
#include "service/backup/zip/zip_writer.hpp"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace zip = kestrino::service::backup::zip;

enum Kind { kPng = 0, kBmp = 1 };

struct Data {
    fs::path root;
    std::vector<zip::FileItem> items[2];
    std::uint64_t bytes[2] = {0, 0};

    Data() {
        std::string tmpl = (fs::temp_directory_path() / "kestrino-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error{"mkdtemp failed"};
        root = tmpl;
        const char* mb = std::getenv("KESTRINO_BENCH_MB");
        const std::uint64_t target = (mb != nullptr ? std::stoull(mb) : 256) << 20;
        std::mt19937_64 gen{42};
        for (int kind : {kPng, kBmp}) {
            const auto dir = root / (kind == kPng ? "png" : "bmp");
            fs::create_directories(dir);
            for (int i = 0; bytes[kind] < target; ++i) {
                const auto name = std::to_string(i) + (kind == kPng ? ".png" : ".bmp");
                std::string content = kind == kPng ? png_like(gen) : bmp_like(gen, i);
                std::ofstream{dir / name, std::ios::binary} << content;
                items[kind].push_back({"images/" + name, dir / name});
                bytes[kind] += content.size();
            }
        }
    }
    ~Data() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // 2 MiB that Deflate cannot shrink, as a PNG's own compressed stream.
    static std::string png_like(std::mt19937_64& gen) {
        std::string s(2u << 20, '\0');
        for (std::size_t i = 0; i < s.size(); i += 8) {
            const auto v = gen();
            std::memcpy(&s[i], &v, 8);
        }
        s.replace(0, 8, "\x89PNG\r\n\x1a\n");
        return s;
    }

    // A 1024x768 24-bit picture: smooth gradients with a little noise.
    static std::string bmp_like(std::mt19937_64& gen, int seed) {
        constexpr int w = 1024, h = 768;
        std::string s(54 + w * h * 3, '\0');
        s[0] = 'B';
        s[1] = 'M';
        std::size_t at = 54;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const auto noise = static_cast<int>(gen() & 7);
                s[at++] = static_cast<char>((x + seed) & 0xFF);
                s[at++] = static_cast<char>((y * 2 + noise) & 0xFF);
                s[at++] = static_cast<char>(((x ^ y) + seed * 3) & 0xFF);
            }
        return s;
    }
};

Data& data() {
    static Data d;
    return d;
}

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

fs::path archive_of(Kind kind) { return data().root / (kind == kPng ? "png.zip" : "bmp.zip"); }

void write_archive(Kind kind, const fs::path& out) {
    auto writer = zip::ZipWriter::create(out).value();
    writer.set_time(zip::dos_time_from(std::chrono::system_clock::now()));
    writer.add_directory("images/").value();
    writer.add_files(data().items[kind], std::max(1u, std::thread::hardware_concurrency())).value();
    writer.finish().value();
}

void BM_ExportZipWriter(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    state.SetLabel(kind == kPng ? "png" : "bmp");
    data();  // made before the timing starts
    for (auto _ : state) write_archive(kind, archive_of(kind));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data().bytes[kind]));
}

void BM_Export7zDeflateMx5Mmt8(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    state.SetLabel(kind == kPng ? "png" : "bmp");
    data();  // made before the timing starts
    const auto out = data().root / "7z.zip";
    const auto dir = data().root / (kind == kPng ? "png" : "bmp");
    for (auto _ : state) {
        fs::remove(out);
        if (run("cd " + dir.string() + " && 7z a -tzip -mm=Deflate -mx=5 -mmt=8 " + out.string() + " .") != 0)
            state.SkipWithError("7z failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data().bytes[kind]));
}

void BM_ExportInfoZip6(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    state.SetLabel(kind == kPng ? "png" : "bmp");
    data();  // made before the timing starts
    const auto out = data().root / "infozip.zip";
    const auto dir = data().root / (kind == kPng ? "png" : "bmp");
    for (auto _ : state) {
        fs::remove(out);
        if (run("cd " + dir.string() + " && zip -6 -q -r " + out.string() + " .") != 0) state.SkipWithError("zip failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data().bytes[kind]));
}

// The import's image step: every entry through the staging folder into a fresh folder.
void BM_ImportZipReader(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    state.SetLabel(kind == kPng ? "png" : "bmp");
    data();  // made before the timing starts
    if (!fs::exists(archive_of(kind))) write_archive(kind, archive_of(kind));
    const auto out = data().root / "import";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        fs::create_directories(out);
        state.ResumeTiming();
        auto reader = zip::ZipReader::open(archive_of(kind)).value();
        auto staging = kestrino::service::backup::ImageStaging::create(out, data().root / "import.incoming").value();
        for (const auto& entry : reader.entries()) {
            if (entry.name.back() == '/') continue;
            const std::vector<std::string> parts{entry.name.substr(7)};
            auto file = staging.add(parts).value();
            reader.extract(reader.open_entry(entry).value(), [&](std::span<const unsigned char> piece) {
                return kestrino::platform::write_all(file.get(), std::as_bytes(piece));
            }).value();
            file.close().value();
        }
        staging.move_into_place().value();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data().bytes[kind]));
}

void BM_ImportUnzip(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    state.SetLabel(kind == kPng ? "png" : "bmp");
    data();  // made before the timing starts
    if (!fs::exists(archive_of(kind))) write_archive(kind, archive_of(kind));
    const auto out = data().root / "unzip";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
        if (run("unzip -o -q " + archive_of(kind).string() + " -d " + out.string()) != 0)
            state.SkipWithError("unzip failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data().bytes[kind]));
}

void kinds(benchmark::internal::Benchmark* b) {
    b->Arg(kPng)->Arg(kBmp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_ExportZipWriter)->Apply(kinds);
BENCHMARK(BM_Export7zDeflateMx5Mmt8)->Apply(kinds);
BENCHMARK(BM_ExportInfoZip6)->Apply(kinds);
BENCHMARK(BM_ImportZipReader)->Apply(kinds);
BENCHMARK(BM_ImportUnzip)->Apply(kinds);

}  // namespace
