#pragma once

#include "service/tesselo/api/tesselo_api_error.hpp"
#include "util/error.hpp"

namespace kestrino::service::tesselo::api {

// A cloud operation's value, or its failure as made by tesselo_api_error: the kind's display text,
// and the kind itself back through tesselo_api_error_of.
template <class T>
using ApiResult = util::Result<T>;

// For operations without a value.
struct Done {
    friend bool operator==(Done, Done) = default;
};

}  // namespace kestrino::service::tesselo::api
