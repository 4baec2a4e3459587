/*
 * Formats printf-style log calls and hands each finished record to one process-wide sink. deliver
 * builds the text before it takes the lock and calls the sink under it, so records reach the sink
 * one at a time. A sink must therefore not call deliver or set_sink itself, because the mutex is
 * not recursive.
 */
#include <devscout/p7.hpp>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace p7 {
namespace {

// The outside library is process-wide by nature, so its stand-in keeps one sink for the process.
struct sink_slot {
    std::mutex mutex;
    sink current{default_sink};
};

sink_slot& slot() {
    // Built on first use, so a log call during static initialization already finds a sink.
    static sink_slot instance;
    return instance;
}

std::string_view level_name(log_level level) {
    switch (level) {
        case log_level::trace: return "TRACE";
        case log_level::debug: return "DEBUG";
        case log_level::info: return "INFO";
        case log_level::warning: return "WARN";
        case log_level::error: return "ERROR";
        case log_level::critical: return "CRIT";
    }
    return "?";
}

}  // namespace

void default_sink(const record& message) {
    std::FILE* out = message.level >= log_level::error ? stderr : stdout;
    // The level is right-aligned to five columns: INFO gets one leading space.
    std::fprintf(out, "%5.*s %.*s:%u %.*s: %.*s\n",
                 static_cast<int>(level_name(message.level).size()),
                 level_name(message.level).data(), static_cast<int>(message.file.size()),
                 message.file.data(), static_cast<unsigned>(message.line),
                 static_cast<int>(message.function.size()), message.function.data(),
                 static_cast<int>(message.message.size()), message.message.data());
    std::fflush(out);
}

sink set_sink(sink replacement) {
    auto& s = slot();
    const std::lock_guard lock{s.mutex};
    return std::exchange(s.current, std::move(replacement));
}

bool deliver(log_level level, std::uint16_t line, const char* file, const char* function,
             const char* format, ...) {
    if (format == nullptr) return false;
    std::va_list args;
    va_start(args, format);
    // The measuring call uses up its argument list, so it gets a copy and args stays fresh for the
    // second call.
    std::va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text;
    if (length >= 0) {
        // One extra byte for the terminator vsnprintf writes, trimmed again below.
        text.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<std::size_t>(length));
    }
    va_end(args);
    if (length < 0) return false;

    auto& s = slot();
    const std::lock_guard lock{s.mutex};
    if (!s.current) return false;
    s.current(record{level, line, file != nullptr ? file : "", function != nullptr ? function : "",
                     text});
    return true;
}

}  // namespace p7
