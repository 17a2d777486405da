#pragma once
// Failures are values: every fallible operation returns Result<T> (Result<void> when there
// is nothing to give back).
#include <string>
#include <tl/expected.hpp>

namespace tavori {

struct Error {
    int code = 0;  // an errno-like or domain code; 0 when only the message matters
    std::string message;
};

template <class T>
using Result = tl::expected<T, Error>;

[[nodiscard]] inline tl::unexpected<Error> fail(std::string message, int code = 0) {
    return tl::unexpected<Error>(Error{code, std::move(message)});
}

}  // namespace tavori
