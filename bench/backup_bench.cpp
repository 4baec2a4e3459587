// Backup archive throughput on the cores the benchmark is given, against the tool that does the
// same work on them. The real hub's export route is measured by backup/export_vs_7z.sh; this one
// measures the archive writer alone, and the import, which has no route of its own to time:
//   - export: the export's writer (Deflate level 6, one file a worker, one worker a core, as the
//     hub runs on a machine of that many cores) against 7-Zip writing a ZIP with Deflate on as
//     many threads (`7z a -tzip -mm=Deflate -mx=5 -mmt=N`). Goal: at least 1.3x 7-Zip's
//     throughput (median of the pairs) on 2, 4 and 8 cores.
//   - import: the import's image step (every entry through the staging folder into a fresh
//     folder, one thread) against `unzip` of the same archive (one thread): extra information,
//     no goal.
// Each over the same image folders, in alternating pairs (which tool goes first alternates), so
// that other work on the machine weighs on both alike. Run as, for 2, 4 and 8 cores:
//   for cores in 2-3 2-5 0-7; do taskset -c $cores build/release/bench/backup_bench; done
// Every tool runs on the cores given (7z and unzip inherit them). The folders are made once per
// run: PNG-like files (already compressed, so they barely shrink) and BMP-like files (raw pixels).
// KESTRINO_BENCH_MB sets the size of each folder (default 256), KESTRINO_BENCH_PAIRS the pairs
// (default 5), KESTRINO_BENCH_DIR where the folders and archives go (default /dev/shm, a tmpfs, so
// that the disk's writeback times neither side). Printed at the end of each benchmark: a summary
// with the medians, the ranges, the cores and the load averages.
//
// On a shared 8-core VM (5 pairs, 256 MiB), with libdeflate's level 6 in the workers: export
// png/bmp 1.76x (1.69-1.77) / 1.92x (1.84-2.05) 7z on 2 cores at load 3.6-4.5, 1.73x (1.37-1.82) /
// 2.05x (1.85-2.17) on 4 at load 4.6-5.9, 1.69x (1.66-1.74) / 1.98x (1.89-2.00) on 8 at load
// 5.6-7.9; the bmp archive is 207 MiB against 7z's 200. Earlier, with zlib's level 6 in the
// workers (as fast as 7z's Deflate on a core): 1.02/1.08x on 2 cores, 1.13/1.14x on 4, 1.16/1.22x
// on 8 at load 1.6-3.8. Import 6.3-6.5x unzip (png), 1.7-1.8x (bmp).

#include "backup/bench_images.hpp"
#include "service/backup/image_staging.hpp"
#include "service/backup/zip/zip_reader.hpp"
#include "service/backup/zip/zip_writer.hpp"
#include "support/proc_figures.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace zip = kestrino::service::backup::zip;
using Clock = std::chrono::steady_clock;

enum Kind { kPng = 0, kBmp = 1 };

const char* label(Kind kind) { return kind == kPng ? "png" : "bmp"; }

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::stoull(value) : fallback;
}

fs::path bench_dir() {
    if (const char* dir = std::getenv("KESTRINO_BENCH_DIR")) return dir;
    return fs::is_directory("/dev/shm") ? fs::path{"/dev/shm"} : fs::temp_directory_path();
}

struct Data {
    fs::path root;
    std::vector<zip::FileItem> items[2];
    std::uint64_t bytes[2] = {0, 0};

    Data() {
        std::string tmpl = (bench_dir() / "kestrino-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error{"mkdtemp failed"};
        root = tmpl;
        const std::uint64_t target = env_number("KESTRINO_BENCH_MB", 256) << 20;
        std::mt19937_64 gen{42};
        for (Kind kind : {kPng, kBmp}) {
            const auto dir = root / label(kind);
            fs::create_directories(dir);
            for (int i = 0; bytes[kind] < target; ++i) {
                const auto name = std::to_string(i) + "." + label(kind);
                std::string content = kind == kPng ? kestrino::bench::png_like(gen) : kestrino::bench::bmp_like(gen, i);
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
};

Data& data() {
    static Data d;
    return d;
}

// The cores given, as a machine of that many cores would have them.
struct Cores {
    std::string list = kestrino::test::allowed_cores();
    unsigned count = std::max(1u, kestrino::test::core_count(list));
};

void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error{"failed: " + command};
}

double seconds_of(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string spread(const std::vector<double>& values, int decimals) {
    return fmt::format("{:.{}f} ({:.{}f}-{:.{}f})", median(values), decimals,
                       *std::min_element(values.begin(), values.end()), decimals,
                       *std::max_element(values.begin(), values.end()), decimals);
}

// One side of a pair: an untimed preparation (removing what the last run left), then the timed work.
struct Side {
    std::function<void()> prepare;
    std::function<void()> work;
    double timed() const {
        prepare();
        return seconds_of(work);
    }
};

// The times of `pairs` alternating pairs of `ours` and `theirs` (which goes first alternates).
// The ratio is theirs' time over ours', so above 1 means ours is faster.
struct Pairs {
    std::vector<double> ours, theirs, ratio;
    std::string load_before, load_after;
};

Pairs run_pairs(const Side& ours, const Side& theirs) {
    Pairs p;
    // Warm-up of each, untimed: page cache, the tools' own start-up.
    ours.timed();
    theirs.timed();
    p.load_before = kestrino::test::load_average();
    const auto pairs = env_number("KESTRINO_BENCH_PAIRS", 5);
    for (std::uint64_t pair = 0; pair < pairs; ++pair) {
        double o = 0, t = 0;
        if (pair % 2 == 0) {
            o = ours.timed();
            t = theirs.timed();
        } else {
            t = theirs.timed();
            o = ours.timed();
        }
        p.ours.push_back(o);
        p.theirs.push_back(t);
        p.ratio.push_back(t / o);
    }
    p.load_after = kestrino::test::load_average();
    return p;
}

void report(benchmark::State& state, const Pairs& p, std::uint64_t bytes, const std::string& what,
            const std::string& anchor, const std::string& extra) {
    std::vector<double> ours_rate, theirs_rate;
    for (double s : p.ours) ours_rate.push_back(static_cast<double>(bytes) / s / 1e6);
    for (double s : p.theirs) theirs_rate.push_back(static_cast<double>(bytes) / s / 1e6);
    state.counters["ratio"] = median(p.ratio);
    state.counters["ratio_min"] = *std::min_element(p.ratio.begin(), p.ratio.end());
    state.counters["ratio_max"] = *std::max_element(p.ratio.begin(), p.ratio.end());
    state.counters["hub_MB/s"] = median(ours_rate);
    state.counters["anchor_MB/s"] = median(theirs_rate);
    fmt::print("SUMMARY {}: {} pairs, cores {}, load {} -> {}\n  MB/s hub {}, {} {}; hub/{} {}{}\n", what,
               p.ratio.size(), Cores{}.list, p.load_before, p.load_after, spread(ours_rate, 0), anchor,
               spread(theirs_rate, 0), anchor, spread(p.ratio, 2), extra);
    std::fflush(stdout);
}

fs::path archive_of(Kind kind) { return data().root / (std::string{label(kind)} + ".zip"); }

void write_archive(Kind kind, const fs::path& out, unsigned workers) {
    auto writer = zip::ZipWriter::create(out).value();
    writer.set_time(zip::dos_time_from(std::chrono::system_clock::now()));
    writer.add_directory("images/").value();
    if (auto added = writer.add_files(data().items[kind], workers); !added) throw std::runtime_error{added.error().chain()};
    writer.finish().value();
}

void BM_ExportVs7z(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    const Cores cores;
    state.SetLabel(label(kind));
    const auto ours_out = data().root / "hub.zip";
    const auto theirs_out = data().root / "7z.zip";
    const auto dir = data().root / label(kind);
    const auto seven = fmt::format("cd {} && 7z a -tzip -mm=Deflate -mx=5 -mmt={} {} .", dir.string(), cores.count,
                                   theirs_out.string());
    for (auto _ : state) {
        const auto p = run_pairs({[&] { fs::remove(ours_out); }, [&] { write_archive(kind, ours_out, cores.count); }},
                                 {[&] { fs::remove(theirs_out); }, [&] { run(seven); }});
        const double mib = 1 << 20;
        const auto extra = fmt::format(" (goal >= 1.30: {}); archive {:.0f} MiB hub, {:.0f} MiB 7z; {} MiB of {}",
                                       median(p.ratio) >= 1.3 ? "met" : "NOT met",
                                       static_cast<double>(fs::file_size(ours_out)) / mib,
                                       static_cast<double>(fs::file_size(theirs_out)) / mib,
                                       data().bytes[kind] >> 20, label(kind));
        report(state, p, data().bytes[kind],
               fmt::format("export {}: hub's writer, {} workers, vs 7z -mmt={} -mx=5", label(kind), cores.count,
                           cores.count),
               "7z", extra);
    }
}

// The import's image step: every entry through the staging folder into a fresh folder.
void import_archive(Kind kind, const fs::path& out) {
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

void BM_ImportVsUnzip(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    state.SetLabel(label(kind));
    if (!fs::exists(archive_of(kind))) write_archive(kind, archive_of(kind), Cores{}.count);
    const auto ours_out = data().root / "import";
    const auto theirs_out = data().root / "unzip";
    for (auto _ : state) {
        const auto unzip = "unzip -o -q " + archive_of(kind).string() + " -d " + theirs_out.string();
        const auto p = run_pairs({[&] {
                                      fs::remove_all(ours_out);
                                      fs::create_directories(ours_out);
                                  },
                                  [&] { import_archive(kind, ours_out); }},
                                 {[&] { fs::remove_all(theirs_out); }, [&] { run(unzip); }});
        report(state, p, data().bytes[kind],
               fmt::format("import {}: hub's reader vs unzip (one thread each)", label(kind)), "unzip",
               fmt::format(" (no goal); {} MiB of {}", data().bytes[kind] >> 20, label(kind)));
    }
}

void kinds(benchmark::internal::Benchmark* b) {
    b->Arg(kPng)->Arg(kBmp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_ExportVs7z)->Apply(kinds);
BENCHMARK(BM_ImportVsUnzip)->Apply(kinds);

}  // namespace
