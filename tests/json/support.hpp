// Small helpers for the JSON toolkit tests.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace velmor::jt {

// Runs fn, which must throw json::Error, and gives that error.
inline json::Error error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const json::Error& e) {
        return e;
    }
    ADD_FAILURE() << "no json::Error was thrown";
    return json::Error(json::Error::Kind::Data, "<none>");
}

template <class T>
json::Error read_error(std::string_view text) {
    return error_of([&] { json::read<T>(text); });
}

}  // namespace velmor::jt
