#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrino::util {

// What went wrong, for callers that act on the kind (a web route choosing its status code, a
// retry loop) without matching message text.
enum class ErrorKind {
    other,
    stopping,       // the hub is shutting down, or the operation was cancelled
    not_found,      // the thing asked for does not exist
    invalid_input,  // the caller's or a peer's data was refused
    io,             // a file or socket operation failed
    unavailable,    // a service or peer cannot be reached or is not running
};

// An error is a message plus the chain of causes below it, outermost first. Callers add context
// with a message that begins "Failed to " and keep the original as the first cause. Where a
// caller needs more than the kind to build its answer (an HTTP status, where a decoding stopped),
// the error carries a typed record of its own as its detail.
class Error {
public:
    // Empty; boost::system::result<T, Error>::error() needs it (it returns one for a value).
    Error() = default;
    explicit Error(std::string message, ErrorKind kind = ErrorKind::other)
        : message_{std::move(message)}, kind_{kind} {}
    Error(std::string message, std::vector<std::string> causes, ErrorKind kind = ErrorKind::other)
        : message_{std::move(message)}, causes_{std::move(causes)}, kind_{kind} {}

    // An operating-system error as a plain message, for use as the innermost cause.
    static Error from_system(const std::error_code& ec, ErrorKind kind = ErrorKind::io);
    static Error from_errno(int err = errno, ErrorKind kind = ErrorKind::io);

    // Puts `outer` in front: the current message becomes the first cause; the kind is kept.
    [[nodiscard]] Error context(std::string outer) &&;
    [[nodiscard]] Error context(std::string outer) const&;

    const std::string& message() const noexcept { return message_; }
    const std::vector<std::string>& causes() const noexcept { return causes_; }
    ErrorKind kind() const noexcept { return kind_; }

    // The same error with `detail` as its record, in place of any earlier one; context() keeps it.
    // D is copyable and equality comparable: errors compare their details too.
    template <class D>
    [[nodiscard]] Error with_detail(D detail) &&;
    // The record of type D, or nullptr when the error carries none of that type.
    template <class D>
    const D* detail() const noexcept;

    // "message: cause: cause", the form used in log lines.
    std::string chain() const;

    // The fatal report: "Error: <message>", and when there are causes a blank line,
    // "Caused by:" and one indented line per cause; ends with a line break.
    std::string report() const;

    friend bool operator==(const Error& a, const Error& b);

private:
    // A detail behind its type, shared between the copies of an error and never changed.
    struct Detail {
        virtual ~Detail() = default;
        virtual bool equals(const Detail& other) const noexcept = 0;
    };
    template <class D>
    struct DetailOf final : Detail {
        explicit DetailOf(D v) : value{std::move(v)} {}
        bool equals(const Detail& other) const noexcept override {
            const auto* same = dynamic_cast<const DetailOf*>(&other);
            return same != nullptr && same->value == value;
        }
        D value;
    };

    std::string message_;
    std::vector<std::string> causes_;
    ErrorKind kind_ = ErrorKind::other;
    std::shared_ptr<const Detail> detail_;
};

template <class D>
Error Error::with_detail(D detail) && {
    detail_ = std::make_shared<const DetailOf<D>>(std::move(detail));
    return std::move(*this);
}

template <class D>
const D* Error::detail() const noexcept {
    const auto* held = dynamic_cast<const DetailOf<D>*>(detail_.get());
    return held == nullptr ? nullptr : &held->value;
}

// Thrown by Result<T>::value() on an error; carries the whole chain.
class ErrorException : public std::runtime_error {
public:
    explicit ErrorException(Error error) : std::runtime_error{error.chain()}, error_{std::move(error)} {}
    const Error& error() const noexcept { return error_; }

private:
    Error error_;
};

// Found by boost::system::result<T, Error>::value() through argument-dependent lookup.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T = void>
using Result = boost::system::result<T, Error>;

}  // namespace kestrino::util
