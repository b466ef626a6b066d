"""Session set-up shared by the Python tests."""
import os

# The sanitizer build preloads its runtimes into this interpreter. The
# outside readers the tests start (chromium, rsvg-convert, poppler, qpdf) are
# not instrumented and must not inherit that preload: chromium spins forever
# under it. The runtimes stay loaded here; only children lose the variable.
# Child interpreters that import the instrumented module need the runtimes
# again: they find the preload under VEXIL_SANITIZER_PRELOAD.
_preload = os.environ.pop("LD_PRELOAD", None)
if _preload:
    os.environ["VEXIL_SANITIZER_PRELOAD"] = _preload
