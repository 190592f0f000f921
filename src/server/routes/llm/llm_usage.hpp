// LlmUsageAccumulator: sums the usage facts of the LLM calls of one request and says how
// trustworthy the sum is. The per-reply facts themselves are read by stream/usage_facts.hpp.
// Plain value; a caller that records from several tasks holds it behind its own lock.
#pragma once

#include <cstdint>

#include <boost/json/value.hpp>

#include "server/routes/llm/stream/usage_facts.hpp"

namespace velmor::server::routes::llm {

struct LlmUsageAccumulator {
    BillingUsageFacts facts;
    std::uint64_t calls_with_usage = 0;
    std::uint64_t calls_without_usage = 0;

    void record_message(const boost::json::value& message);
    void record_facts(const BillingUsageFacts& facts);
    // Empty facts when nothing was recorded; otherwise the sums with "actual", "partial_estimated"
    // or "estimated".
    BillingUsageFacts into_facts() &&;
};

}  // namespace velmor::server::routes::llm
