// The instruction-set level the kernels run at. Chosen once, when the module is imported, from
// what the CPU has and the cap that BRONTIX_MAX_ISA sets; every product and row kernel of the
// process then takes the same path, so a sample's answer never depends on when it ran.
#pragma once

#include <string>

// What the code of one level is built with: on x86-64, GCC builds a function marked with a level's
// attribute for that level's instruction set, whatever the flags of the rest of the build. The
// sets are those cpu_best() looks for.
#if defined(__x86_64__) && defined(__GNUC__)
#define BRONTIX_X86 1
#define BRONTIX_TARGET_AVX512 __attribute__((target("arch=x86-64-v4")))
#define BRONTIX_TARGET_AVX2 __attribute__((target("arch=x86-64-v3")))
#endif

namespace brontix::isa {

enum class Level { kGeneric = 0, kAvx2 = 1, kAvx512 = 2 };

// The valid values of BRONTIX_MAX_ISA, best first.
constexpr const char *kLevelNames = "avx512, avx2, generic";

// "avx512", "avx2" or "generic".
const char *name(Level level);

// The best level this CPU runs: avx512 needs what x86-64-v4 holds, avx2 what x86-64-v3 holds
// (AVX2 and FMA among them); any other CPU, or a build for another architecture, is generic.
Level cpu_best();

// Selects the level for the process: the CPU's best, capped by `max_isa` (a level's name, in any
// case; empty or null for no cap). An unknown name throws std::invalid_argument listing the valid
// ones and leaves the level as it was.
void select(const char *max_isa);

// The level selected (the CPU's best until select runs).
Level active();

} // namespace brontix::isa
