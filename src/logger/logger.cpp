/*
 * Builds the one filtering sink behind the process's logging and hands out loggers that share it.
 * logger_init reads the directives, opens the hourly file, has make_log_sink put the filter in
 * front of the outputs, and then points spdlog's existing and default loggers at the result. Later
 * callers go through get, which looks in spdlog's registry first and otherwise builds a logger on
 * the default logger's sinks. No install flag is kept here: the default logger's sink itself shows
 * whether logging is installed.
 */
#include "logger/logger.hpp"

#include "logger/channel_sink.hpp"
#include "util/debug_form.hpp"
#include "util/local_datetime.hpp"

#include <spdlog/details/console_globals.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <cstdlib>
#include <stdexcept>

namespace kestrino::logger {

namespace {

// Recognises the install by its shape: exactly one sink, and that one a FilterSink. spdlog's stock
// default logger also has a single sink, so the cast is what tells the two apart.
const FilterSink* installed_sink(const std::shared_ptr<spdlog::logger>& root) {
    if (!root || root->sinks().size() != 1) return nullptr;
    return dynamic_cast<const FilterSink*>(root->sinks().front().get());
}

}  // namespace

std::shared_ptr<FilterSink> make_log_sink(LogFilter filter, LogOutputs outputs) {
    using ConsoleSink = spdlog::sinks::stdout_sink_base<spdlog::details::console_mutex>;
    // The base class takes the stream as an argument, and console_mutex is the lock that spdlog's
    // own console sinks share, so their lines do not mix with these.
    auto console = std::make_shared<ConsoleSink>(outputs.console);
    console->set_formatter(std::make_unique<LineFormatter>(outputs.console_colour, outputs.utc_offset));

    std::vector<spdlog::sink_ptr> sinks{
        console,
        std::make_shared<LogChannelSink>(std::move(outputs.channel),
                                         std::make_unique<LineFormatter>(Colour::none, outputs.utc_offset)),
    };
    // The file sink was given its formatter when it was opened, so none is set here.
    if (outputs.file) sinks.push_back(std::move(outputs.file));
    return std::make_shared<FilterSink>(std::move(filter), std::move(sinks));
}

void logger_init(const core::CliArgs& args, const std::filesystem::path& logs_dir, LogLineSender sender) {
    // Checked before anything is read or opened, so a refused second call leaves the running
    // install as it was.
    if (installed_sink(spdlog::default_logger()) != nullptr)
        throw std::logic_error{"Failed to install the logger: logging is already installed in this process"};

    const char* spec = std::getenv(kFilterEnvVar);
    // getenv returns null for an unset variable, which must not reach a string_view; unset
    // therefore counts as empty. The warnings go to standard error because no sink exists yet.
    auto parsed = LogFilter::parse(spec != nullptr ? spec : "");
    for (const auto& warning : parsed.warnings) fmt::print(stderr, "{}\n", warning);

    // Fixed for the run: a change of daylight-saving time shows from the next start.
    const auto now = std::chrono::system_clock::now();
    const auto offset = util::local_utc_offset(std::chrono::floor<std::chrono::seconds>(now));
    auto file = HourlyFileSink::open(logs_dir, now,
                                     std::make_unique<LineFormatter>(Colour::none, offset));
    if (!file) {
        fmt::print("failed to initialize rolling file appender path Some({}) Some({})\n",
                   util::debug_quoted(logs_dir.string()), util::debug_quoted(file.error().chain()));
        std::fflush(stdout);
    }

    const auto sink = make_log_sink(std::move(parsed.filter),
                                    LogOutputs{
                                        .console = stdout,
                                        .console_colour = args.color ? Colour::ansi : Colour::none,
                                        .channel = std::move(sender),
                                        .file = file ? *file : nullptr,
                                        .utc_offset = offset,
                                    });
    // parsed.filter has been moved into the sink, so the levels below are looked up in the sink's
    // filter.
    const auto& filter = sink->filter();

    // Runs before any other thread logs, so changing the sinks of existing loggers is safe here.
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
        // Changes the logger objects in place, so code that already holds one from get() writes to
        // the new outputs without asking again.
        l->sinks() = {sink};
        l->set_level(filter.level_for(l->name()));
    });
    auto root = std::make_shared<spdlog::logger>(std::string{kOwnTarget}, sink);
    root->set_level(filter.level_for(kOwnTarget));
    // This also registers the logger under its name, so get("kestrino") finds this one.
    spdlog::set_default_logger(std::move(root));
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    std::string name{target};
    if (auto found = spdlog::get(name)) return found;

    const auto root = spdlog::default_logger();
    std::shared_ptr<spdlog::logger> created;
    if (root) {
        // Copies the pointers, not the sinks: the new logger writes through the same sink objects
        // as the default one.
        created = std::make_shared<spdlog::logger>(name, root->sinks().begin(), root->sinks().end());
        const auto* sink = installed_sink(root);
        // Before the install there is no filter to ask, so the default logger's level is used;
        // logger_init sets the final one later.
        created->set_level(sink != nullptr ? sink->filter().level_for(name) : root->level());
    } else {
        created = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::stdout_sink_mt>());
    }
    try {
        spdlog::register_logger(created);
    } catch (const spdlog::spdlog_ex&) {
        // Another thread registered the same target first; hand out that one.
        if (auto found = spdlog::get(name)) return found;
    }
    return created;
}

}  // namespace kestrino::logger
