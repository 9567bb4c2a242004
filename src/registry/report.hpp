#pragma once
// The RPC framework's diagnostic log: whole lines on standard output, apart
// from the service's leveled logger.
#include <string>
#include <string_view>

#include "utils/error.hpp"
#include "utils/printf.hpp"

namespace hp::registry {

// Writes "YYYY/MM/DD hh:mm:ss message" as one line with a single write.
void Report(std::string_view message);

template <class... Args>
void Reportf(std::string_view tmpl, const Args&... args) {
  Report(utils::Sprintf(tmpl, args...));
}

// Reports `message` and returns it as a failure.
Error ReportedError(std::string message);

}  // namespace hp::registry
