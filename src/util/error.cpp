/*
 * Builds, compares and prints errors made of a message and its causes, outermost first. System
 * errors enter as a bare message with a kind, and each context() call pushes the current message
 * down to become the first cause. chain() and report() read that order front to back, joined by
 * colons or as an indented list.
 */
#include "util/error.hpp"

#include <cstring>
#include <sstream>

#include <fmt/format.h>

namespace kestrino::util {

Error Error::from_system(const std::error_code& ec, ErrorKind kind) { return Error{ec.message(), kind}; }

Error Error::from_errno(int err, ErrorKind kind) {
    return from_system(std::error_code{err, std::generic_category()}, kind);
}

// With message "b" and causes {"c"}, context("a") yields "a" with causes {"b", "c"}. The detail is
// moved over separately, since the constructor takes none.
Error Error::context(std::string outer) && {
    std::vector<std::string> causes;
    causes.reserve(causes_.size() + 1);
    causes.push_back(std::move(message_));
    for (auto& c : causes_) causes.push_back(std::move(c));
    Error outer_error{std::move(outer), std::move(causes), kind_};
    outer_error.detail_ = std::move(detail_);
    return outer_error;
}

Error Error::context(std::string outer) const& { return Error{*this}.context(std::move(outer)); }

bool operator==(const Error& a, const Error& b) {
    if (a.message_ != b.message_ || a.causes_ != b.causes_ || a.kind_ != b.kind_) return false;
    // Equal when neither has a detail, unequal when just one does; equals() below needs both
    // pointers set.
    if (a.detail_ == nullptr || b.detail_ == nullptr) return a.detail_ == b.detail_;
    return a.detail_->equals(*b.detail_);
}

std::string Error::chain() const {
    std::string out = message_;
    for (const auto& c : causes_) {
        out += ": ";
        out += c;
    }
    return out;
}

namespace {

// Writes one cause; lines after its first get `continuation` spaces of indent.
void write_cause(std::string& out, const std::string& first_prefix, std::size_t continuation,
                 const std::string& cause) {
    std::istringstream lines{cause};
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        out += first ? first_prefix : std::string(continuation, ' ');
        out += line;
        out += '\n';
        first = false;
    }
    if (first) out += first_prefix + "\n";  // an empty cause still takes its line
}

}  // namespace

std::string Error::report() const {
    std::string out = "Error: " + message_ + "\n";
    if (causes_.empty()) return out;
    out += "\nCaused by:\n";
    if (causes_.size() == 1) {
        write_cause(out, "    ", 4, causes_.front());
        return out;
    }
    // Numbering starts at 0. The prefix is five columns plus ": ", so an indent of 7 lines up the
    // continuation lines.
    for (std::size_t i = 0; i < causes_.size(); ++i)
        write_cause(out, fmt::format("{:>5}: ", i), 7, causes_[i]);
    return out;
}

void throw_exception_from_error(const Error& e, const boost::source_location&) { throw ErrorException{e}; }

}  // namespace kestrino::util
