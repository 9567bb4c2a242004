#pragma once
// Standard base64 with padding, the form Consul uses for key/value values.
#include <optional>
#include <string>
#include <string_view>

namespace hp::registry {

std::string Base64Encode(std::string_view data);
// Nothing when `text` is not valid padded base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace hp::registry
