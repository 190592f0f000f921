// HTTP header fields of a request or response: names compared without regard to case, order
// and repeated fields kept as received. A plain value type; not synchronised.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::http {

// ASCII case-insensitive comparison, as header names and most tokens need.
bool iequals(std::string_view a, std::string_view b) noexcept;

class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    std::optional<std::string_view> get(std::string_view name) const;
    std::vector<std::string_view> get_all(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }
    // Replaces every field of that name by one (kept at the first one's place).
    void set(std::string_view name, std::string value);
    void add(std::string_view name, std::string value);
    void remove(std::string_view name);

    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }
    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

}  // namespace velmor::http
