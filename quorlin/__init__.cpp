// The package root: version, terminal colours and the start-up banner.
#include "extension/interop.h"

namespace quorlin {

namespace py = pybind11;

namespace {

// "quorlin" in FIGlet's standard font, rows without trailing blanks.
constexpr const char *kLogo = "\n\n"
                              "                        _ _\n"
                              "  __ _ _   _  ___  _ __| (_)_ __\n"
                              " / _` | | | |/ _ \\| '__| | | '_ \\\n"
                              "| (_| | |_| | (_) | |  | | | | | |\n"
                              " \\__, |\\__,_|\\___/|_|  |_|_|_| |_|\n"
                              "    |_|"
                              "\n\n";

} // namespace

void body(interop::Module &m) {
  m.bind("__version__", py::str("0.5.1"));
  m.bind("GREEN", py::str("\x1b[1;32m"));
  m.bind("END_COLOR", py::str("\x1b[0m"));
  m.bind("ASCII_LOGO", py::str(kLogo));
  // Printed once per process: the interpreter runs the package root once.
  m.get("print")(m.get("GREEN") + m.get("ASCII_LOGO") + m.get("END_COLOR"));
}

} // namespace quorlin
