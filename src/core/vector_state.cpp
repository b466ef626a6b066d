#include "core/vector_state.h"

namespace vexil::core {

namespace {

#if defined(__x86_64__) || defined(__i386__)
const bool HAS_AVX = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
}();
#endif

}  // namespace

void clean_vector_state() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    // The instruction is only valid with AVX; the assembler takes it
    // whatever the target options of this file.
    if (HAS_AVX) asm volatile("vzeroupper" ::: "memory");
#endif
}

}  // namespace vexil::core
