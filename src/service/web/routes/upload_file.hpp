#pragma once

#include "service/web/router.hpp"
#include "util/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <filesystem>
#include <string>

namespace kestrino::service::web::routes {

// The part's data reaches the file in writes of about this size.
inline constexpr std::size_t kUploadWriteSize = 1u << 20;

// Stores the body's first part, which must be named "file", at `target`. The error's message is
// one of "Failed to read multipart field", "No file was provided", "Failed to create file",
// "Failed to save file"; the caller removes what was written. The data is received straight into
// the buffers that go to the file, each written once it holds `write_size` bytes or more
// (the last smaller); `write_size` must exceed the boundary's length by a few bytes.
boost::asio::awaitable<util::Result<void>> stream_field_to_file(boost::asio::thread_pool& blocking, BodyStream& body,
                                                                const std::string& boundary,
                                                                const std::filesystem::path& target,
                                                                std::size_t write_size = kUploadWriteSize);

}  // namespace kestrino::service::web::routes
