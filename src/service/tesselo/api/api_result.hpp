#pragma once

#include "service/tesselo/api/tesselo_api_error.hpp"

#include <cassert>
#include <utility>
#include <variant>

namespace kestrino::service::tesselo::api {

// A cloud operation's value, or the kind of its failure.
template <class T>
class ApiResult {
public:
    // A failure until assigned; asio's co_spawn needs the default.
    ApiResult() : v_{std::in_place_index<1>, TesseloApiError::InternalError} {}
    ApiResult(T value) : v_{std::in_place_index<0>, std::move(value)} {}  // NOLINT: implicit like a result
    ApiResult(TesseloApiError error) : v_{std::in_place_index<1>, error} {}  // NOLINT

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }
    T& operator*() & { return std::get<0>(v_); }
    T&& operator*() && { return std::get<0>(std::move(v_)); }
    const T& operator*() const& { return std::get<0>(v_); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    TesseloApiError error() const { return std::get<1>(v_); }

private:
    std::variant<T, TesseloApiError> v_;
};

// For operations without a value.
struct Done {
    friend bool operator==(Done, Done) = default;
};

}  // namespace kestrino::service::tesselo::api
