#include "service/web/routes/upload_file.hpp"

#include "platform/fs.hpp"
#include "service/web/multipart/multipart.hpp"
#include "util/blocking.hpp"
#include "util/notify.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kestrino::service::web::routes {

namespace {

// Up to this many written buffers wait while one is written, so that the body is read on while
// the disk is slow for a moment.
constexpr std::size_t kQueuedWrites = 3;

// A buffer of the part's data; its bytes are left unset until received into.
struct DataBuffer {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;  // filled
};

// Writes the part's data into the upload file on one blocking job that lives as long as the
// upload: the handler queues full buffers, the job writes them in order and hands each emptied
// buffer back for reuse. The job shares the state and the file, so a handler that gives up leaves
// it nothing to outlive: it stops after the write it is at.
class UploadWriter {
public:
    UploadWriter(asio::thread_pool& blocking, platform::UniqueFd file, std::size_t capacity)
        : state_{std::make_shared<State>()}, capacity_{capacity} {
        auto job = [state = state_, file = std::move(file)] { run(*state, file.get()); };
        util::post_blocking(blocking, std::move(job), "upload write");
    }
    UploadWriter(const UploadWriter&) = delete;
    UploadWriter& operator=(const UploadWriter&) = delete;
    ~UploadWriter() {
        {
            std::lock_guard lock{state_->mutex};
            state_->closed = true;
            state_->queue.clear();
        }
        state_->queued.notify_one();
    }

    // An empty buffer of the writer's capacity.
    DataBuffer buffer() {
        {
            std::lock_guard lock{state_->mutex};
            if (!state_->emptied.empty()) {
                auto reused = std::move(state_->emptied.back());
                state_->emptied.pop_back();
                return reused;
            }
        }
        return DataBuffer{std::make_unique_for_overwrite<char[]>(capacity_), 0};
    }

    // Queues `data`, waiting while the queue is full; false once a write failed.
    asio::awaitable<bool> write(DataBuffer data) {
        for (;;) {
            bool failed = false;
            bool taken = false;
            {
                std::lock_guard lock{state_->mutex};
                failed = state_->failed;
                if (!failed && state_->queue.size() < kQueuedWrites) {
                    state_->queue.push_back(std::move(data));
                    taken = true;
                }
            }
            if (failed) co_return false;
            if (taken) {
                state_->queued.notify_one();
                co_return true;
            }
            co_await state_->progress.notified();
        }
    }

    // Waits until everything queued is written; false when a write failed.
    asio::awaitable<bool> finish() {
        {
            std::lock_guard lock{state_->mutex};
            state_->closed = true;
        }
        state_->queued.notify_one();
        for (;;) {
            {
                std::lock_guard lock{state_->mutex};
                if (state_->ended) co_return !state_->failed;
            }
            co_await state_->progress.notified();
        }
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable queued;  // a buffer queued, or closed
        std::deque<DataBuffer> queue;
        std::vector<DataBuffer> emptied;
        bool closed = false;  // no more buffers come
        bool failed = false;
        bool ended = false;
        util::Notify progress;  // a buffer written, or the job ended
    };

    static void run(State& state, int fd) {
        for (;;) {
            DataBuffer data;
            {
                std::unique_lock lock{state.mutex};
                state.queued.wait(lock, [&] { return !state.queue.empty() || state.closed; });
                if (state.failed || state.queue.empty()) break;
                data = std::move(state.queue.front());
                state.queue.pop_front();
            }
            const bool written = platform::write_all(fd, std::string_view{data.bytes.get(), data.size}).has_value();
            data.size = 0;
            {
                std::lock_guard lock{state.mutex};
                state.failed = state.failed || !written;
                state.emptied.push_back(std::move(data));
            }
            state.progress.notify_one();
        }
        {
            std::lock_guard lock{state.mutex};
            state.ended = true;
        }
        state.progress.notify_one();
    }

    std::shared_ptr<State> state_;
    std::size_t capacity_;
};

}  // namespace

asio::awaitable<util::Result<void>> stream_field_to_file(asio::thread_pool& blocking, BodyStream& body,
                                                       const std::string& boundary,
                                                       const std::filesystem::path& target, std::size_t write_size) {
    using Step = multipart::FirstPartReader::Step;
    // Room beyond a write's size, so that each read has a good share of a buffer to fill.
    const std::size_t capacity = write_size + write_size / 4;
    multipart::FirstPartReader reader{boundary};
    DataBuffer buffer{std::make_unique_for_overwrite<char[]>(capacity), 0};
    const auto no_data = [](std::string_view) { return true; };

    // The part's head: the reader keeps what it needs of each piece.
    for (;;) {
        auto [ec, n] = co_await body.read_some({buffer.bytes.get(), capacity});
        if (ec) co_return util::Error{"Failed to read multipart field"};
        const auto step = reader.feed({buffer.bytes.get(), n}, no_data, n == 0);
        if (step == Step::part_start) break;
        if (step == Step::no_part) co_return util::Error{"No file was provided"};
        if (step != Step::need_more || n == 0) co_return util::Error{"Failed to read multipart field"};
    }
    if (reader.name() != "file") co_return util::Error{"No file was provided"};
    auto create = [target] { return platform::open_file(target, platform::OpenFor::write_truncate, 0600); };
    auto created = co_await util::spawn_blocking(blocking, std::move(create), "upload file");
    if (!created) co_return util::Error{"Failed to create file"};
    UploadWriter writer{blocking, std::move(*created), capacity};

    // The data: received into the buffer after what it holds, which is the part's data for certain
    // (`data` bytes), then bytes that may begin the delimiter. A buffer full enough goes to the
    // writer with its data; the undecided bytes move to the next one. The first bytes are those
    // that came with the head.
    const auto first = reader.take_held();
    std::string_view unread = first;
    std::size_t data = 0;
    for (;;) {
        std::size_t n = 0;
        if (!unread.empty()) {
            n = std::min(unread.size(), capacity - buffer.size);
            std::memcpy(buffer.bytes.get() + buffer.size, unread.data(), n);
            unread.remove_prefix(n);
        } else {
            auto [ec, got] = co_await body.read_some({buffer.bytes.get() + buffer.size, capacity - buffer.size});
            if (ec) co_return util::Error{"Failed to save file"};
            n = got;
        }
        buffer.size += n;
        const auto scan = reader.scan({buffer.bytes.get() + data, buffer.size - data}, n == 0);
        data += scan.data;
        if (scan.step == Step::part_end) {
            buffer.size = data;
            const bool saved = (data == 0 || co_await writer.write(std::move(buffer))) && co_await writer.finish();
            if (!saved) co_return util::Error{"Failed to save file"};
            co_return util::Result<void>{};
        }
        if (scan.step != Step::need_more) co_return util::Error{"Failed to save file"};
        if (buffer.size >= write_size) {
            auto next = writer.buffer();
            next.size = buffer.size - data;
            std::memcpy(next.bytes.get(), buffer.bytes.get() + data, next.size);
            buffer.size = data;
            if (data > 0 && !co_await writer.write(std::move(buffer))) co_return util::Error{"Failed to save file"};
            buffer = std::move(next);
            data = 0;
        }
    }
}

}  // namespace kestrino::service::web::routes
