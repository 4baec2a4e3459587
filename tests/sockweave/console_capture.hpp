/*
 * Swaps the buffers of std::cout and std::cerr for two that append to a string under a mutex and
 * signal each write. A test thread can thus block until some text has been printed by another
 * thread, or read all that has come so far.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

namespace sockweave_test {

// Takes over std::cout and std::cerr for its lifetime, so that tests can wait for the lines that
// the library's threads print. Create it before the sockets it watches, so that it outlives them.
class ConsoleCapture {
public:
    ConsoleCapture()
        : old_out_{std::cout.rdbuf(&out_)}, old_err_{std::cerr.rdbuf(&err_)} {}
    // Runs before the members are destroyed, so the streams never point at a dead buffer.
    ~ConsoleCapture() {
        std::cout.rdbuf(old_out_);
        std::cerr.rdbuf(old_err_);
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::string out() const { return out_.text(); }
    std::string err() const { return err_.text(); }
    bool wait_for_out(const std::string& part) { return out_.wait_for(part); }
    bool wait_for_err(const std::string& part) { return err_.wait_for(part); }

private:
    class Buffer : public std::streambuf {
    public:
        std::string text() const {
            const std::lock_guard lock{mutex_};
            return text_;
        }
        // Searches all text so far, so earlier output and text written in pieces count too.
        // Returns false after ten seconds.
        bool wait_for(const std::string& part) {
            std::unique_lock lock{mutex_};
            return changed_.wait_for(lock, std::chrono::seconds{10},
                                     [&] { return text_.find(part) != std::string::npos; });
        }

    protected:
        // No put area is set, so single characters arrive here.
        int_type overflow(int_type c) override {
            if (!traits_type::eq_int_type(c, traits_type::eof())) {
                const char ch = traits_type::to_char_type(c);
                xsputn(&ch, 1);
            }
            return traits_type::not_eof(c);
        }
        std::streamsize xsputn(const char* s, std::streamsize n) override {
            {
                const std::lock_guard lock{mutex_};
                text_.append(s, static_cast<std::size_t>(n));
            }
            // Signalled after unlocking, so a woken waiter can take the mutex at once.
            changed_.notify_all();
            return n;
        }

    private:
        mutable std::mutex mutex_;
        std::condition_variable changed_;
        std::string text_;
    };

    // Declared before the saved pointers, whose initialisers already install these buffers.
    Buffer out_;
    Buffer err_;
    std::streambuf* old_out_;
    std::streambuf* old_err_;
};

}  // namespace sockweave_test
