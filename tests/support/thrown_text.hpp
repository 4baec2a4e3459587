#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace kestrino::test {

// The text of the std::runtime_error that `action` throws; "<nothing thrown>" when it returns.
inline std::string runtime_error_text(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

}  // namespace kestrino::test
