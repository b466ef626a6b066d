// Internal invariant failures. Library code throws InternalFailure where a
// state should be unreachable; the bindings turn it into the module's
// dedicated BaseException subclass instead of aborting the process.
#pragma once

#include <stdexcept>
#include <string>

namespace vexil::core {

struct InternalFailure : std::runtime_error {
    explicit InternalFailure(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace vexil::core
