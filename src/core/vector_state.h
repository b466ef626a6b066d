// Clean vector register state for the SSE code of this library.
//
// The library is built for the SSE2 baseline. When code that ran before on
// the same thread (NumPy, BLAS, the C library) leaves the upper halves of
// the AVX registers in use, many processors slow every legacy SSE
// instruction after it (each one then depends on, or merges with, the
// upper state) until the state is cleared: our drawing loops measured over
// 1.5 times slower. Calls into the library clear it first.
#pragma once

namespace vexil::core {

// Clears the upper halves of the vector registers (VZEROUPPER) on
// processors with AVX; nothing elsewhere. Cheap enough for every call.
void clean_vector_state() noexcept;

}  // namespace vexil::core
