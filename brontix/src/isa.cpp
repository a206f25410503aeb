/*
 * Detects the CPU's best instruction-set level once and caches it in a function-local static
 * inside cpu_best(). It also holds the process's level in `selected`, which starts at that best.
 * select() can lower `selected` to a named cap or reset it, and active() reads it back.
 */
#include "isa.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace brontix::isa {
namespace {

Level detect() {
#ifdef BRONTIX_X86
  __builtin_cpu_init(); // may run before the constructors that would otherwise do it
  if (__builtin_cpu_supports("x86-64-v4"))
    return Level::kAvx512;
  if (__builtin_cpu_supports("x86-64-v3"))
    return Level::kAvx2;
#endif
  return Level::kGeneric;
}

Level selected = cpu_best();

} // namespace

const char *name(Level level) {
  switch (level) {
  case Level::kAvx512:
    return "avx512";
  case Level::kAvx2:
    return "avx2";
  case Level::kGeneric:
    break;
  }
  return "generic";
}

Level cpu_best() {
  static const Level best = detect();
  return best;
}

void select(const char *max_isa) {
  if (!max_isa || !*max_isa) {
    selected = cpu_best();
    return;
  }
  std::string wanted(max_isa);
  std::transform(wanted.begin(), wanted.end(), wanted.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  for (Level cap : {Level::kAvx512, Level::kAvx2, Level::kGeneric}) {
    if (wanted == name(cap)) {
      // Levels are ordered by their enum values, so std::min keeps the lower of cap and CPU best:
      // a cap of avx512 on a CPU whose best is kAvx2 gives kAvx2.
      selected = std::min(cap, cpu_best());
      return;
    }
  }
  throw std::invalid_argument("BRONTIX_MAX_ISA is '" + std::string(max_isa) +
                              "', expected one of " + kLevelNames);
}

Level active() { return selected; }

} // namespace brontix::isa
