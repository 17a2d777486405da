#pragma once
// An application record without windows or a display, for facility cores that keep
// per-application state.
#include <memory>

#include "host/detail/state.h"

namespace host::test {

inline App make_test_app() {
    auto app = std::make_shared<AppState>();
    app->self = app;
    app->context.config.identity.identifier = "com.example.test";
    return app;
}

}  // namespace host::test
